#pragma once

// A workspace database "chip" in the test's own data root with one standard
// source layer chip_L1, loaded into its shared in-memory copy, and a progress
// recorder. The layer holds rectangles across sub-field edges, a 45-degree
// triangle and a point inside a 4 x 4 grid of 1000 pm sub fields.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Converter/TarveloConverter.h"
#include "TestSupport.h"
#include "db/SqliteConnectionLease.h"
#include "db/TarveloShapes.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/DataPaths.h"

namespace convertertest {

struct Recorder : ProgressCallback {
    std::vector<std::pair<std::uint32_t, double>> steps;
    std::vector<std::uint32_t> stages;
    std::vector<std::string> messages;
    std::function<void()> onMessage;
    void progress(std::uint32_t step, double value) override { steps.emplace_back(step, value); }
    void stage(std::uint32_t code) override { stages.push_back(code); }
    void message(const std::string& text) override {
        messages.push_back(text);
        if (onMessage) onMessage();
    }
};

// Runs every statement of sql; the first column of the first row is the answer.
inline std::string runSql(sqlite3* db, const std::string& sql) {
    std::string text;
    const char* next = sql.c_str();
    while (next != nullptr && *next != '\0') {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, next, -1, &statement, &tail) != SQLITE_OK) {
            ADD_FAILURE() << next << ": " << sqlite3_errmsg(db);
            return text;
        }
        int code = SQLITE_ROW;
        while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
            if (text.empty() && sqlite3_column_text(statement, 0) != nullptr) {
                text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            }
        }
        if (statement != nullptr && code != SQLITE_DONE) ADD_FAILURE() << next << ": " << sqlite3_errmsg(db);
        sqlite3_finalize(statement);
        next = tail;
    }
    return text;
}

constexpr const char* kLayerRows =
    "INSERT INTO chip_L1(type,dose,geometry) VALUES"
    "('Polygon',1.0,GeomFromText('POLYGON((200 300,2700 300,2700 1900,200 1900,200 300))',3857)),"
    "('Polygon',2.0,GeomFromText('POLYGON((1500 2200,3100 2200,1500 3800,1500 2200))',3857)),"
    "('Polygon',1.0,GeomFromText('POLYGON((3500 100,4600 100,4600 900,3500 900,3500 100))',3857)),"
    "('Point',1.0,GeomFromText('POINT(300 3300)',3857));";

class ConverterTest : public ::testing::Test {
public:
    void SetUp() override {
        path = dataFilePath("db", "chip.db");
        tvtest::copySpatialiteTemplate(path);
        source = std::make_unique<TarveloShapes>("chip", "chip_L1", path);
        ASSERT_NE(source->store, nullptr);
        runSql(working(), kLayerRows);
        ASSERT_EQ(source->save(), 0);
    }

    sqlite3* working() const { return source->store->connection; }

    static CutParameters parameters(bool reverse = false) {
        CutParameters p;
        p.MainFieldWidth = 4000;
        p.MainFieldHeight = 4000;
        p.SubFieldWidth = 1000;
        p.SubFieldHeight = 1000;
        p.layer = 1;
        p.m_bReverseTone = reverse;
        return p;
    }

    // A converter set up the way the cut job sets it up.
    std::unique_ptr<TarveloConverter> converter(const CutParameters& p, const CutSourceScope* scope = nullptr) {
        auto made = std::make_unique<TarveloConverter>();
        made->setProgressCallback(&recorder);
        made->setParameters(p);
        made->setExportGrid(0, 0, 0, 0);
        if (scope != nullptr) made->setSourceScope(*scope);
        return made;
    }

    // The copy is then looked at as its next holder finds it: a cancelled
    // cut answers before its tables are dropped, under its lease, from it.
    int cut(TarveloConverter& c, const std::string& name, SharedCancelFlag flag = nullptr) {
        if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
        const auto result = c.convertWithCancelFlag(source.get(), name, flag);
        const SqliteConnectionLease next(working());
        return result != nullptr ? static_cast<int>(result->error) : -1;
    }

    std::string resultPath(const std::string& name) const { return cutResultDatabasePath("chip", name); }

    // Whether another connection can take the file's write lock now.
    bool fileWritable() const {
        sqlite3* other = nullptr;
        sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
        const bool began = sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (began) sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        return began;
    }

    tvtest::DataRoot root;
    std::string path;
    std::unique_ptr<TarveloShapes> source;
    Recorder recorder;
};

}  // namespace convertertest
