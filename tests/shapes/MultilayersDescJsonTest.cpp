/*
 * Pins down the JSON form of MultilayersDesc: the exact text written, the round trip, and what
 * reading does with damaged input. The format is nested, since each entry is JSON text stored as a
 * string inside the outer document's shapesDesc array. Failures are therefore handled at two
 * levels: a bad outer document leaves an empty description, while a bad entry text leaves a null
 * entry in its place. The helpers element and outer build the two levels separately, so a test can
 * damage one and keep the other intact.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shapes/MultilayersDesc.h"
#include "utils/Base64.h"

namespace {

// Keys stand in byte order, which puts the capital N of Name before the lower-case keys.
// Indentation is four spaces, and whole-number colours keep their ".0".
const char* const kLayerText =
    "{\n"
    "    \"Name\": \"A\",\n"
    "    \"color_blue\": 0.0,\n"
    "    \"color_green\": 0.0,\n"
    "    \"color_red\": 1.0,\n"
    "    \"layer\": 1,\n"
    "    \"state\": 0,\n"
    "    \"tbName\": \"t1\"\n"
    "}";

// The layer is pasted in as raw JSON, so callers can pass a literal such as true. The extra text
// lands just before the closing brace and must bring its own leading comma.
std::string element(const std::string& layer, const std::string& extra = "") {
    return "{\"Name\": \"N\", \"tbName\": \"t\", \"layer\": " + layer +
           ", \"color_red\": 0.5, \"color_green\": 0.25, \"color_blue\": 0.0, \"state\": 1" + extra + "}";
}

// The type is parsed rather than stored as text, so "true", "0.9" and a quoted "0" keep their JSON
// kinds. It must be valid JSON, or parse throws. Elements go in as strings, whatever they contain,
// which lets a test plant text that is not JSON.
std::string outer(const std::string& type, const std::vector<std::string>& elements) {
    nlohmann::json doc;
    doc["mType"] = nlohmann::json::parse(type);
    doc["shapesDesc"] = elements;
    return doc.dump();
}

TEST(LayerDescriptionJson, DumpsExactText) {
    MultilayersDesc desc;
    desc.addLayer(1, "A", "t1");
    EXPECT_EQ(static_cast<const LayerDesc&>(*desc.entries()[0]).toJson(), kLayerText);

    // Dumping the layer text as a JSON string adds the quotes and escapes that the outer document
    // needs around it.
    const std::string expected = std::string("{\n    \"mType\": 0,\n    \"shapesDesc\": [\n        ") +
                                 nlohmann::json(std::string(kLayerText)).dump() + "\n    ]\n}";
    EXPECT_EQ(desc.toJson(), expected);
    // The raw literal holds real backslashes, so this confirms the escaping without relying on the
    // library to build the expected text.
    EXPECT_NE(desc.toJson().find(R"("{\n    \"Name\": \"A\",\n)"), std::string::npos);

    EXPECT_EQ(MultilayersDesc().toJson(), "{\n    \"mType\": 2,\n    \"shapesDesc\": []\n}");

    MultilayersDesc single;
    single.addSingle("\xE5\x9B\xBE", "t");
    EXPECT_EQ(SingleDesc("\xE5\x9B\xBE", "t").toJson(), "{\n    \"Name\": \"\xE5\x9B\xBE\",\n    \"tbName\": \"t\"\n}");
    EXPECT_NE(single.toJson().find("\"mType\": 1"), std::string::npos);
}

TEST(LayerDescriptionJson, RoundTripsThroughBase64) {
    MultilayersDesc desc;
    desc.addLayer(1, "A", "t1");
    // The quotes in the name are escaped twice, once in the entry text and again when that text
    // becomes a string in the outer document. Both layers of escaping must come off on reading.
    desc.addLayer(-3, "\xE5\x9B\xBE\xE5\xBD\xA2 \"q\"", "t_m3");
    // One third has no finite decimal form, so the exact colour comparison below would catch a
    // writer that rounds to a few digits.
    desc.setLayerColor(-3, {0.1, 1.0 / 3, 0.7});
    desc.setLayerState(-3, 1);
    MultilayersDesc back;
    back.fromJson(base64Decode(base64Encode(desc.toJson())));
    EXPECT_EQ(back.mType, 0);
    std::vector<LayerDesc> a, b;
    desc.layerDescs(a);
    back.layerDescs(b);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].Name, b[i].Name);
        EXPECT_EQ(a[i].tbName, b[i].tbName);
        EXPECT_EQ(a[i].layer, b[i].layer);
        EXPECT_EQ(a[i].color, b[i].color);  // shortest round-trip form keeps every bit
        EXPECT_EQ(a[i].state, b[i].state);
    }
    EXPECT_EQ(back.toJson(), desc.toJson());

    MultilayersDesc single;
    single.addSingle("S", "ts");
    MultilayersDesc singleBack;
    singleBack.fromJson(single.toJson());
    EXPECT_EQ(singleBack.mType, 1);
    EXPECT_EQ(singleBack.singleDesc().Name, "S");
    EXPECT_EQ(singleBack.singleDesc().tbName, "ts");
}

TEST(LayerDescriptionJson, ReadsTheOuterDocumentTolerantly) {
    struct Case {
        const char* name;
        std::string text;
        int type;
        std::size_t entries;
    };
    // A type that is not a number or boolean, or lies outside 0 and 1, ends as type 2 with no
    // entries. A number inside shapesDesc discards the whole list, even the string before it,
    // whereas a string that fails to parse would only become a null entry.
    const Case cases[] = {
        {"type 5", outer("5", {element("1")}), 2, 0},
        {"type -1", outer("-1", {element("1")}), 2, 0},
        {"type true counts as 1", outer("true", {"{\"Name\": \"S\", \"tbName\": \"t\"}"}), 1, 1},
        {"type 0.9 truncates to 0", outer("0.9", {element("1")}), 0, 1},
        {"type as text", outer("\"0\"", {element("1")}), 2, 0},
        {"shapesDesc missing", "{\"mType\": 0}", 0, 0},
        {"shapesDesc an object", "{\"mType\": 0, \"shapesDesc\": {}}", 0, 0},
        {"shapesDesc holding a number", "{\"mType\": 0, \"shapesDesc\": [\"" + std::string("x") + "\", 3]}", 0, 0},
        {"not an object", "[1, 2]", 2, 0},
        {"not JSON", base64Decode("q83vASNFZ4mrze8BI0VniQ=="), 2, 0},
        {"empty", "", 2, 0},
    };
    for (const Case& c : cases) {
        // Reading starts from a description that already holds a layer. Any count above the
        // expected one would show that old entries survived, also when the new text is unusable.
        MultilayersDesc desc = [] {
            MultilayersDesc d;
            d.addLayer(9, "old", "old");
            return d;
        }();
        desc.fromJson(c.text);
        EXPECT_EQ(desc.mType, c.type) << c.name;
        EXPECT_EQ(desc.entries().size(), c.entries) << c.name;
    }
}

TEST(LayerDescriptionJson, DamagedElementsBecomeNullEntries) {
    MultilayersDesc desc;
    // Five elements: a good one, one without state, one with a boolean layer, one that is not
    // JSON, and one with an extra member. Only the second and fourth are refused.
    desc.fromJson(outer("0", {element("1"), "{\"Name\": \"N\", \"tbName\": \"t\", \"layer\": 2, \"color_red\": 0, "
                                            "\"color_green\": 0, \"color_blue\": 0}",
                              element("true"), "not json", element("1", ", \"other\": [1]")}));
    ASSERT_EQ(desc.entries().size(), 5u);
    EXPECT_EQ(desc.entries()[1], nullptr);  // no state
    EXPECT_EQ(desc.entries()[3], nullptr);
    std::vector<LayerDesc> out;
    desc.layerDescs(out);
    // layerDescs leaves out the null entries, so positions shift: out[1] is entries()[2].
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].layer, 1);  // true reads as 1
    EXPECT_EQ(out[0].color, (LayerColor{0.5, 0.25, 0.0}));
    EXPECT_EQ(out[0].state, 1);
    // A null entry is skipped when written back, so the element is gone for good.
    MultilayersDesc again;
    again.fromJson(desc.toJson());
    EXPECT_EQ(again.entries().size(), 3u);
}

TEST(LayerDescriptionJson, ConvertsMemberValues) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        int layer;
        LayerColor color;
        int state;
    };
    // Blue stays at 0.5 in each row, so only the four values passed in can decide the outcome.
    const auto full = [](const std::string& layer, const std::string& red, const std::string& green,
                         const std::string& state) {
        return "{\"Name\": \"N\", \"tbName\": \"t\", \"layer\": " + layer + ", \"color_red\": " + red +
               ", \"color_green\": " + green + ", \"color_blue\": 0.5, \"state\": " + state + "}";
    };
    // Layers must fit a byte, signed or unsigned, which makes 255 and -1 read alike. One colour
    // part outside 0 to 1 replaces the whole colour with the table colour of that layer; it is not
    // clamped. State behaves differently from layer and is cut to 32 bits: 4294967298 is 2^32 + 2,
    // so 2 remains.
    const Case cases[] = {
        {"layer 300 does not fit the byte (never its low byte, 44)", full("300", "0.5", "0.5", "0"), false, 0, {}, 0},
        {"layer -129 does not fit the byte", full("-129", "0.5", "0.5", "0"), false, 0, {}, 0},
        {"layer 255 is the byte of -1", full("255", "0.5", "0.5", "0"), true, -1, {0.5, 0.5, 0.5}, 0},
        {"layer -1", full("-1", "0.5", "0.5", "0"), true, -1, {0.5, 0.5, 0.5}, 0},
        {"layer 2.9 truncates", full("2.9", "0.5", "0.5", "0"), true, 2, {0.5, 0.5, 0.5}, 0},
        {"layer -2.9 truncates toward zero", full("-2.9", "0.5", "0.5", "0"), true, -2, {0.5, 0.5, 0.5}, 0},
        {"green 1.5 takes the default colour", full("7", "0.5", "1.5", "0"), true, 7, defaultLayerColor(7), 0},
        {"red below 0 takes the default colour", full("0", "-0.1", "0.5", "0"), true, 0, defaultLayerColor(0), 0},
        {"colour as boolean is refused", full("1", "true", "0.5", "0"), false, 0, {}, 0},
        {"state as boolean", full("1", "0.5", "0.5", "true"), true, 1, {0.5, 0.5, 0.5}, 1},
        {"state keeps its low 32 bits", full("1", "0.5", "0.5", "4294967298"), true, 1, {0.5, 0.5, 0.5}, 2},
        {"state as text", full("1", "0.5", "0.5", "\"1\""), false, 0, {}, 0},
        {"name as number", "{\"Name\": 1, \"tbName\": \"t\", \"layer\": 1, \"color_red\": 0, \"color_green\": 0, "
                           "\"color_blue\": 0, \"state\": 0}",
         false, 0, {}, 0},
    };
    for (const Case& c : cases) {
        auto entry = MultilayersDesc::parseShapeDesc(0, c.text);
        // The assertion stops the test at a mismatch, so past the next line the entry is known to
        // exist and can be dereferenced.
        ASSERT_EQ(entry != nullptr, c.ok) << c.name;
        if (!entry) continue;
        const auto& layer = dynamic_cast<const LayerDesc&>(*entry);
        EXPECT_EQ(layer.layer, c.layer) << c.name;
        EXPECT_EQ(layer.color, c.color) << c.name;
        EXPECT_EQ(layer.state, c.state) << c.name;
    }
    // Type 2 yields no entry even for text that reads well as a layer.
    EXPECT_EQ(MultilayersDesc::parseShapeDesc(2, kLayerText), nullptr);
    EXPECT_EQ(MultilayersDesc::parseShapeDesc(1, "{\"Name\": \"S\"}"), nullptr);
    EXPECT_NE(MultilayersDesc::parseShapeDesc(1, kLayerText), nullptr);  // extra members are ignored
    LayerDesc direct;
    // Called directly, fromJson throws on missing members. parseShapeDesc reports the same kind of
    // fault as a null pointer.
    EXPECT_THROW(direct.fromJson("{}"), nlohmann::json::exception);
}

TEST(LayerDescriptionJson, InvalidUtf8NamesRaiseOnDump) {
    MultilayersDesc desc;
    desc.addLayer(1, "\xFF\xFE", "t");
    // addLayer takes the bytes without complaint; the error appears only on writing, because the
    // JSON library refuses to dump strings that are not UTF-8.
    EXPECT_THROW(desc.toJson(), nlohmann::json::exception);
}

}  // namespace
