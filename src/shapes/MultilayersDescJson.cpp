// JSON text of layer descriptions. The outer document nests each element as
// the complete text of its own document, so element damage stays local.

#include <cmath>
#include <nlohmann/json.hpp>

#include "shapes/MultilayersDesc.h"

namespace {

using nlohmann::json;

// Integer: its low 32 bits; floating: truncated toward zero (then its low 32
// bits); boolean: 1 or 0. Anything else is refused with the library's error.
int readInt(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Unsigned values are tested first because the library's is_number_integer is also true for
    // them.
    if (value.is_number_unsigned()) return static_cast<int>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    if (value.is_number_integer()) return static_cast<int>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
    if (value.is_number_float()) {
        // The remainder is taken while still a double, because converting a value outside the
        // integer's range is undefined. For example -1.5 truncates to -1, wraps to 4294967295 and
        // comes out as -1.
        const double wrapped = std::fmod(std::trunc(value.get<double>()), 4294967296.0);
        const auto low = static_cast<std::int64_t>(wrapped < 0 ? wrapped + 4294967296.0 : wrapped);
        return static_cast<int>(static_cast<std::uint32_t>(low));
    }
    throw json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()), &value);
}

double readColorComponent(const json& value) {
    // Stricter than readInt: a boolean is not accepted as a colour component.
    if (!value.is_number()) {
        throw json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()), &value);
    }
    return value.get<double>();
}

const json& member(const json& doc, const char* key) {
    // A missing key yields a shared null that outlives the call, so the caller's typed read raises
    // the library's type error instead of needing its own check. A found member is a reference
    // into doc and is valid only as long as doc is.
    static const json null;
    if (!doc.is_object()) return null;
    const auto it = doc.find(key);
    return it == doc.end() ? null : *it;
}

// The library throws here when a string is not valid UTF-8, so the toJson methods can throw as
// well.
std::string dump(const json& doc) { return doc.dump(4); }

}  // namespace

std::string LayerDesc::toJson() const {
    json doc = json::object();
    doc["Name"] = Name;
    doc["tbName"] = tbName;
    doc["layer"] = static_cast<int>(layer);
    doc["color_red"] = color.red;
    doc["color_green"] = color.green;
    doc["color_blue"] = color.blue;
    doc["state"] = state;
    return dump(doc);
}

void LayerDesc::fromJson(const std::string& text) {
    // Everything is read into locals first and the fields are assigned at the end, so a throw on
    // any member leaves the object unchanged.
    const json doc = json::parse(text);
    std::string name = member(doc, "Name").get<std::string>();
    std::string table = member(doc, "tbName").get<std::string>();
    // The field is a byte, signed or not (255 is -1, no layer); a number it
    // cannot hold is refused as damage, never kept as its low byte (300 as
    // 44, the layer of another table).
    const int layerRead = readInt(member(doc, "layer"));
    if (layerRead < -128 || layerRead > 255) {
        throw json::out_of_range::create(406, "layer " + std::to_string(layerRead) + " does not fit its byte", &doc);
    }
    // Folds both spellings of the byte into one: 200 and -56 both become -56, and 255 becomes -1.
    const auto layerNumber = static_cast<std::int8_t>(static_cast<std::uint8_t>(layerRead & 0xFF));
    LayerColor read;
    read.red = readColorComponent(member(doc, "color_red"));
    read.green = readColorComponent(member(doc, "color_green"));
    read.blue = readColorComponent(member(doc, "color_blue"));
    const int displayState = readInt(member(doc, "state"));

    // One component out of range discards the whole colour, since a mix of read and default parts
    // would be neither. The default is looked up by the unsigned byte: layer -1 counts as 255 and
    // gets red at 1/11.
    auto inRange = [](double v) { return v >= 0.0 && v <= 1.0; };
    if (!inRange(read.red) || !inRange(read.green) || !inRange(read.blue)) {
        read = defaultLayerColor(static_cast<std::uint8_t>(layerNumber));
    }
    Name = std::move(name);
    tbName = std::move(table);
    layer = layerNumber;
    color = read;
    state = displayState;
}

std::string SingleDesc::toJson() const {
    json doc = json::object();
    doc["Name"] = Name;
    doc["tbName"] = tbName;
    return dump(doc);
}

std::string MultilayersDesc::toJson() const {
    // An mType outside 0 to 2 is written as 2, and type 2 always gets an empty element list. Null
    // entries are left out, so a list read back can be shorter than the one in memory.
    const int type = (mType >= 0 && mType <= 2) ? mType : 2;
    json elements = json::array();
    for (const auto& entry : shapesDesc) {
        if (type == 0) {
            if (const auto* layer = dynamic_cast<const LayerDesc*>(entry.get())) elements.push_back(layer->toJson());
        } else if (type == 1) {
            if (const auto* single = dynamic_cast<const SingleDesc*>(entry.get())) elements.push_back(single->toJson());
        }
    }
    json doc = json::object();
    doc["mType"] = type;
    doc["shapesDesc"] = std::move(elements);
    return dump(doc);
}

void MultilayersDesc::fromJson(const std::string& text) {
    // Shared by each path on which the document or its type is unusable; the previous entries are
    // dropped too.
    auto becomeEmpty = [this] {
        shapesDesc.clear();
        mType = 2;
    };
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception&) {
        becomeEmpty();
        return;
    }
    const json& typeValue = member(doc, "mType");
    // Refusing other kinds here means readInt cannot throw below, where no try block would catch
    // it.
    if (!typeValue.is_number() && !typeValue.is_boolean()) {
        becomeEmpty();
        return;
    }
    const int read = readInt(typeValue);
    // Follows readInt's conversions, so true selects type 1 and 0.9 selects type 0.
    const int type = (read == 0 || read == 1) ? read : 2;
    if (type == 2) {
        becomeEmpty();
        return;
    }
    std::vector<std::string> texts;
    const json& list = member(doc, "shapesDesc");
    if (list.is_array()) {
        // A single element that is not a string empties the whole list but keeps the type. A
        // string with damaged content costs only its own entry, which becomes null at its index.
        for (const json& element : list) {
            if (!element.is_string()) {
                texts.clear();
                break;
            }
            texts.push_back(element.get<std::string>());
        }
    }
    // The new list is built aside and moved in last, so shapesDesc and mType change together.
    std::vector<std::unique_ptr<ShapeBaseDesc>> entries;
    entries.reserve(texts.size());
    for (const std::string& elementText : texts) entries.push_back(parseShapeDesc(type, elementText));
    shapesDesc = std::move(entries);
    mType = type;
}

std::unique_ptr<ShapeBaseDesc> MultilayersDesc::parseShapeDesc(int type, const std::string& text) {
    if (type == 0) {
        auto layer = std::make_unique<LayerDesc>(0, "", "");
        // Turns any failure inside the element into null, which lets the caller go on with the
        // next one.
        try {
            layer->fromJson(text);
        } catch (const std::exception&) {
            return nullptr;
        }
        return layer;
    }
    if (type == 1) {
        try {
            // A text that parses but lacks either name fails in get on the shared null and ends as
            // null too.
            const json doc = json::parse(text);
            return std::make_unique<SingleDesc>(member(doc, "Name").get<std::string>(),
                                                member(doc, "tbName").get<std::string>());
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    return nullptr;
}
