// The staged database's content, pinned: how the staging writes it (in bulk,
// in place, with blobs built from points) may change, what it writes may
// not. The digests are those of the row-by-row staging through an in-memory
// copy that came before: every table the import makes or adds rows to, row
// by row with their geometry bytes, and the spatial indexes node by node.
// The hierarchy's digest was taken again when a detected lattice of the
// sidecar's instances came to start at its lowest corner; the row-by-row
// staging gives the same one, and only the two detected lattices' first
// copies differ from the content pinned before.
// Left out are SpatiaLite's own metadata as InitSpatialMetaData makes it and
// the texts that differ from run to run (times, the source's folder).
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "GDS/GDSReader.h"
#include "db/SpatialMetaDataTemplate.h"
#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "spatialite/SpatialiteFixture.h"

namespace {

using tvtest::SqliteTestConnection;
namespace fs = std::filesystem;

std::vector<std::string> column(sqlite3* db, const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(statement);
    return values;
}

// The schema entries and tables of an empty SpatiaLite file.
std::set<std::string> templateNames() {
    SqliteTestConnection db(tvtest::spatialiteTemplatePath(), SQLITE_OPEN_READONLY,
                            SqliteTestConnection::Spatialite::Skip);
    const std::vector<std::string> names = column(db.get(), "SELECT name FROM sqlite_master;");
    return {names.begin(), names.end()};
}

// SHA-256 over the file's own content: its schema entries and the rows of
// its tables (those of the template only where the import adds rows), every
// value quoted, in row order.
std::string contentDigest(const fs::path& path) {
    const std::set<std::string> spatialite = templateNames();
    const std::set<std::string> registrations = {"geometry_columns", "geometry_columns_statistics",
                                                 "geometry_columns_field_infos", "geometry_columns_auth",
                                                 "geometry_columns_time", "sqlite_sequence"};
    SqliteTestConnection db(path, SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const auto add = [&](const std::string& text) {
        hash.addData(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
        hash.addData(QByteArrayView("\n", 1));
    };
    for (const std::string& entry :
         column(db.get(), "SELECT type || '|' || name || '|' || tbl_name || '|' || coalesce(sql, '') || '|' || name "
                          "FROM sqlite_master ORDER BY type, name;")) {
        const std::string name = entry.substr(entry.rfind('|') + 1);
        if (spatialite.count(name) == 0) add(entry);
    }
    for (const std::string& table :
         column(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' "
                          "ORDER BY name;")) {
        if (spatialite.count(table) != 0 && registrations.count(table) == 0) continue;
        std::string values;
        for (const std::string& name : column(db.get(), "SELECT name FROM pragma_table_info('" + table + "');")) {
            const bool varies = (table == "geometry_columns_time" && name.rfind("last_", 0) == 0) ||
                                (table == "layouts" && (name == "createdAt" || name == "sourcePath"));
            values += values.empty() ? "" : " || '|' || ";
            values += varies ? "'-'" : "quote(\"" + name + "\")";
        }
        add("table " + table);
        const std::string order = table == "sqlite_sequence" ? "name" : "rowid";
        for (const std::string& row : column(db.get(), "SELECT " + values + " FROM \"" + table + "\" ORDER BY " + order + ";"))
            add(row);
    }
    return hash.result().toHex().toStdString();
}

// Every schema entry and every row of every table of the file, SpatiaLite's
// own included, each value quoted; the times and the source's folder masked.
std::vector<std::string> wholeDump(const fs::path& path) {
    SqliteTestConnection db(path, SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
    std::vector<std::string> lines =
        column(db.get(), "SELECT type || '|' || name || '|' || tbl_name || '|' || coalesce(sql, '') FROM sqlite_master "
                         "ORDER BY type, name;");
    for (const std::string& table :
         column(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' "
                          "ORDER BY name;")) {
        std::string values;
        for (const std::string& name : column(db.get(), "SELECT name FROM pragma_table_info('" + table + "');")) {
            const bool varies = (table == "geometry_columns_time" && name.rfind("last_", 0) == 0) ||
                                (table == "layouts" && (name == "createdAt" || name == "sourcePath")) ||
                                (table == "spatialite_history" && name == "timestamp");
            values += values.empty() ? "" : " || '|' || ";
            values += varies ? "'-'" : "quote(\"" + name + "\")";
        }
        const std::string order = table == "sqlite_sequence" ? "name" : "rowid";
        for (const std::string& row : column(db.get(), "SELECT " + values + " FROM \"" + table + "\" ORDER BY " + order + ";"))
            lines.push_back(table + ": " + row);
    }
    lines.push_back("integrity " + column(db.get(), "PRAGMA integrity_check;").front());
    return lines;
}

class GdsStagedContent : public ::testing::Test {
protected:
    std::string stagedDigest(const std::string& bytes) {
        const fs::path file = staged(bytes, "digest-" + std::to_string(task_ + 1));
        return file.empty() ? std::string() : contentDigest(file);
    }

    // The staged file itself, kept out of the way of the next staging.
    fs::path staged(const std::string& bytes, const std::string& name) {
        const fs::path source = root_.path() / "sources" / "chip.gds";
        fs::create_directories(source.parent_path());
        tvtest::writeGdsFile(source, bytes);
        const std::unique_ptr<GDSReader> reader = GDSReader::create(source.wstring().c_str(), nullptr, {});
        const GdsStagingResult result = reader->persistStaging("gds_1_" + std::to_string(++task_));
        EXPECT_EQ(result.status.stage, ImportStage::WritingDatabase) << result.status.resultText;
        if (result.outputs.size() != 1) {
            ADD_FAILURE() << "no staged database";
            return {};
        }
        const fs::path kept = root_.path() / (name + ".db");
        fs::copy_file(result.outputs.front().stagingPath, kept);
        return kept;
    }

    tvtest::DataRoot root_;
    tvtest::ScopedEnv log_{"TARVELO_IMPORT_LOG_FILE", (root_.path() / "import.log").string()};
    int task_ = 0;
};

TEST_F(GdsStagedContent, HierarchyAndFlatLayoutsStageTheContentTheyAlwaysHad) {
    // Rotations, mirrors, magnifications, an array turned on its side, three
    // layers; then rectangles on sixteen layers, enough for indexes of
    // several levels.
    EXPECT_EQ(stagedDigest(tvtest::importableGdsHierarchy(3, 2)),
              "7e5b6f24796428b84d1f063eb7bfd27f54984fd64c56aaa9245fa4d94fefb76f");
    EXPECT_EQ(stagedDigest(tvtest::generatedGdsStream(1500)),
              "3e3dc01933e0429005d4ce95d0f76ae3a139ea4864574777c0d792aff4da500b");
}

// A new staged file starts as a copy of the first one's SpatiaLite metadata;
// what it then holds is what building the metadata gives, its history
// stamped at the copy. A damaged image is not used: the metadata is built.
TEST_F(GdsStagedContent, StagingsFromTheMetadataImageHoldWhatBuildingItGives) {
    struct Layout {
        const char* name;
        std::string bytes;
    };
    const std::vector<Layout> layouts = {{"hierarchy", tvtest::importableGdsHierarchy(3, 2)},
                                         {"flat", tvtest::generatedGdsStream(300)}};
    std::string image;
    {
        std::ifstream file(tvtest::spatialiteTemplatePath(), std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(file), {});
    }
    ASSERT_GT(image.size(), 4096U * 100);
    std::string garbage(image.size(), '\x5a');
    std::string zeroedPages = image.substr(0, 4096) + std::string(image.size() - 4096, '\0');

    SqliteTestConnection clock(":memory:", SQLITE_OPEN_READWRITE, SqliteTestConnection::Spatialite::Skip);
    for (const Layout& layout : layouts) {
        replaceSpatialMetaDataImageForTest({});
        const std::vector<std::string> built = wholeDump(staged(layout.bytes, std::string(layout.name) + "-built"));
        ASSERT_GT(built.size(), 6000U) << "the reference systems are filled";
        struct Case {
            const char* name;
            const std::string* image;  // null: the one the built file left
            bool written;              // the image passes for a whole file
        };
        std::vector<Case> cases = {{"kept image", nullptr, true}};
        if (&layout == &layouts.front()) {
            // Where the image comes from and what a damaged one does, once.
            cases.insert(cases.end(), {{"the image of a fresh file", &image, true},
                                       {"garbage", &garbage, false},
                                       {"pages zeroed", &zeroedPages, true}});
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(layout.name) + ", " + c.name);
            if (c.image != nullptr) replaceSpatialMetaDataImageForTest(*c.image);
            const fs::path probe = root_.path() / "probe.db";
            EXPECT_EQ(writeFreshSpatialMetaDataFile(probe.string()), c.written);
            EXPECT_EQ(fs::exists(probe), c.written);
            if (c.written) {
                EXPECT_FALSE(writeFreshSpatialMetaDataFile(probe.string())) << "a file with content is kept";
                EXPECT_EQ(fs::file_size(probe), image.size());
            }
            fs::remove(probe);
            const std::string before = column(clock.get(), "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now');").front();
            const fs::path file = staged(layout.bytes, std::string(layout.name) + "-" + std::to_string(++task_));
            EXPECT_EQ(wholeDump(file), built);
            SqliteTestConnection db(file, SQLITE_OPEN_READONLY, SqliteTestConnection::Spatialite::Skip);
            for (const std::string& stamp : column(db.get(), "SELECT timestamp FROM spatialite_history;")) {
                EXPECT_GE(stamp, before);
                EXPECT_EQ(stamp.size(), before.size());
            }
        }
    }
    replaceSpatialMetaDataImageForTest({});
}

}  // namespace
