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
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "display/ShapePropertySave.h"
#include "publish/PublishedGds.h"
#include "sidecar/SidecarFixture.h"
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
                                            const std::string& what, bool plain = true, bool byCell = true) {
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
    const auto counted = [&before](Fallback kind) {
        return fallbackSnapshot()[static_cast<std::size_t>(kind)] - before[static_cast<std::size_t>(kind)];
    };
    if (plain) {
        EXPECT_EQ(counted(Fallback::DoseMirrorRowSearched), 0U) << what << ": a plain file is looked up, not searched";
    } else {
        EXPECT_GT(counted(Fallback::DoseMirrorRowSearched), 0U) << what << ": searched on the connection";
    }
    // The one-row mirror (and the batch's, where it searches) reads the rows
    // of the row's cell through the sidecar's indexes wherever the file has
    // the sidecar's cells and plain columns; the join's answers all the same.
    if (byCell) {
        EXPECT_EQ(counted(Fallback::DoseMirrorJoinSearched), 0U) << what << ": searched by cell";
    } else {
        EXPECT_GT(counted(Fallback::DoseMirrorJoinSearched), 0U) << what << ": the whole join searched";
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
// With sidecarCells, the sidecar's cells, local_shapes' cell and reference
// columns and the indexes of the sidecar and of GDSShapeSources, as the
// import writes them: the one-row mirror then searches by cell.
void writeSchema(tvtest::SqliteTestConnection& db, const std::string& pathCollation = "",
                 bool sidecarCells = false) {
    db.exec(std::string("BEGIN;CREATE TABLE GDSShapeSources (layoutId INTEGER NOT NULL DEFAULT 1,tableName TEXT NOT "
                        "NULL,rowId INTEGER NOT NULL,topCellName TEXT NOT NULL,sourceCellName TEXT NOT NULL,"
                        "sourceLayer INTEGER NOT NULL,sourceDataType INTEGER NOT NULL,instancePath TEXT,"
                        "sourceShapeOrdinal INTEGER NOT NULL,displayId INTEGER,PRIMARY KEY(layoutId, tableName, "
                        "rowId));") +
            (sidecarCells ? "CREATE TABLE local_shapes (shapeId INTEGER PRIMARY KEY,layoutId INTEGER NOT NULL,cellId "
                            "INTEGER NOT NULL,klayoutShapeRef TEXT NOT NULL);"
                            "CREATE TABLE cells (cellId INTEGER PRIMARY KEY,layoutId INTEGER NOT NULL,cellName "
                            "TEXT NOT NULL);"
                            "CREATE INDEX idx_local_shapes_layout_cell ON local_shapes(layoutId, cellId);"
                            "CREATE INDEX idx_GDSShapeSources_sourceCell ON GDSShapeSources(sourceCellName);"
                          : "CREATE TABLE local_shapes (shapeId INTEGER PRIMARY KEY,layoutId INTEGER NOT NULL);") +
            "CREATE TABLE shape_attrs (shapeId INTEGER PRIMARY KEY,dose REAL NOT NULL DEFAULT 0);"
            "CREATE TABLE source_map (shapeId INTEGER NOT NULL,sourceCellName TEXT NOT NULL,"
            "sourceInstancePath TEXT NOT NULL" + pathCollation +
            ",sourceLayer INTEGER NOT NULL,sourceDatatype INTEGER NOT NULL,sourceShapeOrdinal INTEGER NOT NULL);"
            "CREATE INDEX idx_source_map_shape ON source_map(shapeId);"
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

// With sidecarCells (writeSchema's), each local shape lies in the cell its
// map rows name, as the sidecar's invariant has it, and carries the
// reference of the ordinal they name, or an edit's reference where they
// name several.
void insertRows(tvtest::SqliteTestConnection& db, const std::vector<GdsRow>& gds, const std::vector<MapRow>& map,
                const std::map<std::int64_t, std::int64_t>& layoutOfShape, bool sidecarCells = false) {
    db.exec("BEGIN");
    for (const GdsRow& g : gds) {
        db.exec("INSERT INTO GDSShapeSources (layoutId,tableName,rowId,topCellName,sourceCellName,sourceLayer,"
                "sourceDataType,instancePath,sourceShapeOrdinal) VALUES (" +
                std::to_string(g.layoutId) + "," + quoted(g.table) + "," + std::to_string(g.rowId) + ",'TOP'," +
                quoted(g.cell) + "," + std::to_string(g.layer) + ",0," + (g.path ? quoted(g.path) : "NULL") + "," +
                std::to_string(g.ordinal) + ")");
        db.exec("INSERT OR IGNORE INTO \"" + g.table + "\" VALUES (" + std::to_string(g.rowId) + ")");
    }
    std::map<std::int64_t, std::pair<std::string, std::set<std::int64_t>>> cellOfShape;  // cell, ordinals
    for (const MapRow& s : map) {
        db.exec("INSERT INTO source_map VALUES (" + std::to_string(s.shapeId) + "," + quoted(s.cell) + "," +
                quoted(s.path) + "," + std::to_string(s.layer) + ",0," + std::to_string(s.ordinal) + ")");
        auto [it, fresh] = cellOfShape.try_emplace(s.shapeId, s.cell, std::set<std::int64_t>{});
        if (sidecarCells && !fresh && it->second.first != s.cell) {
            throw std::logic_error("a shape's map rows name two cells");
        }
        it->second.second.insert(s.ordinal);
    }
    std::map<std::string, std::int64_t> cellIds;
    for (const auto& [shape, layout] : layoutOfShape) {
        if (!sidecarCells) {
            db.exec("INSERT INTO local_shapes VALUES (" + std::to_string(shape) + "," + std::to_string(layout) + ")");
        } else {
            const auto& [cell, ordinals] = cellOfShape.try_emplace(shape, "A", std::set<std::int64_t>{0}).first->second;
            if (!cellIds.contains(cell)) {
                cellIds[cell] = static_cast<std::int64_t>(cellIds.size()) + 1;
                db.exec("INSERT INTO cells VALUES (" + std::to_string(cellIds[cell]) + ",1," + quoted(cell) + ")");
            }
            const std::string ref = ordinals.size() == 1
                                        ? cell + ":polygon:" + std::to_string(*ordinals.begin())
                                        : "sidecar-edit:" + cell + ":Polygon:" + std::to_string(shape);
            db.exec("INSERT INTO local_shapes VALUES (" + std::to_string(shape) + "," + std::to_string(layout) + "," +
                    std::to_string(cellIds[cell]) + "," + quoted(ref) + ")");
        }
        db.exec("INSERT INTO shape_attrs (shapeId) VALUES (" + std::to_string(shape) + ")");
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
        for (const bool sidecarCells : {false, true}) {
            const std::string name = std::string(c.name) + (sidecarCells ? ", with the sidecar's cells" : "");
            tvtest::TempDir dir;
            const fs::path path = dir.path() / "mirror.db";
            {
                tvtest::SqliteTestConnection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                                tvtest::SqliteTestConnection::Spatialite::Skip);
                writeSchema(db, "", sidecarCells);
                insertRows(db, c.gds, c.map, c.layouts, sidecarCells);
                EXPECT_EQ(joinAnswer(db.get(), {"t", 1}), c.rowOne) << name;
            }
            expectTheJoinsAnswers(path, {"t", "u"}, name, true, sidecarCells);
        }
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
    std::set<std::string> answersByCell;
    // Seeds past 24 write the sidecar's cells: each shape's map rows name
    // one cell, where its local shape lies, and one ordinal or (an edit's
    // shape) several; the one-row mirror then searches by cell.
    for (unsigned seed = 1; seed <= 48; ++seed) {
        const bool plain = seed % 6 != 0;
        const bool sidecarCells = seed > 24;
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
        std::map<std::int64_t, std::pair<std::string, std::int64_t>> shapeCell;  // ordinal -1: several
        for (std::int64_t shape = 1; shape <= 16; ++shape) {
            shapeCell[shape] = {cells[pick(cells.size())], pick(3) == 0 ? -1 : static_cast<std::int64_t>(pick(2))};
        }
        for (int i = 0; i < 40; ++i) {
            const char* path = paths[1 + pick(paths.size() - 1)];
            const std::int64_t shape = 1 + static_cast<std::int64_t>(pick(16));
            std::string cell = cells[pick(cells.size())];
            auto ordinal = static_cast<std::int64_t>(pick(2));
            if (sidecarCells) {
                cell = shapeCell[shape].first;
                if (shapeCell[shape].second >= 0) ordinal = shapeCell[shape].second;
            }
            map.push_back({.shapeId = shape, .path = path, .cell = cell, .ordinal = ordinal});
        }
        for (std::int64_t shape = 1; shape <= 16; ++shape) {
            if (pick(8) != 0) layouts[shape] = 1 + static_cast<std::int64_t>(pick(5) == 0);
        }
        tvtest::TempDir dir;
        const fs::path path = dir.path() / "mirror.db";
        {
            tvtest::SqliteTestConnection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                            tvtest::SqliteTestConnection::Spatialite::Skip);
            writeSchema(db, plain ? "" : " COLLATE NOCASE", sidecarCells);
            insertRows(db, gds, map, layouts, sidecarCells);
        }
        const std::set<std::string> seen = expectTheJoinsAnswers(path, {"t", "u"}, "seed " + std::to_string(seed),
                                                                 plain, sidecarCells && plain);
        (sidecarCells && plain ? answersByCell : answers).insert(seen.begin(), seen.end());
    }
    EXPECT_EQ(answers, (std::set<std::string>{"shape", kMissing, kSeveral, kShared})) << "every answer occurs";
    EXPECT_EQ(answersByCell, (std::set<std::string>{"shape", kMissing, kSeveral, kShared}))
        << "every answer occurs where the search goes by cell";
}

// The check before a batch answers a table refused at one of its first rows
// without reading the whole sidecar, and reads it for a table whose first
// rows all pass: the refusal is the join's either way, wherever in the table
// its first refused row lies (unmapped or shared, before, at and past the
// rows looked at one by one).
TEST(SidecarDoseIndexTest, ACheckReadsTheSidecarOnlyWhereATablesFirstRowsPass) {
    struct Case {
        std::int64_t refusedRow;  // 0: every row passes
        bool shared;              // the row meets the shape of the row before it: both are refused
        bool sidecarRead;
    };
    for (const Case& c : {Case{1, false, false}, Case{2, true, false}, Case{64, false, false},
                          Case{65, false, true}, Case{66, true, true}, Case{140, false, true}, Case{0, false, true}}) {
        for (const bool sidecarCells : {false, true}) {
            const std::string name = "row " + std::to_string(c.refusedRow) + (c.shared ? " shared" : "") +
                                     (sidecarCells ? ", with the sidecar's cells" : "");
            std::vector<GdsRow> gds;
            std::vector<MapRow> map;
            std::map<std::int64_t, std::int64_t> layouts;
            for (std::int64_t row = 1; row <= 150; ++row) {
                const bool refused = row == c.refusedRow;
                const std::int64_t ordinal = refused && c.shared ? row - 1 : row;
                gds.push_back({.rowId = row, .path = "P", .ordinal = ordinal});
                if (refused) continue;  // unmapped, or meeting the shape the row before maps
                map.push_back({.shapeId = row, .path = "P", .ordinal = ordinal});
                layouts[row] = 1;
            }
            tvtest::TempDir dir;
            const fs::path path = dir.path() / "mirror.db";
            {
                tvtest::SqliteTestConnection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                                tvtest::SqliteTestConnection::Spatialite::Skip);
                writeSchema(db, "", sidecarCells);
                insertRows(db, gds, map, layouts, sidecarCells);
            }
            const FallbackSnapshot before = fallbackSnapshot();
            const std::set<std::string> answers = expectTheJoinsAnswers(path, {"t", "u"}, name, true, sidecarCells);
            const std::size_t kind = static_cast<std::size_t>(Fallback::DoseCheckSidecarRead);
            EXPECT_EQ(fallbackSnapshot()[kind] - before[kind], c.sidecarRead ? 1U : 0U) << name;
            if (c.refusedRow != 0) {
                EXPECT_TRUE(answers.contains(c.shared ? kShared : kMissing)) << name;
            }
        }
    }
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

namespace {

// A layout whose published rows are of every kind a dose save meets: TOP's
// own shape and a cell placed once (turned and mirrored), both written; a
// dot placed by an array, by a magnified reference and inside a cell placed
// twice (turned, and through a mirrored array), and that cell's own shape,
// all refused as shared. OTHER, a second top cell, places the dot once and
// has a shape of its own.
std::string hierarchicalLayout() {
    const std::vector<tvtest::GdsPoint> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    tvtest::GdsTestWriter writer;
    writer.beginStructure("DOT").boundary(1, 0, square).endStructure();
    writer.beginStructure("ONCE").boundary(2, 0, square).boundary(3, 0, {{0, 0}, {30, 0}, {0, 30}}).endStructure();
    writer.beginStructure("MID").boundary(3, 0, square).aref("DOT", 2, 2, {0, 0}, {40, 0}, {0, 40});
    writer.endStructure();
    writer.beginStructure("TOP").boundary(4, 0, {{500, 500}, {520, 500}, {520, 520}, {500, 520}});
    writer.aref("DOT", 3, 2, {0, 0}, {60, 0}, {0, 40});
    writer.sref("DOT", {900, 900}, {.magnification = 2.0});
    writer.sref("ONCE", {300, 300}, {.reflect = true, .angleDegrees = 90});
    writer.sref("MID", {1000, 0}, {.angleDegrees = 90});
    writer.aref("MID", 2, 1, {0, 2000}, {1000, 2000}, {0, 2400}, {.reflect = true});
    writer.endStructure();
    writer.beginStructure("OTHER").sref("DOT", {0, 0}).boundary(5, 0, square).endStructure();
    return writer.finish();
}

// Every table but SpatiaLite's record of when a table last changed, which
// a trigger stamps with the time of each write.
std::string contentOf(const fs::path& database) {
    tvtest::SqliteTestConnection db(database, SQLITE_OPEN_READONLY, tvtest::SqliteTestConnection::Spatialite::Skip);
    std::string dump = tvtest::dumpTables(db.get());
    const std::size_t stamps = dump.find("[geometry_columns_time]\n");
    if (stamps != std::string::npos) dump.erase(stamps, dump.find("\n[", stamps + 1) - stamps);
    return dump;
}

// What the save wrote before it searched by cell, with the join's statements
// as it ran them: the row's dose, its sidecar shape's dose and the table's
// generation when the join gives the row a shape of its own; nothing, and
// the join's refusal, otherwise.
std::string saveAsTheJoinDid(const fs::path& database, const ShapeRowKey& key, double dose) {
    tvtest::SqliteTestConnection db(database);
    const std::string answer = joinAnswer(db.get(), key);
    if (!answer.starts_with("shape ")) return answer;
    const std::string shapeId = answer.substr(6);
    sqlite3_stmt* update = nullptr;
    db.exec("BEGIN");
    for (const std::string& sql : {"UPDATE \"" + key.tableName + "\" SET dose=?1 WHERE id=" + std::to_string(key.rowId),
                                   "UPDATE shape_attrs SET dose=?1 WHERE shapeId=" + shapeId}) {
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &update, nullptr), SQLITE_OK) << sql;
        sqlite3_bind_double(update, 1, dose);
        EXPECT_EQ(sqlite3_step(update), SQLITE_DONE) << sql;
        EXPECT_EQ(sqlite3_changes(db.get()), 1) << sql;
        sqlite3_finalize(update);
    }
    db.exec("UPDATE tv_graph_tables SET generation=generation+1 WHERE tableName='" + key.tableName + "';COMMIT");
    return std::string();
}

// The statements run on connections to one file while it lives, with their
// bound values (sqlite3_expanded_sql), gathered through SQLite's automatic
// extensions so that the code under test needs no hook. One at a time.
class StatementLog {
public:
    explicit StatementLog(const fs::path& file) {
        const std::lock_guard<std::mutex> lock(mutex());
        // Registered for each log: SpatiaLite's clean-up resets SQLite's
        // automatic extensions.
        sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&onOpen));
        watched() = fs::weakly_canonical(file);
        statements().clear();
    }
    ~StatementLog() {
        const std::lock_guard<std::mutex> lock(mutex());
        watched().clear();
    }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    std::vector<std::string> taken() const {
        const std::lock_guard<std::mutex> lock(mutex());
        return statements();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static fs::path& watched() {
        static fs::path p;
        return p;
    }
    static std::vector<std::string>& statements() {
        static std::vector<std::string> s;
        return s;
    }
    static int onTrace(unsigned, void*, void* statement, void* text) {
        // A trigger's program starts: its text is a comment, not a statement.
        if (std::string_view(static_cast<const char*>(text)).starts_with("--")) return 0;
        char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (expanded != nullptr) {
            const std::lock_guard<std::mutex> lock(mutex());
            statements().emplace_back(expanded);
        }
        sqlite3_free(expanded);
        return 0;
    }
    static int onOpen(sqlite3* db, char**, const void*) {
        const char* name = sqlite3_db_filename(db, "main");
        if (name == nullptr || *name == '\0') return SQLITE_OK;
        const std::lock_guard<std::mutex> lock(mutex());
        std::error_code ec;
        if (!watched().empty() && fs::weakly_canonical(name, ec) == watched()) {
            sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &onTrace, nullptr);
        }
        return SQLITE_OK;
    }
};

// The tables a save must never read whole: the sidecar's, the GDS sources'
// and the shape tables (millions of rows in a large layout), by name or by
// the aliases the mirror's statements give them.
bool scansALargeTable(const std::string& detail, const std::set<std::string>& shapeTables) {
    if (!detail.starts_with("SCAN ")) return false;
    std::string name = detail.substr(5, detail.find(' ', 5) - 5);
    static const std::set<std::string> large{"GDSShapeSources", "source_map", "local_shapes", "shape_attrs",
                                             "g", "s", "l"};
    return large.contains(name) || shapeTables.contains(name);
}

}  // namespace

// One dose saved on every row of a published hierarchical layout (arrays,
// turned, mirrored and magnified placements, a cell placed several times,
// each of two top cells published), each on a fresh copy: the file holds
// afterwards exactly what the join's statements wrote on another copy, and
// the save answers with the join's refusal where it refuses. No statement of
// the save reads a whole large table: each is planned through indexes.
TEST(SidecarDoseIndexTest, PublishedSavesWriteWhatTheJoinWrites) {
    std::set<std::string> answers;
    for (const std::string root : {"TOP", "OTHER"}) {
        tvtest::DataRoot data;
        const fs::path file = data.path() / "chip.gds";
        tvtest::writeGdsFile(file, hierarchicalLayout());
        const tvtest::PublishedGds published = tvtest::publishGds(file, root);
        ASSERT_TRUE(published.published()) << root << ": " << published.state.resultText;
        std::vector<GraphCatalogEntry> catalog;
        QString error;
        ASSERT_TRUE(readGraphCatalogFromFile(QString::fromStdString(published.database.string()), catalog, error))
            << error.toStdString();
        std::set<std::string> shapeTables;
        std::vector<ShapeRowKey> keys;
        {
            tvtest::SqliteTestConnection db(published.database, SQLITE_OPEN_READONLY,
                                            tvtest::SqliteTestConnection::Spatialite::Skip);
            for (const GraphCatalogEntry& entry : catalog) {
                shapeTables.insert(entry.tableName);
                for (const std::string& id :
                     tvtest::rowsAsText(db.get(), "SELECT id FROM \"" + entry.tableName + "\" ORDER BY id")) {
                    keys.push_back({entry.tableName, std::stoll(id)});
                }
            }
        }
        ASSERT_GE(keys.size(), root == "TOP" ? 20U : 2U) << root;
        const fs::path saved = data.path() / "saved.db";
        const fs::path joined = data.path() / "joined.db";
        for (const ShapeRowKey& key : keys) {
            const std::string label = root + " " + key.tableName + " " + std::to_string(key.rowId);
            fs::copy_file(published.database, saved, fs::copy_options::overwrite_existing);
            fs::copy_file(published.database, joined, fs::copy_options::overwrite_existing);
            ShapePropertyEdit edit;
            {
                tvtest::SqliteTestConnection db(saved);
                edit.baseline = readShapeProperties(db.get(), key, false);
            }
            edit.edited = edit.baseline;
            edit.dose = edit.baseline.dose + 3;
            const std::string refusal = saveAsTheJoinDid(joined, key, edit.dose);
            const FallbackSnapshot before = fallbackSnapshot();
            std::vector<std::string> statements;
            QString saveError;
            bool wrote = false;
            {
                const StatementLog log(saved);
                wrote = saveShapeProperties(QString::fromStdString(saved.string()), {edit}, {}, saveError);
                statements = log.taken();
            }
            EXPECT_EQ(fallbackSummary(before), "none") << label;
            EXPECT_EQ(wrote, refusal.empty()) << label;
            EXPECT_EQ(saveError.toStdString(), refusal) << label;
            EXPECT_EQ(contentOf(saved), contentOf(joined)) << label;
            answers.insert(refusal.empty() ? "saved" : refusal);

            tvtest::SqliteTestConnection db(saved, SQLITE_OPEN_READONLY);
            bool mirrored = false;
            for (const std::string& sql : statements) {
                mirrored = mirrored || sql.find("source_map") != std::string::npos;
                for (const std::string& line : tvtest::rowsAsText(db.get(), "EXPLAIN QUERY PLAN " + sql)) {
                    // id|parent|notused|detail|
                    std::string detail = line;
                    for (int bar = 0; bar < 3; ++bar) detail.erase(0, detail.find('|') + 1);
                    detail.pop_back();
                    EXPECT_FALSE(scansALargeTable(detail, shapeTables)) << label << ": " << detail << " in " << sql;
                }
            }
            EXPECT_TRUE(mirrored) << label << ": the mirror's statements were seen";
        }
    }
    EXPECT_EQ(answers, (std::set<std::string>{"saved", kShared})) << "rows written and rows refused";
}
