// Every real GDSII file of the shared test data, checked against the record
// facts written beside them by an independent record counter.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/gdsii/GdsReader.h"

namespace {

using namespace tv::gdsii;

std::uint64_t elementCount(const nlohmann::json& facts, const char* kind) {
    const auto& elements = facts.at("elements");
    return elements.contains(kind) ? elements.at(kind).get<std::uint64_t>() : 0;
}

std::string layerText(Tag tag) { return std::to_string(tagLayer(tag)) + "/" + std::to_string(tagDatatype(tag)); }

TEST(GdsRealFiles, ReadAsTheirRecordsSay) {
    TV_REQUIRE_REAL_TESTDATA();
    std::ifstream in(tvtest::realTestDataDir() / "facts" / "gds_records.json");
    ASSERT_TRUE(in) << "facts/gds_records.json";
    const nlohmann::json allFacts = nlohmann::json::parse(in);
    ASSERT_EQ(allFacts.size(), 27u);
    for (const nlohmann::json& facts : allFacts) {
        const std::string file = facts.at("file");
        SCOPED_TRACE(file);
        GdsReadStatus status;
        const Library lib = readGds(tvtest::realTestDataDir() / file, 1e-6, 1e-3, status);
        const bool undefinedStructures = !facts.at("undefined_refs").empty();
        EXPECT_EQ(status.code, undefinedStructures ? GdsReadCode::MissingReference : GdsReadCode::Ok) << status.message;
        ASSERT_FALSE(status.isFailure()) << status.message;

        EXPECT_EQ(lib.name, facts.at("libname").get<std::string>());
        EXPECT_EQ(lib.precision, facts.at("db_unit_m").get<double>());
        EXPECT_EQ(lib.dbu_in_user_units, facts.at("user_unit").get<double>());
        EXPECT_EQ(lib.cell_array.size(), facts.at("cells").get<std::size_t>());

        std::uint64_t polygons = 0, paths = 0, labels = 0, srefs = 0, arefs = 0, arefInstances = 0, lattices = 0,
                      properties = 0;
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
                if (ref->type == ReferenceType::Name) undefined.insert(ref->name);
                if (ref->type == ReferenceType::Cell) {
                    EXPECT_EQ(ref->cell->name, ref->name);
                }
                const Repetition& rep = ref->repetition;
                if (rep.type == RepetitionType::None) {
                    ++srefs;
                    continue;
                }
                ++arefs;
                arefInstances += rep.columns * rep.rows;
                if (rep.type == RepetitionType::Regular) ++lattices;
            }
        }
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
        for (const auto& cell : lib.cell_array) {
            if (referenced.count(cell->name) == 0) tops.push_back(cell->name);
        }
        EXPECT_EQ(tops, facts.at("top_cells").get<std::vector<std::string>>());
        EXPECT_EQ(undefined, facts.at("undefined_refs").get<std::set<std::string>>());
        if (undefinedStructures) {
            EXPECT_EQ(undefined.size(), 215u);
            EXPECT_NE(status.message.find("referenced but not defined: 215"), std::string::npos) << status.message;
        }
    }
}

}  // namespace
