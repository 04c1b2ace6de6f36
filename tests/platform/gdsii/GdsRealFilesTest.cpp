// Every real GDSII file of the shared test data, checked against the record
// facts written beside them by an independent record counter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/gdsii/GdsReader.h"

namespace {

using namespace tv::gdsii;

// A kind the facts do not list counts as zero, so a file without any BOX needs no entry for it. A
// missing "elements" object throws instead.
std::uint64_t elementCount(const nlohmann::json& facts, const char* kind) {
    const auto& elements = facts.at("elements");
    return elements.contains(kind) ? elements.at(kind).get<std::uint64_t>() : 0;
}

// Layer 4 with datatype 0 gives "4/0", the form the facts use in layer_datatypes, since the two
// are compared as sets of strings.
std::string layerText(Tag tag) { return std::to_string(tagLayer(tag)) + "/" + std::to_string(tagDatatype(tag)); }

TEST(GdsRealFiles, ReadAsTheirRecordsSay) {
    TV_REQUIRE_REAL_TESTDATA();
    std::ifstream in(tvtest::realTestDataDir() / "facts" / "gds_records.json");
    ASSERT_TRUE(in) << "facts/gds_records.json";
    const nlohmann::json allFacts = nlohmann::json::parse(in);
    // Pins the number of entries, because a shortened facts file would otherwise just check fewer
    // layouts and still pass.
    ASSERT_EQ(allFacts.size(), 27u);
    for (const nlohmann::json& facts : allFacts) {
        const std::string file = facts.at("file");
        SCOPED_TRACE(file);
        GdsReadStatus status;
        const Library lib = readGds(tvtest::realTestDataDir() / file, 1e-6, 1e-3, status);
        // Undefined references give a status other than Ok that still is not a failure: the
        // library comes back and goes through all the checks below.
        const bool undefinedStructures = !facts.at("undefined_refs").empty();
        EXPECT_EQ(status.code, undefinedStructures ? GdsReadCode::MissingReference : GdsReadCode::Ok) << status.message;
        ASSERT_FALSE(status.isFailure()) << status.message;

        EXPECT_EQ(lib.name, facts.at("libname").get<std::string>());
        // Both units are compared as exact doubles, with no tolerance, so a decoding error in the
        // last bit shows up.
        EXPECT_EQ(lib.precision, facts.at("db_unit_m").get<double>());
        EXPECT_EQ(lib.dbu_in_user_units, facts.at("user_unit").get<double>());
        EXPECT_EQ(lib.cell_array.size(), facts.at("cells").get<std::size_t>());

        std::uint64_t polygons = 0, paths = 0, labels = 0, srefs = 0, arefs = 0, arefInstances = 0, lattices = 0,
                      properties = 0;
        // Sets drop repeats, so a layer or target used many times counts once, as in the lists of
        // the facts.
        std::set<std::string> referenced, undefined, layers;
        for (const auto& cell : lib.cell_array) {
            polygons += cell->polygon_array.size();
            paths += cell->path_array.size();
            labels += cell->label_array.size();
            for (const auto& p : cell->polygon_array) {
                properties += p->properties.size();
                layers.insert(layerText(p->tag));
            }
            for (const auto& p : cell->path_array) {
                properties += p->properties.size();
                layers.insert(layerText(p->tag));
            }
            for (const auto& l : cell->label_array) {
                properties += l->properties.size();
                layers.insert(layerText(l->tag));
            }
            for (const auto& ref : cell->reference_array) {
                properties += ref->properties.size();
                referenced.insert(ref->name);
                // A reference still of type Name has no cell to point to, so these names must be
                // the facts' undefined ones. One of type Cell must point to a cell of the very
                // name it carries.
                if (ref->type == ReferenceType::Name) undefined.insert(ref->name);
                if (ref->type == ReferenceType::Cell) {
                    EXPECT_EQ(ref->cell->name, ref->name);
                }
                const Repetition& rep = *ref->repetition;
                // Placements share one array in the library, and only the repetition tells them
                // apart: none means an SREF, any other type an AREF.
                if (rep.type == RepetitionType::None) {
                    ++srefs;
                    continue;
                }
                ++arefs;
                // An array of 3 columns and 2 rows adds one to arefs and six to arefInstances.
                arefInstances += rep.columns * rep.rows;
                // Regular is expected just for the arrays the facts call rotated or skewed. Arrays
                // of another type count in arefs alone.
                if (rep.type == RepetitionType::Regular) ++lattices;
            }
        }
        // Both record kinds end up in polygon_array, so only their sum can be compared.
        EXPECT_EQ(polygons, elementCount(facts, "BOUNDARY") + elementCount(facts, "BOX"));
        EXPECT_EQ(paths, elementCount(facts, "PATH"));
        EXPECT_EQ(labels, elementCount(facts, "TEXT"));
        EXPECT_EQ(srefs, elementCount(facts, "SREF"));
        EXPECT_EQ(arefs, elementCount(facts, "AREF"));
        EXPECT_EQ(arefInstances, facts.at("aref_instances").get<std::uint64_t>());
        EXPECT_EQ(lattices, facts.at("aref_rotated_lattice").get<std::uint64_t>() +
                                facts.at("aref_skewed_lattice").get<std::uint64_t>());
        EXPECT_EQ(properties, facts.at("properties").get<std::uint64_t>());
        EXPECT_EQ(layers, facts.at("layer_datatypes").get<std::set<std::string>>());

        std::vector<std::string> tops;
        // Needs a second pass, because a later cell may still refer to an earlier one. The result
        // is a vector, so the top cells must also come in the order the facts give.
        for (const auto& cell : lib.cell_array) {
            if (referenced.count(cell->name) == 0) tops.push_back(cell->name);
        }
        EXPECT_EQ(tops, facts.at("top_cells").get<std::vector<std::string>>());
        EXPECT_EQ(undefined, facts.at("undefined_refs").get<std::set<std::string>>());
        if (undefinedStructures) {
            // Counts distinct names, not placements. The number holds for each file with undefined
            // structures, so adding one with another count means changing this check.
            EXPECT_EQ(undefined.size(), 215u);
            EXPECT_NE(status.message.find("referenced but not defined: 215"), std::string::npos) << status.message;
        }
    }
}

// A digest of everything a read keeps: names, tags, every coordinate's bits,
// placements, lattices, properties, in library order.
class Digest {
public:
    // FNV-1a over the eight bytes, lowest first. Shifting makes the result independent of the
    // machine's byte order: 0x0102 feeds 02, 01 and then six zeros.
    void add(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) {
            hash_ = (hash_ ^ ((value >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
        }
    }
    // Hashes the bit pattern, which is stricter than ==: 0.0 and -0.0 give different digests.
    void add(double value) { add(std::bit_cast<std::uint64_t>(value)); }
    // The length goes first so that neighbouring texts cannot run together: "ab", "c" differs from
    // "a", "bc". The cast through unsigned char keeps a byte such as 0xE9 from being
    // sign-extended.
    void add(const std::string& text) {
        add(static_cast<std::uint64_t>(text.size()));
        for (char c : text) add(static_cast<std::uint64_t>(static_cast<unsigned char>(c)));
    }
    void add(const Vec2& p) {
        add(p.x);
        add(p.y);
    }
    void add(const PointArray& points) {
        add(static_cast<std::uint64_t>(points.size()));
        for (const Vec2& p : points) add(p);
    }
    void add(const Properties& properties) {
        add(static_cast<std::uint64_t>(properties.size()));
        for (const GdsProperty& p : properties) {
            add(static_cast<std::uint64_t>(p.attribute));
            add(p.value);
        }
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// The order of the calls is part of the result, so the same cells in another order digest
// differently. References enter by name and type, not by the address of their cell, which would
// differ between reads.
std::uint64_t digestOf(const Library& lib) {
    Digest d;
    d.add(lib.name);
    d.add(lib.precision);
    d.add(lib.dbu_in_user_units);
    for (const auto& cell : lib.cell_array) {
        d.add(cell->name);
        for (const auto& p : cell->polygon_array) {
            d.add(p->tag);
            d.add(p->point_array);
            d.add(p->properties);
        }
        for (const auto& p : cell->path_array) {
            d.add(p->tag);
            d.add(p->point_array);
            for (double v : {p->style->width, p->style->begin_extension, p->style->end_extension, p->style->tolerance}) d.add(v);
            d.add(static_cast<std::uint64_t>(p->style->path_type));
            d.add(p->properties);
        }
        for (const auto& l : cell->label_array) {
            d.add(l->tag);
            d.add(l->text);
            d.add(l->origin);
            for (double v : {l->rotation, l->magnification}) d.add(v);
            // The flags sit above the low 16 bits, clear of a presentation that fits in them:
            // presentation 5 with x_reflection gives 5 + 65536 = 65541. Each flag is widened to 64
            // bits before its shift.
            d.add(static_cast<std::uint64_t>(l->presentation) | (std::uint64_t{l->x_reflection} << 16) |
                  (std::uint64_t{l->absolute_magnification} << 17) | (std::uint64_t{l->absolute_rotation} << 18));
            d.add(l->properties);
        }
        for (const auto& r : cell->reference_array) {
            d.add(r->name);
            d.add(static_cast<std::uint64_t>(r->type));
            d.add(r->origin);
            for (double v : {r->rotation, r->magnification}) d.add(v);
            d.add(std::uint64_t{r->x_reflection} | (std::uint64_t{r->absolute_magnification} << 1) |
                  (std::uint64_t{r->absolute_rotation} << 2));
            const Repetition& rep = *r->repetition;
            d.add(static_cast<std::uint64_t>(rep.type));
            d.add(rep.columns);
            d.add(rep.rows);
            // Hashed whatever the repetition type, so vectors the type does not use must agree
            // between the reads too.
            for (const Vec2& v : {rep.spacing, rep.v1, rep.v2}) d.add(v);
            d.add(r->properties);
        }
    }
    return d.value();
}

// The file is read through a buffer sized to it, the descriptor through one
// sized to what is left of it; both must give what the same bytes give in
// memory, with the same status, on every real file.
TEST(GdsRealFiles, FileDescriptorAndMemoryReadsAgree) {
    TV_REQUIRE_REAL_TESTDATA();
    std::size_t files = 0;
    // The iteration order is unspecified, which does no harm here because each file is compared
    // only with itself.
    for (const auto& entry : std::filesystem::directory_iterator(tvtest::realTestDataDir() / "gds")) {
        if (entry.path().extension() != ".gds") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        GdsReadStatus memoryStatus, fileStatus, descriptorStatus;
        const Library fromMemory = readGdsBytes(bytes, 1e-6, 1e-3, memoryStatus);
        const Library fromFile = readGds(entry.path(), 1e-6, 1e-3, fileStatus);
        // A fresh descriptor stands at offset zero, so what is left of it is the whole file. The
        // test closes it once the library has been read.
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const Library fromDescriptor = readGdsDescriptor(fd, 1e-6, 1e-3, descriptorStatus);
        ::close(fd);
        ASSERT_FALSE(memoryStatus.isFailure()) << memoryStatus.message;
        // The read from memory is the yardstick: having passed the failure check, it holds the
        // other two to the same code and the same message text.
        for (const GdsReadStatus* status : {&fileStatus, &descriptorStatus}) {
            EXPECT_EQ(status->code, memoryStatus.code);
            EXPECT_EQ(status->message, memoryStatus.message);
        }
        // A mismatch tells which way of reading differs, but not in which field, as the digest is
        // a single number.
        const std::uint64_t expected = digestOf(fromMemory);
        EXPECT_EQ(digestOf(fromFile), expected);
        EXPECT_EQ(digestOf(fromDescriptor), expected);
    }
    // Without this count an empty or partly filled folder would pass with little or nothing
    // compared.
    EXPECT_EQ(files, 27u);
}

}  // namespace
