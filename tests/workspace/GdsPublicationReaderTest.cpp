// The publication on a real reader of a generated file: the staging's own
// endings (a promotion preparer that throws, refuses to wait or raises the
// flag; a cancellation the reader polls; a second staging) as the
// publication reports them, and the reader's progress callback afterwards.
#include <gtest/gtest.h>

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
    explicit Import(const Workspace& ws) : file(ws.file("chip.gds")) {
        tvtest::writeGdsFile(file, tvtest::generatedGdsStream(300));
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

}  // namespace
