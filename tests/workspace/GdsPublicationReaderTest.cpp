// The publication on a real reader of a generated file: the staging's own
// endings (a promotion preparer that throws, refuses to wait or raises the
// flag; a cancellation the reader polls; a second staging) as the
// publication reports them, the reader's progress callback afterwards, and
// the percentages a whole publication shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "GDS/GDSReader.h"
#include "GDS/GdsHierarchy.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GdsTestWriter.h"
#include "PublicationFiles.h"

namespace {

using namespace wstest;
namespace fs = std::filesystem;

// Raises the flag once the staging has reported some progress.
class CancellingProgress : public RecordingProgress {
public:
    explicit CancellingProgress(CancelFlag& flag) : flag_(flag) {}
    void percent(double value) override {
        RecordingProgress::percent(value);
        if (value > 0.0) flag_.raise();
    }

private:
    CancelFlag& flag_;
};

struct Import {
    explicit Import(const Workspace& ws, const std::string& stream = tvtest::generatedGdsStream(300))
        : file(ws.file("chip.gds")) {
        tvtest::writeGdsFile(file, stream);
        reader = GDSReader::create(file.wstring().c_str(), nullptr, {});
        const NativeLayoutResult native =
            reader->prepareNativeLayout("task-1", "coordinator-reader-1", 1, topCellNames(reader->library).front());
        EXPECT_EQ(native.code, 0) << native.message;
        prepared = reader->takePreparedNativeLayout();
    }
    fs::path file;
    std::unique_ptr<GDSReader> reader;
    std::unique_ptr<PreparedLayoutGeometry> prepared;
};

TEST(GdsPublicationReader, StagingEndingsReachTheStatus) {
    struct Case {
        const char* name;
        std::function<void(GDSReader&, CancelFlag&)> arrange;
        int stage;
        std::string text;
    };
    const Case cases[] = {
        {"a plain import", [](GDSReader&, CancelFlag&) {}, ImportStage::Completed, "gds publication complete"},
        {"a preparer that throws", [](GDSReader& r, CancelFlag&) {
             r.setPromotionPreparer([](auto, std::string&, std::string&) -> bool { throw std::runtime_error("the tab closed"); });
         }, ImportStage::Failed, "the tab closed"},
        {"a preparer that refuses", [](GDSReader& r, CancelFlag&) {
             r.setPromotionPreparer([](auto, std::string&, std::string& error) { error = "busy"; return false; });
         }, ImportStage::Failed, "busy"},
        {"a preparer that gives up waiting", [](GDSReader& r, CancelFlag&) {
             r.setPromotionPreparer([](auto, std::string&, std::string&) -> bool { throw GDSReader::PromotionPreparationCancelled{}; });
         }, ImportStage::Cancelled, "gds import cancelled during staging"},
        {"the flag raised by the preparer", [](GDSReader& r, CancelFlag& flag) {
             r.setPromotionPreparer([&flag](auto, std::string&, std::string&) { flag.raise(); return true; });
         }, ImportStage::Cancelled, "gds import cancelled during staging"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        Import import(ws);
        CancelFlag flag;
        RecordingProgress progress;
        c.arrange(*import.reader, flag);
        const ImportProgressState state =
            DBIndexStore::instance().publishGdsImport(import.file.wstring(), *import.reader, &progress, &flag);
        EXPECT_EQ(state.stage, c.stage);
        EXPECT_EQ(outcomeText(state), c.text);
        EXPECT_EQ(import.reader->progressCallback, &progress);
        EXPECT_FALSE(fs::exists(ws.dbFolder() / ".gds-staging"));
        EXPECT_EQ(fs::exists(ws.database("chip")), c.stage == ImportStage::Completed);
        EXPECT_EQ(state.bindings.empty(), c.stage != ImportStage::Completed);
    }
}

TEST(GdsPublicationReader, ACancellationThePollingReaderSeesAndASecondStaging) {
    Workspace ws;
    Import import(ws);
    CancelFlag flag;
    CancellingProgress progress(flag);
    const ImportProgressState cancelled =
        DBIndexStore::instance().publishGdsImport(import.file.wstring(), *import.reader, &progress, &flag);
    EXPECT_EQ(cancelled.detail, "gds import cancelled during staging");
    EXPECT_FALSE(fs::exists(ws.dbFolder() / ".gds-staging"));
    const ImportProgressState again =
        DBIndexStore::instance().publishGdsImport(import.file.wstring(), *import.reader, nullptr, nullptr);
    EXPECT_EQ(again.resultText, "GDS reader persistence may only run once");
    ASSERT_TRUE(import.reader->resetPersistence());
    EXPECT_EQ(DBIndexStore::instance().publishGdsImport(import.file.wstring(), *import.reader, nullptr, nullptr).detail,
              "gds publication complete");
    EXPECT_EQ(import.reader->progressCallback, nullptr);
}

// A top cell whose one placement holds nearly every shape, placed before
// the top's own few shapes: the walk meets the placement as one item of
// the top's forty-one.
std::string onePlacementHoldingTheShapes(int shapes) {
    tvtest::GdsTestWriter writer;
    writer.beginStructure("BIG");
    for (int i = 0; i < shapes; ++i) {
        const std::int32_t x = (i % 200) * 20;
        const std::int32_t y = (i / 200) * 20;
        writer.boundary(1, 0, {{x, y}, {x + 10, y}, {x + 10, y + 10}, {x, y + 10}});
    }
    writer.endStructure().beginStructure("TOP").sref("BIG", {0, 0});
    for (int i = 0; i < 40; ++i) writer.boundary(2, 0, {{i * 20, -40}, {i * 20 + 10, -40}, {i * 20 + 10, -30}, {i * 20, -30}});
    return writer.endStructure().finish();
}

// The percentages a whole publication shows rise only, end at 100, move
// through the walk at the pace of the shapes written (each tenth of the
// walk's range holds its part of the walk's reports, the placement's rows
// included) and keep moving through the steps after it: the graph tables,
// the staged rows' checks and the validation of the staged file.
TEST(GdsPublicationReader, TheProgressMovesWithTheWorkThroughEveryStep) {
    Workspace ws;
    Import import(ws, onePlacementHoldingTheShapes(20000));
    RecordingProgress progress;
    const ImportProgressState state =
        DBIndexStore::instance().publishGdsImport(import.file.wstring(), *import.reader, &progress, nullptr);
    ASSERT_EQ(state.stage, ImportStage::Completed) << outcomeText(state);
    const std::vector<double>& shown = progress.percents;
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_EQ(shown.back(), 100.0);

    const double walkEnd = GDSReader::kWalkEndPercent * kGdsStagingEndPercent / 100.0;
    std::array<int, 10> tenths{};
    int walk = 0;
    for (const double p : shown) {
        if (p <= 0.0 || p >= walkEnd) continue;
        ++tenths[std::min<std::size_t>(9, static_cast<std::size_t>(p / walkEnd * 10.0))];
        ++walk;
    }
    ASSERT_GT(walk, 100);
    for (std::size_t t = 0; t < tenths.size(); ++t)
        EXPECT_GE(tenths[t], walk / 20) << "tenth " << t << " of the walk holds " << tenths[t] << " of " << walk;

    const auto distinctWithin = [&](double from, double to) {
        std::set<double> values;
        for (const double p : shown)
            if (p > from && p < to) values.insert(p);
        return values.size();
    };
    EXPECT_GE(distinctWithin(walkEnd, kGdsStagingEndPercent), 20U) << "after the walk";
    EXPECT_GE(distinctWithin(kGdsStagingEndPercent, 100.0), 3U) << "during the validation";
}

}  // namespace
