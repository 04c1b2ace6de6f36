#pragma once

// A workspace database "chip" in the test's own data root with three standard
// source layers chip_Layer_1..3 (rectangles across the edges of a 4 x 4 grid
// of 1000 pm sub fields), cut tasks over it, and a progress sink that records
// what the runner reports from any thread.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../Converter/ConverterFixture.h"
#include "Converter/TarveloConverter.h"
#include "TestSupport.h"
#include "db/ProgressCallback.h"
#include "db/TarveloShapes.h"
#include "db/TvDBMemory.h"
#include "spatialite/SpatialiteFixture.h"
#include "utils/DataPaths.h"
#include "workflow/CutTask.h"

namespace cutjobtest {

class RecordingSink : public ProgressCallbackPercents {
public:
    void percent(double value) override {
        std::function<void(double)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            percents_.push_back(value);
            hook = onPercent;
        }
        if (hook) hook(value);
    }
    void stage(int code) override {
        std::function<void(int)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stages_.push_back(code);
            hook = onStage;
        }
        if (hook) hook(code);
    }
    bool isCancelled() override { return false; }
    void detail(const std::string& text) override {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            details_.push_back(text);
            hook = onDetail;
        }
        if (hook) hook(text);
    }

    std::vector<double> percents() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return percents_;
    }
    std::vector<int> stages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stages_;
    }
    std::vector<std::string> details() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return details_;
    }
    bool sawDetail(const std::string& text) const {
        const auto all = details();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    // Set before the run starts; called outside the sink's lock.
    std::function<void(double)> onPercent;
    std::function<void(const std::string&)> onDetail;
    std::function<void(int)> onStage;

private:
    mutable std::mutex mutex_;
    std::vector<double> percents_;
    std::vector<int> stages_;
    std::vector<std::string> details_;
};

// Every statement of sql on db; the first column of the first row.
using convertertest::runSql;
inline std::string querySql(sqlite3* db, const std::string& sql) { return runSql(db, sql); }

inline std::string layerRows(const std::string& table, int layer) {
    const std::string shift = std::to_string(layer * 10);
    return "INSERT INTO " + table + "(type,dose,geometry) VALUES"
           "('Polygon',1.0,GeomFromText('POLYGON((2" + shift + " 300,2700 300,2700 1900,2" + shift +
           " 1900,2" + shift + " 300))',3857)),"
           "('Polygon',2.0,GeomFromText('POLYGON((1500 2200,3100 2200,1500 3800,1500 2200))',3857)),"
           "('Polygon',1.0,GeomFromText('POLYGON((3500 100,4600 100,4600 900,3500 900,3500 100))',3857));";
}

// Whether the shared in-memory copy of path is loaded now.
inline bool copyLoaded(const std::string& path) {
    TvDBMemoryRegistry& registry = TvDBMemory::registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.copies.count(path) > 0;
}

class CutJobTest : public ::testing::Test {
public:
    void SetUp() override {
        path = dataFilePath("db", "chip.db");
        tvtest::copySpatialiteTemplate(path);
        for (int layer = 1; layer <= 3; ++layer) addLayer(layer, layerRows(sourceTable(layer), layer));
    }

    static std::string sourceTable(int layer) { return "chip_Layer_" + std::to_string(layer); }

    // Creates the layer table through the workbench's own store and saves it.
    void addLayer(int layer, const std::string& rowsSql) {
        TarveloShapes table("chip", sourceTable(layer), path);
        ASSERT_NE(table.store, nullptr);
        querySql(table.store->connection, rowsSql);
        ASSERT_EQ(table.save(), 0);
    }

    // A task of layer over the whole 4000 x 4000 pm area, as the dialog
    // builds it for a single main field.
    CutTask task(int layer, const std::string& target, bool scoped = false) const {
        CutTask t;
        t.sourceTable = sourceTable(layer);
        t.targetTable = target;
        t.parameters.MainFieldWidth = 4000;
        t.parameters.MainFieldHeight = 4000;
        t.parameters.SubFieldWidth = 1000;
        t.parameters.SubFieldHeight = 1000;
        t.parameters.m_iSubFieldCountX = 4;
        t.parameters.m_iSubFieldCountY = 4;
        t.parameters.layer = layer;
        t.chipSizeX = 4000;
        t.chipSizeY = 4000;
        t.layerSetName = "chip";
        t.databaseName = "chip";
        if (scoped) {
            t.scopePresent = true;
            t.scope.databaseName = "chip";
            t.scope.importedGds = 0;
            t.scope.cellName = "TOP";
            t.databasePath = path;
        }
        return t;
    }

    std::string resultPath(const std::string& target) const { return cutResultDatabasePath("chip", target); }

    tvtest::DataRoot root;
    std::string path;
    RecordingSink sink;
};

}  // namespace cutjobtest
