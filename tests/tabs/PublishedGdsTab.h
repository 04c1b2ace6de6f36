#pragma once

// A persistent tab opened the way the database manager opens a published GDS
// file: the import publishes the file into the workspace of the test's data
// root, the tab names that database and opens it through its own pipeline
// (coordinator, sidecar projection, GDS load, identity proof, first frame).
//
// The default file: TOP holds three squares on layer 2 (one occurrence each)
// and a 3 x 2 array of LEAF, whose square on layer 1 is one display shape
// with six occurrences.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GdsTestWriter.h"
#include "TabsTestSupport.h"
#include "publish/PublishedGds.h"
#include "tabs/ShapeDrawDialog.h"

namespace tabtest {

inline std::string arrayGdsBytes() {
    return tvtest::GdsTestWriter()
        .beginStructure("LEAF")
        .boundary(1, 0, {{0, 0}, {10, 0}, {10, 10}, {0, 10}})
        .endStructure()
        .beginStructure("TOP")
        .boundary(2, 0, {{200, 200}, {220, 200}, {220, 220}, {200, 220}})
        .boundary(2, 0, {{300, 200}, {320, 200}, {320, 220}, {300, 220}})
        .boundary(2, 0, {{400, 200}, {420, 200}, {420, 220}, {400, 220}})
        .aref("LEAF", 3, 2, {0, 0}, {150, 0}, {0, 80})
        .endStructure()
        .finish();
}

// TOP's three squares alone: every shape has one occurrence.
inline std::string flatGdsBytes() {
    return tvtest::GdsTestWriter()
        .beginStructure("TOP")
        .boundary(2, 0, {{200, 200}, {220, 200}, {220, 220}, {200, 220}})
        .boundary(2, 0, {{300, 200}, {320, 200}, {320, 220}, {300, 220}})
        .boundary(2, 0, {{400, 200}, {420, 200}, {420, 220}, {400, 220}})
        .endStructure()
        .finish();
}

class PublishedGdsTab {
public:
    explicit PublishedGdsTab(const std::string& bytes = arrayGdsBytes()) {
        app();
        file_ = root_.path() / "chip.gds";
        tvtest::writeGdsFile(file_, bytes);
        published_ = tvtest::publishGds(file_, "TOP");
    }

    bool published() const { return published_.published(); }
    const tvtest::PublishedGds& publication() const { return published_; }
    const std::filesystem::path& gdsFile() const { return file_; }
    const std::filesystem::path& root() const { return root_.path(); }
    QString databaseName() const { return QString::fromStdString(published_.name); }

    DBIndexEntry entry() const {
        DBIndexEntry e;
        e.sourceKind = "gds";
        e.sourcePath = file_.string();
        e.Name = published_.name;
        e.sourceCellName = "TOP";
        return e;
    }

    // A shown tab whose open reached persistentOpenReady; null (and a test
    // failure) otherwise.
    std::unique_ptr<ShapeDrawDialog> open() const {
        auto tab = std::make_unique<ShapeDrawDialog>(entry(), nullptr, databaseName(), "TOP", 0, nullptr);
        tab->resize(400, 300);
        tab->show();
        if (!reopen(*tab)) return nullptr;
        return tab;
    }

    static bool reopen(ShapeDrawDialog& tab) {
        QSignalSpy ready(&tab, &ShapeDrawDialog::persistentOpenReady);
        QSignalSpy failed(&tab, &ShapeDrawDialog::persistentOpenFailed);
        tab.startPersistentOpen(nullptr);
        const bool answered = spinUntil([&] { return !ready.isEmpty() || !failed.isEmpty(); });
        EXPECT_TRUE(answered);
        EXPECT_TRUE(failed.isEmpty()) << (failed.isEmpty() ? std::string() : failed.last().at(0).toString().toStdString());
        return answered && failed.isEmpty();
    }

    // The display ids of TOP's three squares (ascending x) and of the leaf.
    static std::vector<std::uint64_t> topSquares(const ShapeDrawDialog& tab) {
        std::vector<std::pair<std::int64_t, std::uint64_t>> byX;
        for (const auto& [id, shape] : tab.displayDocument().shapeMap()) {
            if (shape.cellName == "TOP") byX.emplace_back(shape.minX, id);
        }
        std::sort(byX.begin(), byX.end());
        std::vector<std::uint64_t> ids;
        for (const auto& entry : byX) ids.push_back(entry.second);
        return ids;
    }
    static std::uint64_t leaf(const ShapeDrawDialog& tab) {
        for (const auto& [id, shape] : tab.displayDocument().shapeMap()) {
            if (shape.cellName == "LEAF") return id;
        }
        return 0;
    }

private:
    tvtest::DataRoot root_;
    std::filesystem::path file_;
    tvtest::PublishedGds published_;
};

}  // namespace tabtest
