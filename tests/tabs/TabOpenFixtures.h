#pragma once

// Inputs of the open tests beside the tab: a cut result written by the real
// writer, a document of squares with geometry and bindings, and a stand-in of
// the database manager panel that opens a tab and records its four signals.

#include <gtest/gtest.h>

#include <QObject>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SquaresDocument.h"
#include "cutting/StandardCutResultWriter.h"
#include "db/ProgressCallback.h"
#include "display_model/DisplayDocument.h"
#include "geoformat/PolygonWkb.h"
#include "tabs/ShapeDialogOpenCoordinator.h"
#include "tabs/ShapeDrawDialog.h"
#include "workspace/DBIndexEntry.h"

namespace tabtest {

// `rows` squares of 400 nm written by the cut-result writer as the table
// "chip_Layer_1_cut" of <dir>/chip_cut_result.db, dose 1.5. With an export
// grid (generation 3) square i lies in sub field i of one main field of
// `rows` sub fields of 1000 pm, so the exposure export takes the file.
inline std::filesystem::path writeCutResult(const std::filesystem::path& dir, int rows, bool exportGrid = false) {
    StandardCutResultRequest write;
    if (exportGrid) {
        write.coordinateUnitPm = 1000;
        write.generation = 3;
        write.hasExportGrid = true;
        CutExportGrid& g = write.exportGrid;
        g.chipSizeX = rows * 1000;
        g.chipSizeY = 1000;
        g.mainRow = 1;
        g.mainCol = 1;
        g.mainStartX = 0;
        g.mainStartY = 0;
        g.mainSizeX = rows * 1000;
        g.mainSizeY = 1000;
        g.subSizeX = 1000;
        g.subSizeY = 1000;
        g.numSubX = rows;
        g.numSubY = 1;
        g.mainBitNum = 20;
        g.subBitNum = 16;
    }
    write.targetPath = (dir / "chip_cut_result.db").string();
    write.sourceDatabasePath = (dir / "chip.db").string();
    write.tableName = "chip_Layer_1_cut";
    write.cellName = "TOP";
    write.layer = 1;
    for (int i = 0; i < rows; ++i) {
        const std::string x0 = std::to_string(i * 1000);
        const std::string x1 = std::to_string(i * 1000 + 400);
        std::vector<std::uint8_t> wkb;
        EXPECT_TRUE(encodePolygonWkb("POLYGON((" + x0 + " 0, " + x1 + " 0, " + x1 + " 400, " + x0 + " 400, " + x0 + " 0))",
                                     wkb));
        StandardCutResultShapeRecord record;
        record.id = i + 1;
        record.geometry.assign(wkb.begin(), wkb.end());
        record.dose = 1.5;
        if (exportGrid) {
            record.type = "Polygon";
            record.xNum = i;
            record.yNum = 0;
        }
        write.records.push_back(record);
    }
    const StandardCutResultWriteResult written = StandardCutResultWriter::write(write);
    EXPECT_EQ(written.code, 0) << written.message;
    return write.targetPath;
}

// squaresDocumentOf, failing the calling test when a shape is refused.
inline DisplayDocument squaresDocument(const std::string& top, const std::vector<std::uint64_t>& ids,
                                       double dose = 1.0) {
    bool ok = false;
    DisplayDocument document = squaresDocumentOf(top, ids, dose, &ok);
    EXPECT_TRUE(ok) << "a shape or geometry was refused";
    return document;
}

// A descriptor of a tab's source (layer 1, 1000 pm per unit).
inline DBIndexEntry descriptor(const std::string& kind, const std::string& path, const std::string& database = "",
                               const std::string& table = "", const std::string& cell = "TOP") {
    DBIndexEntry e;
    e.sourceKind = kind;
    e.sourcePath = path;
    e.Name = database;
    e.sourceCellName = cell;
    e.tableName = table;
    e.layer = 1;
    e.coordinateUnitPm = 1000;
    return e;
}

// The percents a tab's reporter receives.
struct RecordingProgress : ProgressCallbackPercents {
    std::vector<double> percents;
    void percent(double value) override { percents.push_back(value); }
    void stage(int) override {}
    bool isCancelled() override { return false; }
    void detail(const std::string&) override {}
};

// What the panel does with a tab: opens it and listens to the four open
// signals, in the order they came.
struct PanelStandIn {
    struct Progress {
        QString text;
        int percent = 0;
        bool determinate = false;
        int stage = -1;  // the tab's accumulator when the signal came
    };
    std::vector<std::string> order;  // "changed", "ready", "failed", "frame"
    std::vector<Progress> progress;
    std::vector<QString> failures;
    RecordingProgress reporter;

    explicit PanelStandIn(ShapeDrawDialog& tab) {
        QObject::connect(&tab, &ShapeDrawDialog::displayDocumentChanged, [this] { order.push_back("changed"); });
        QObject::connect(&tab, &ShapeDrawDialog::persistentOpenReady, [this] { order.push_back("ready"); });
        QObject::connect(&tab, &ShapeDrawDialog::firstFrameReady, [this] { order.push_back("frame"); });
        QObject::connect(&tab, &ShapeDrawDialog::persistentOpenFailed, [this](const QString& reason) {
            order.push_back("failed");
            failures.push_back(reason);
        });
        QObject::connect(&tab, &ShapeDrawDialog::persistentOpenProgress,
                         [this, &tab](const QString& text, int percent, bool determinate) {
                             const auto& accepted = tab.openProgressAccumulator();
                             progress.push_back({text, percent, determinate, accepted ? accepted->stage : -1});
                         });
    }
    int count(const std::string& what) const {
        return static_cast<int>(std::count(order.begin(), order.end(), what));
    }
    bool finished() const { return count("ready") > 0 || count("failed") > 0; }
    std::string lastFailure() const { return failures.empty() ? std::string() : failures.back().toStdString(); }

    // Stages never go back, and within one determinate stage neither does the
    // percent.
    void expectProgressNeverGoesBack() const {
        int lastStage = -1;
        int lastPercent = -1;
        bool lastDeterminate = false;
        for (const Progress& p : progress) {
            const int stage = p.stage;
            ASSERT_GE(stage, 0) << p.text.toStdString();
            EXPECT_GE(stage, lastStage) << p.text.toStdString();
            if (stage == lastStage && lastDeterminate) {
                EXPECT_TRUE(p.determinate) << p.text.toStdString();
                EXPECT_GE(p.percent, lastPercent) << p.text.toStdString();
            }
            lastStage = stage;
            lastPercent = p.percent;
            lastDeterminate = p.determinate;
        }
    }
};

}  // namespace tabtest
