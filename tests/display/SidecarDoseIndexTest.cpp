// The dose mirror's lookups against the join they replace, written out in
// SQL and run on the same connection: for every row the same sidecar shape
// (the one a dose save writes) or the same refusal, and for every table the
// same refusal of the check before a batch. On published GDS layouts (an
// array, single placements, nested and turned placements, a flat layout)
// and on stored mappings the writers never produce but a file may hold.

#include <gtest/gtest.h>

#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "display/ShapePropertySave.h"
#include "publish/PublishedGds.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/FallbackCounts.h"

namespace {

namespace fs = std::filesystem;

// The join of a graph row's GDS occurrence to the sidecar shape that carries
// it, as the save's rule states it.
const std::string kJoin =
    " FROM GDSShapeSources g JOIN source_map s ON s.sourceCellName=g.sourceCellName AND "
    "s.sourceLayer=g.sourceLayer AND s.sourceDatatype=g.sourceDataType AND s.sourceShapeOrdinal=g.sourceShapeOrdinal "
    "AND (COALESCE(s.sourceInstancePath,'')=COALESCE(g.instancePath,'') OR (COALESCE(s.sourceInstancePath,'')='' AND "
    "g.instancePath=g.sourceCellName) OR (s.sourceInstancePath=g.sourceCellName AND COALESCE(g.instancePath,'')='')) "
    "JOIN local_shapes l ON l.shapeId=s.shapeId AND l.layoutId=g.layoutId ";

const std::string kMissing = "缺少 GDS 属性投影映射";
const std::string kSeveral = "GDS 图形映射不唯一";
const std::string kShared = kSharedInstanceRefusal;

std::string shapeAnswer(std::int64_t shapeId) { return "shape " + std::to_string(shapeId); }

// The join's answer for a row: "shape N", or the refusal.
std::string joinAnswer(sqlite3* db, const ShapeRowKey& key) {
    std::vector<std::string> shapes = tvtest::rowsAsText(
        db, "SELECT DISTINCT s.shapeId" + kJoin + "WHERE g.tableName='" + key.tableName +
                "' AND g.rowId=" + std::to_string(key.rowId));
    if (shapes.empty()) return kMissing;
    if (shapes.size() > 1) return kSeveral;
    const std::string shapeId = shapes[0].substr(0, shapes[0].size() - 1);
    const std::vector<std::string> rows = tvtest::rowsAsText(
        db, "SELECT g.tableName,g.rowId" + kJoin + "WHERE s.shapeId=" + shapeId + " GROUP BY g.tableName,g.rowId");
    if (rows != std::vector<std::string>{key.tableName + "|" + std::to_string(key.rowId) + "|"}) return kShared;
    return "shape " + shapeId;
}

// What a mirror does with the row: "shape N" for the sidecar shape whose
// dose it wrote, or what it threw. The write is undone.
template <class Mirror>
std::string mirrorAnswer(tvtest::SqliteTestConnection& db, const ShapeRowKey& key, Mirror&& mirror) {
    db.exec("SAVEPOINT probe");
    std::string answer;
    try {
        mirror(db.get(), key, 4242.0);
        const std::vector<std::string> written =
            tvtest::rowsAsText(db.get(), "SELECT shapeId FROM shape_attrs WHERE dose=4242");
        answer = written.size() == 1 ? "shape " + written[0].substr(0, written[0].size() - 1) : "writes nothing";
    } catch (const std::exception& e) {
        answer = e.what();
    }
    db.exec("ROLLBACK TO probe; RELEASE probe");
    return answer;
}

// Every source row of the file and every row of tables, one missing row
// beside them; each gets the join's answer from the batch mirror, from its
// check of a single row and from the one-row mirror; the check before a
// batch refuses each table with the join's answer for its first refused
// row in id order. Returns the answers seen.
std::set<std::string> expectTheJoinsAnswers(const fs::path& path, const std::vector<std::string>& tables,
                                            const std::string& what, bool plain = true) {
    tvtest::SqliteTestConnection db(path, SQLITE_OPEN_READWRITE, tvtest::SqliteTestConnection::Spatialite::Skip);
    db.exec("PRAGMA synchronous=OFF");  // every probe is rolled back
    std::set<ShapeRowKey> keys;
    for (const std::string& row : tvtest::rowsAsText(db.get(), "SELECT tableName,rowId FROM GDSShapeSources")) {
        const std::size_t bar = row.find('|');
        keys.insert({row.substr(0, bar), std::stoll(row.substr(bar + 1))});
    }
    std::map<std::string, std::vector<std::int64_t>> ids;
    for (const std::string& table : tables) {
        for (const std::string& id : tvtest::rowsAsText(db.get(), "SELECT id FROM \"" + table + "\" ORDER BY id")) {
            ids[table].push_back(std::stoll(id));
            keys.insert({table, ids[table].back()});
        }
        keys.insert({table, 1'000'000});
    }
    const FallbackSnapshot before = fallbackSnapshot();
    SidecarDoseMirror batch;
    SidecarDoseMirror check;
    std::set<std::string> answers;
    std::map<ShapeRowKey, std::string> joined;
    for (const ShapeRowKey& key : keys) {
        const std::string expected = joinAnswer(db.get(), key);
        const std::string label = what + " " + key.tableName + " " + std::to_string(key.rowId);
        joined[key] = expected;
        answers.insert(expected.starts_with("shape ") ? "shape" : expected);
        EXPECT_EQ(mirrorAnswer(db, key,
                               [&batch](sqlite3* c, const ShapeRowKey& k, double dose) { batch.mirror(c, k, dose); }),
                  expected)
            << label;
        EXPECT_EQ(mirrorAnswer(db, key, mirrorDoseToSidecar), expected) << label;
        const char* refusal = check.refusal(db.get(), key);
        EXPECT_EQ(refusal != nullptr ? std::string(refusal) : std::string("shape"),
                  expected.starts_with("shape ") ? std::string("shape") : expected)
            << label;
    }
    if (plain) {
        EXPECT_EQ(fallbackSummary(before), "none") << what << ": a plain file is looked up, not searched";
    } else {
        EXPECT_GT(fallbackSnapshot()[static_cast<std::size_t>(Fallback::DoseMirrorRowSearched)],
                  before[static_cast<std::size_t>(Fallback::DoseMirrorRowSearched)])
            << what << ": searched on the connection";
    }

    std::map<std::string, QString> refusals;
    QString error;
    const DoseMirrorCheck read = readDoseMirrorRefusals(QString::fromStdString(path.string()), tables, refusals, error);
    EXPECT_EQ(read, DoseMirrorCheck::Read) << what << ": " << error.toStdString();
    for (const std::string& table : tables) {
        std::string first;
        for (const std::int64_t id : ids[table]) {
            if (!joined[{table, id}].starts_with("shape ")) {
                first = joined[{table, id}];
                break;
            }
        }
        EXPECT_EQ(refusals.contains(table) ? refusals[table].toStdString() : std::string(), first)
            << what << " " << table;
    }
    return answers;
}

// The tables of the mirror and the shape tables t and u, plain SQLite; with
// a collation other than the plain one the mirror must search the join.
void writeSchema(tvtest::SqliteTestConnection& db, const std::string& pathCollation = "") {
    db.exec("BEGIN;CREATE TABLE GDSShapeSources (layoutId INTEGER NOT NULL DEFAULT 1,tableName TEXT NOT NULL,rowId INTEGER "
            "NOT NULL,topCellName TEXT NOT NULL,sourceCellName TEXT NOT NULL,sourceLayer INTEGER NOT NULL,"
            "sourceDataType INTEGER NOT NULL,instancePath TEXT,sourceShapeOrdinal INTEGER NOT NULL,displayId INTEGER,"
            "PRIMARY KEY(layoutId, tableName, rowId));"
            "CREATE TABLE local_shapes (shapeId INTEGER PRIMARY KEY,layoutId INTEGER NOT NULL);"
            "CREATE TABLE shape_attrs (shapeId INTEGER PRIMARY KEY,dose REAL NOT NULL DEFAULT 0);"
            "CREATE TABLE source_map (shapeId INTEGER NOT NULL,sourceCellName TEXT NOT NULL,"
            "sourceInstancePath TEXT NOT NULL" + pathCollation +
            ",sourceLayer INTEGER NOT NULL,sourceDatatype INTEGER NOT NULL,sourceShapeOrdinal INTEGER NOT NULL);"
            "CREATE TABLE t (id INTEGER PRIMARY KEY); CREATE TABLE u (id INTEGER PRIMARY KEY);COMMIT");
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

struct GdsRow {
    std::int64_t layoutId = 1;
    std::string table = "t";
    std::int64_t rowId = 1;
    std::string cell = "A";
    const char* path = nullptr;  // NULL when null
    std::int64_t ordinal = 0;
    std::int64_t layer = 1;
};

struct MapRow {
    std::int64_t shapeId = 1;
    std::string path;
    std::string cell = "A";
    std::int64_t ordinal = 0;
    std::int64_t layer = 1;
};

void insertRows(tvtest::SqliteTestConnection& db, const std::vector<GdsRow>& gds, const std::vector<MapRow>& map,
                const std::map<std::int64_t, std::int64_t>& layoutOfShape) {
    db.exec("BEGIN");
    for (const GdsRow& g : gds) {
        db.exec("INSERT INTO GDSShapeSources (layoutId,tableName,rowId,topCellName,sourceCellName,sourceLayer,"
                "sourceDataType,instancePath,sourceShapeOrdinal) VALUES (" +
                std::to_string(g.layoutId) + "," + quoted(g.table) + "," + std::to_string(g.rowId) + ",'TOP'," +
                quoted(g.cell) + "," + std::to_string(g.layer) + ",0," + (g.path ? quoted(g.path) : "NULL") + "," +
                std::to_string(g.ordinal) + ")");
        db.exec("INSERT OR IGNORE INTO \"" + g.table + "\" VALUES (" + std::to_string(g.rowId) + ")");
    }
    for (const MapRow& s : map) {
        db.exec("INSERT INTO source_map VALUES (" + std::to_string(s.shapeId) + "," + quoted(s.cell) + "," +
                quoted(s.path) + "," + std::to_string(s.layer) + ",0," + std::to_string(s.ordinal) + ")");
    }
    for (const auto& [shape, layout] : layoutOfShape) {
        db.exec("INSERT INTO local_shapes VALUES (" + std::to_string(shape) + "," + std::to_string(layout) + ");"
                "INSERT INTO shape_attrs (shapeId) VALUES (" + std::to_string(shape) + ")");
    }
    db.exec("COMMIT");
}

}  // namespace

// Each path rule alone, and what lies just beside it, with the answer the
// case is named for (so the case means what it says) and the join's.
TEST(SidecarDoseIndexTest, ThePathRulesAnswerAsTheJoin) {
    struct Case {
        const char* name;
        std::vector<GdsRow> gds;
        std::vector<MapRow> map;
        std::map<std::int64_t, std::int64_t> layouts;  // shape: layout
        std::string rowOne;                            // the answer for (t, 1)
    };
    const std::map<std::int64_t, std::int64_t> one{{1, 1}};
    const std::vector<Case> cases{
        {"equal paths", {{.path = "TOP/A[0]"}}, {{1, "TOP/A[0]"}}, one, shapeAnswer(1)},
        {"a NULL path meets ''", {{.path = nullptr}}, {{1, ""}}, one, shapeAnswer(1)},
        {"'' meets ''", {{.path = ""}}, {{1, ""}}, one, shapeAnswer(1)},
        {"'' meets the cell's name", {{.path = "A"}}, {{1, ""}}, one, shapeAnswer(1)},
        {"the cell's name meets NULL", {{.path = nullptr}}, {{1, "A"}}, one, shapeAnswer(1)},
        {"the cell's name meets ''", {{.path = ""}}, {{1, "A"}}, one, shapeAnswer(1)},
        {"the cell's name meets itself", {{.path = "A"}}, {{1, "A"}}, one, shapeAnswer(1)},
        {"other paths", {{.path = "TOP/A[0]"}}, {{1, "TOP/A[1]"}}, one, kMissing},
        {"'' and another cell's name", {{.path = "B"}}, {{1, ""}}, one, kMissing},
        {"another cell's name and NULL", {{.path = nullptr}}, {{1, "B"}}, one, kMissing},
        {"'' and a path", {{.path = "TOP/A[0]"}}, {{1, ""}}, one, kMissing},
        {"a path and NULL", {{.path = nullptr}}, {{1, "TOP/A[0]"}}, one, kMissing},
        {"another ordinal", {{.path = "P", .ordinal = 1}}, {{1, "P"}}, one, kMissing},
        {"another layer", {{.path = "P", .layer = 2}}, {{1, "P"}}, one, kMissing},
        {"another cell", {{.cell = "B", .path = "P"}}, {{1, "P"}}, one, kMissing},
        {"a shape of another layout", {{.path = "P"}}, {{1, "P"}}, {{1, 2}}, kMissing},
        {"a shape without a local shape", {{.path = "P"}}, {{1, "P"}}, {}, kMissing},
        {"two rules reach two shapes", {{.path = "A"}}, {{1, ""}, {2, "A"}}, {{1, 1}, {2, 1}}, kSeveral},
        {"one rule reaches two shapes", {{.path = "P"}}, {{1, "P"}, {2, "P"}}, {{1, 1}, {2, 1}}, kSeveral},
        {"two rules reach one shape twice", {{.path = "A"}}, {{1, ""}, {1, "A"}}, one, shapeAnswer(1)},
        {"a row of two layouts reaches a shape in each",
         {{.layoutId = 1, .path = "P"}, {.layoutId = 2, .path = "P"}},
         {{1, "P"}, {2, "P"}},
         {{1, 1}, {2, 2}},
         kSeveral},
        {"a row of two layouts reaches one shape", {{.layoutId = 1, .path = "P"}, {.layoutId = 2, .path = "P"}},
         {{1, "P"}}, one, shapeAnswer(1)},
        {"two placements of one shape",
         {{.rowId = 1, .path = "TOP/A[0]"}, {.rowId = 2, .path = "TOP/A[1]"}},
         {{1, "TOP/A[0]"}, {1, "TOP/A[1]"}},
         one,
         kShared},
        {"the shape's '' reaches a row through the cell's name",
         {{.rowId = 1, .path = ""}, {.table = "u", .rowId = 1, .path = "A"}},
         {{1, ""}},
         one,
         kShared},
        {"the shape's cell name reaches NULL and ''",
         {{.rowId = 1, .path = nullptr}, {.rowId = 2, .path = ""}},
         {{1, "A"}},
         one,
         kShared},
        {"a cell named ''", {{.cell = "", .path = nullptr}, {.rowId = 2, .cell = "", .path = "P"}},
         {{1, "", ""}, {2, "P", ""}}, {{1, 1}, {2, 1}}, shapeAnswer(1)},
    };
    for (const Case& c : cases) {
        tvtest::TempDir dir;
        const fs::path path = dir.path() / "mirror.db";
        {
            tvtest::SqliteTestConnection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                            tvtest::SqliteTestConnection::Spatialite::Skip);
            writeSchema(db);
            insertRows(db, c.gds, c.map, c.layouts);
            EXPECT_EQ(joinAnswer(db.get(), {"t", 1}), c.rowOne) << c.name;
        }
        expectTheJoinsAnswers(path, {"t", "u"}, c.name);
    }
}

// Mappings drawn at random from few cells, paths (NULL, '', cell names,
// placements), ordinals, layouts and shapes, so that rows meet by every
// rule at once, reach several shapes and share them: every row and table
// answers as the join does; also where the paths compare case-blind (and
// the join is searched: "a" meets "A").
TEST(SidecarDoseIndexTest, RandomMappingsAnswerAsTheJoin) {
    const std::vector<std::string> cells{"A", "B", ""};
    const std::vector<const char*> paths{nullptr, "", "A", "B", "a", "TOP/A[0]", "TOP/A[1]", "TOP/a[1]", "TOP/B[0]"};
    std::set<std::string> answers;
    for (unsigned seed = 1; seed <= 24; ++seed) {
        const bool plain = seed % 6 != 0;
        std::mt19937 random(seed);
        const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        std::vector<GdsRow> gds;
        std::set<std::tuple<std::int64_t, std::string, std::int64_t>> taken;
        for (int i = 0; i < 40; ++i) {
            GdsRow g{.layoutId = 1 + static_cast<std::int64_t>(pick(5) == 0),
                     .table = pick(3) == 0 ? "u" : "t",
                     .rowId = 1 + static_cast<std::int64_t>(pick(20)),
                     .cell = cells[pick(cells.size())],
                     .path = paths[pick(paths.size())],
                     .ordinal = static_cast<std::int64_t>(pick(2))};
            if (taken.insert({g.layoutId, g.table, g.rowId}).second) gds.push_back(g);
        }
        std::vector<MapRow> map;
        std::map<std::int64_t, std::int64_t> layouts;
        for (int i = 0; i < 40; ++i) {
            const char* path = paths[1 + pick(paths.size() - 1)];
            map.push_back({.shapeId = 1 + static_cast<std::int64_t>(pick(16)),
                           .path = path,
                           .cell = cells[pick(cells.size())],
                           .ordinal = static_cast<std::int64_t>(pick(2))});
        }
        for (std::int64_t shape = 1; shape <= 16; ++shape) {
            if (pick(8) != 0) layouts[shape] = 1 + static_cast<std::int64_t>(pick(5) == 0);
        }
        tvtest::TempDir dir;
        const fs::path path = dir.path() / "mirror.db";
        {
            tvtest::SqliteTestConnection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                            tvtest::SqliteTestConnection::Spatialite::Skip);
            writeSchema(db, plain ? "" : " COLLATE NOCASE");
            insertRows(db, gds, map, layouts);
        }
        const std::set<std::string> seen =
            expectTheJoinsAnswers(path, {"t", "u"}, "seed " + std::to_string(seed), plain);
        answers.insert(seen.begin(), seen.end());
    }
    EXPECT_EQ(answers, (std::set<std::string>{"shape", kMissing, kSeveral, kShared})) << "every answer occurs";
}

// Layouts as the import publishes them, with the paths its writers give.
TEST(SidecarDoseIndexTest, PublishedLayoutsAnswerAsTheJoin) {
    const std::vector<tvtest::GdsPoint> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    const auto layout = [&](const std::function<void(tvtest::GdsTestWriter&)>& top) {
        tvtest::GdsTestWriter writer;
        writer.beginStructure("DOT").boundary(1, 0, square).endStructure();
        writer.beginStructure("ONCE").boundary(2, 0, square).endStructure();
        writer.beginStructure("MID").boundary(3, 0, square).aref("DOT", 2, 2, {0, 0}, {40, 0}, {0, 40});
        writer.sref("ONCE", {100, 0}).endStructure();
        writer.beginStructure("TOP");
        top(writer);
        writer.endStructure();
        // A second top cell: its shapes are not published with TOP.
        writer.beginStructure("OTHER").sref("DOT", {0, 0}).endStructure();
        return writer.finish();
    };
    const std::vector<std::pair<std::string, std::string>> files{
        {"an array", layout([&](tvtest::GdsTestWriter& w) {
             w.boundary(4, 0, {{500, 500}, {520, 500}, {520, 520}, {500, 520}});
             w.aref("DOT", 3, 2, {0, 0}, {60, 0}, {0, 40});
             w.sref("ONCE", {300, 300});
         })},
        {"single placements", layout([&](tvtest::GdsTestWriter& w) {
             for (int i = 0; i < 4; ++i) w.sref("DOT", {i * 20, 0});
             w.sref("ONCE", {0, 300});
         })},
        {"nested, turned, mirrored and magnified placements", layout([&](tvtest::GdsTestWriter& w) {
             w.sref("MID", {0, 0});
             w.sref("MID", {1000, 0}, {.angleDegrees = 90});
             w.aref("MID", 2, 1, {0, 2000}, {1000, 2000}, {0, 2400}, {.reflect = true});
             w.sref("ONCE", {5000, 0}, {.magnification = 2.0});
         })},
        {"one placement of a nested cell", layout([&](tvtest::GdsTestWriter& w) { w.sref("MID", {0, 0}); })},
        {"a flat layout", [] {
             tvtest::GdsTestWriter writer;
             writer.beginStructure("TOP");
             for (int i = 0; i < 4; ++i) {
                 writer.boundary(1 + i % 2, 0, {{i * 20, 0}, {i * 20 + 10, 0}, {i * 20 + 10, 10}, {i * 20, 10}});
             }
             writer.endStructure();
             return writer.finish();
         }()},
    };
    std::set<std::string> answers;
    for (const auto& [what, bytes] : files) {
        tvtest::DataRoot root;
        const fs::path file = root.path() / "chip.gds";
        tvtest::writeGdsFile(file, bytes);
        const tvtest::PublishedGds published = tvtest::publishGds(file, "TOP");
        ASSERT_TRUE(published.published()) << what << ": " << published.state.resultText;
        std::vector<GraphCatalogEntry> catalog;
        QString error;
        ASSERT_TRUE(readGraphCatalogFromFile(QString::fromStdString(published.database.string()), catalog, error))
            << error.toStdString();
        std::vector<std::string> tables;
        for (const GraphCatalogEntry& entry : catalog) tables.push_back(entry.tableName);
        const std::set<std::string> seen = expectTheJoinsAnswers(published.database, tables, what);
        answers.insert(seen.begin(), seen.end());
    }
    EXPECT_EQ(answers, (std::set<std::string>{"shape", kMissing, kShared})) << "placed once, shared, and missing rows";
}
