// The prepared GDS import on small generated files (boundaries only, so the
// native build accepts them). Persistence publishes through the index
// singleton, so those cases run in processes of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "GdsTestWriter.h"
#include "UnreadableInputs.h"
#include "TestSupport.h"
#include "import/RealGdsPreparedImport.h"

namespace {

namespace fs = std::filesystem;
using State = PreparedImportState;

// TOP holds three boxes on two layers and places SUB once; EMPTY is a second
// top cell without any shape.
std::string twoTopStream()
{
    tvtest::GdsTestWriter writer;
    writer.beginStructure("SUB").boundary(2, 0, {{0, 0}, {500, 0}, {500, 500}, {0, 500}}).endStructure();
    writer.beginStructure("TOP")
        .boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}})
        .boundary(1, 0, {{2000, 0}, {3000, 0}, {3000, 1000}, {2000, 1000}})
        .sref("SUB", {5000, 5000})
        .endStructure();
    writer.beginStructure("EMPTY").endStructure();
    return writer.finish();
}

std::string oneTopStream()
{
    tvtest::GdsTestWriter writer;
    writer.beginStructure("TOP")
        .boundary(1, 0, {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}})
        .boundary(3, 0, {{0, 2000}, {1000, 2000}, {1000, 3000}, {0, 3000}})
        .endStructure();
    return writer.finish();
}

struct Files {
    tvtest::TempDir dir;
    QString write(const std::string& name, const std::string& bytes)
    {
        const fs::path path = dir.path() / name;
        tvtest::writeFile(path, bytes);
        return QString::fromStdString(path.string());
    }
};

std::function<bool()> never()
{
    return [] { return false; };
}

struct Percents {
    std::mutex mutex;
    std::vector<double> values;
    std::function<void(double)> function()
    {
        return [this](double value) {
            const std::lock_guard lock(mutex);
            values.push_back(value);
        };
    }
};

TEST(RealGdsPreparedImport, ParseOnceThenPreviewAndNativeBuild)
{
    Files files;
    const QString path = files.write("chip.gds", twoTopStream());
    RealGdsPreparedImport prepared(path, never(), nullptr);
    Percents percents;
    const PreparedGdsParseResult parsed = prepared.parse(percents.function());
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    EXPECT_TRUE(parsed.error.isEmpty());
    ASSERT_EQ(parsed.previewInfo.rows.size(), 2u);
    EXPECT_EQ(parsed.targetNames, (QList<QString>{"chip_TOP", "chip_EMPTY"}));
    EXPECT_EQ(prepared.state(), State::Parsed);

    // A second parse changes nothing.
    const PreparedGdsParseResult again = prepared.parse(percents.function());
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error, "prepared GDS parse may only run once");
    EXPECT_TRUE(again.targetNames.isEmpty());
    EXPECT_EQ(prepared.state(), State::Parsed);

    DisplayDocument document;
    QString error;
    ASSERT_TRUE(prepared.preview("TOP", document, error)) << error.toStdString();
    EXPECT_EQ(document.shapeCount(), 3u);
    EXPECT_FALSE(prepared.preview("EMPTY", document, error));
    EXPECT_EQ(error, "selected top cell produced an empty preview");
    EXPECT_EQ(prepared.state(), State::Parsed);

    // The native build reports through the function the parse was given.
    const std::size_t before = percents.values.size();
    std::unique_ptr<PreparedLayoutGeometry> layout;
    error.clear();
    ASSERT_TRUE(prepared.buildNativeLayout("task-7", 7, "TOP", layout, error)) << error.toStdString();
    ASSERT_NE(layout, nullptr);
    EXPECT_TRUE(layout->isValid());
    EXPECT_EQ(layout->rootCellName, "TOP");
    EXPECT_EQ(layout->generation, 7u);
    EXPECT_GT(percents.values.size(), before);
    EXPECT_EQ(prepared.state(), State::Parsed);

    // The first layout is taken; a second build of another cell is refused
    // by the reader's audit for a cell that is no source top.
    std::unique_ptr<PreparedLayoutGeometry> none;
    EXPECT_FALSE(prepared.buildNativeLayout("task-7", 7, "SUB", none, error));
    EXPECT_EQ(none, nullptr);
    EXPECT_FALSE(error.isEmpty());
}

TEST(RealGdsPreparedImport, ParseFailuresCloseTheImport)
{
    Files files;
    {
        // Raised by the reader's first poll, while it hashes the file: the
        // read stops there and the parse ends cancelled.
        std::atomic<int> polls{0};
        RealGdsPreparedImport prepared(files.write("a.gds", oneTopStream()), [&] { return ++polls > 0; }, nullptr);
        const PreparedGdsParseResult parsed = prepared.parse({});
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.error, "GDS parse cancelled after file read");
        EXPECT_TRUE(parsed.previewInfo.rows.empty());
        EXPECT_GE(polls.load(), 1);
        EXPECT_EQ(prepared.state(), State::Closed);
    }
    // Unreadable sources end with the reader's own cause, never with "no
    // valid top cell", which would send the user looking in the wrong place.
    const std::string whole = oneTopStream();
    ASSERT_TRUE(tvtest::makeFifo(files.dir / "pipe.gds"));
    std::filesystem::create_directory(files.dir / "folder.gds");
    const auto at = [&](const char* name) { return QString::fromStdString((files.dir / name).string()); };
    struct Case {
        const char* name;
        QString path;
        std::string cause;  // the start of the error
    };
    const Case cases[] = {
        {"random bytes", files.write("b.gds", "no GDSII here"), "not a GDSII stream"},
        {"empty", files.write("c.gds", ""), "GDSII stream is empty"},
        {"truncated", files.write("d.gds", whole.substr(0, whole.size() / 2)), "GDSII stream truncated"},
        // A sound stream without any structure has no top cell indeed.
        {"no structure", files.write("e.gds", tvtest::GdsTestWriter().finish()), "GDS contains no valid top cell"},
        {"missing", at("missing.gds"),
         "GDS 源文件身份读取失败：stable source lease failed: 2（" + (files.dir / "missing.gds").string() +
             ": No such file or directory）"},
        {"folder", at("folder.gds"),
         "GDS 源文件身份读取失败：stable source hash read failed: 21（" + (files.dir / "folder.gds").string() +
             ": is a directory）"},
        {"FIFO", at("pipe.gds"),
         "GDS 源文件身份读取失败：stable source rewind failed: 29（" + (files.dir / "pipe.gds").string() +
             ": is not a regular file (a FIFO)）"},
    };
    for (const Case& c : cases) {
        RealGdsPreparedImport prepared(c.path, never(), nullptr);
        const PreparedGdsParseResult parsed = prepared.parse({});
        EXPECT_FALSE(parsed.ok) << c.name;
        EXPECT_TRUE(parsed.error.toStdString().starts_with(c.cause)) << c.name << ": " << parsed.error.toStdString();
        EXPECT_EQ(prepared.state(), State::Closed) << c.name;
    }
}

// Every operation of a Closed import is refused, whatever closed it.
void expectClosed(RealGdsPreparedImport& prepared)
{
    EXPECT_EQ(prepared.state(), State::Closed);
    EXPECT_EQ(prepared.parse({}).error, "prepared GDS parse may only run once");
    DisplayDocument document;
    QString error;
    EXPECT_FALSE(prepared.preview("TOP", document, error));
    EXPECT_EQ(error, "prepared GDS is not ready for preview");
    std::unique_ptr<PreparedLayoutGeometry> layout;
    EXPECT_FALSE(prepared.buildNativeLayout("t", 1, "TOP", layout, error));
    EXPECT_EQ(error, "prepared GDS is not ready for native layout build");
    EXPECT_FALSE(prepared.rearmForRetry(never(), nullptr, error));
    EXPECT_EQ(error, "prepared GDS reader is not reusable after persistence");
    const GdsImportCoordinator::PersistActionResult persisted = prepared.persist({}, nullptr, nullptr, nullptr);
    EXPECT_FALSE(persisted.ok);
    EXPECT_FALSE(persisted.cancelled);
    EXPECT_EQ(persisted.error, "prepared GDS is not ready for persistence");
    EXPECT_EQ(prepared.state(), State::Closed);
}

TEST(RealGdsPreparedImport, DisposeClosesFromEveryState)
{
    Files files;
    {
        RealGdsPreparedImport fresh(files.write("a.gds", oneTopStream()), never(), nullptr);
        EXPECT_EQ(fresh.state(), State::Fresh);
        // Nothing parsed yet, so nothing to do but close.
        fresh.dispose();
        expectClosed(fresh);
    }
    {
        RealGdsPreparedImport parsed(files.write("b.gds", oneTopStream()), never(), nullptr);
        ASSERT_TRUE(parsed.parse({}).ok);
        parsed.dispose();
        expectClosed(parsed);
        parsed.dispose();
        EXPECT_EQ(parsed.state(), State::Closed);
    }
    {
        RealGdsPreparedImport failed(files.write("c.gds", "x"), never(), nullptr);
        EXPECT_FALSE(failed.parse({}).ok);
        expectClosed(failed);
    }
    {
        // Cancel checks before each operation of a Parsed import.
        bool cancelled = false;
        RealGdsPreparedImport prepared(files.write("d.gds", oneTopStream()), [&] { return cancelled; }, nullptr);
        ASSERT_TRUE(prepared.parse({}).ok);
        cancelled = true;
        DisplayDocument document;
        QString error;
        EXPECT_FALSE(prepared.preview("TOP", document, error));
        EXPECT_EQ(error, "GDS preview cancelled");
        std::unique_ptr<PreparedLayoutGeometry> layout;
        EXPECT_FALSE(prepared.buildNativeLayout("t", 1, "TOP", layout, error));
        EXPECT_EQ(error, "GDS native layout build cancelled");
        EXPECT_EQ(prepared.state(), State::Parsed);
    }
}

// ---- persistence: each body runs in a process of its own (the index store
// is made once per process, in the data root of its first use).

struct Hooks {
    bool prepareAnswer = true;
    bool completeAnswer = true;
    QString completeError;
    std::vector<QString> tickets;  // the ticket each completion received
    int prepares = 0;
    RealGdsPreparedImport::PrepareFunction prepare()
    {
        return [this](std::shared_ptr<const LayoutBusinessSidecarV2> sidecar, QString& ticket, QString&) {
            EXPECT_NE(sidecar, nullptr);
            ++prepares;
            ticket = QStringLiteral("ticket-%1").arg(prepares);
            return prepareAnswer;
        };
    }
    RealGdsPreparedImport::CompleteFunction complete()
    {
        return [this](const QString& ticket, std::shared_ptr<const LayoutBusinessSidecarV2> sidecar, QString& error) {
            EXPECT_NE(sidecar, nullptr);
            tickets.push_back(ticket);
            error = completeError;
            return completeAnswer;
        };
    }
};

// A parsed chip.gds with its native layout built, in a data root of its own,
// as a persistence finds it.
struct PersistFixture {
    tvtest::DataRoot root;
    Files files;
    CancelFlag flag;
    RealGdsPreparedImport prepared{files.write("chip.gds", oneTopStream()), never(), &flag};
    std::unique_ptr<PreparedLayoutGeometry> layout;

    bool ready()
    {
        QString error;
        return prepared.parse({}).ok && prepared.buildNativeLayout("task-1", 1, "TOP", layout, error);
    }
};

TV_CHILD_TEST(PreparedPersistRefusedCompletionThenRetry)
{
    PersistFixture f;
    ASSERT_TRUE(f.ready());
    const tvtest::DataRoot& root = f.root;
    CancelFlag& flag = f.flag;
    RealGdsPreparedImport& prepared = f.prepared;
    QString error;

    Hooks hooks;
    hooks.completeAnswer = false;
    hooks.completeError = QStringLiteral("the tab refused");
    const auto prepare = hooks.prepare();
    const auto complete = hooks.complete();
    Percents percents;
    const auto progress = percents.function();
    // 100 is told once the work is done: after the publication installed the
    // database and its sidecar was confirmed, not when its last check ended.
    const fs::path database = root.path() / "db" / "chip.db";
    std::vector<bool> installedWhenTold;
    const std::function<void(double)> watching = [&](double percent) {
        progress(percent);
        installedWhenTold.push_back(fs::exists(database));
    };
    GdsImportCoordinator::PersistActionResult first = prepared.persist({}, &prepare, &complete, &watching);
    EXPECT_FALSE(first.ok);
    EXPECT_FALSE(first.cancelled);
    EXPECT_EQ(first.error, "the tab refused");
    EXPECT_EQ(hooks.tickets, std::vector<QString>{"ticket-1"});
    ASSERT_FALSE(percents.values.empty());
    EXPECT_TRUE(std::is_sorted(percents.values.begin(), percents.values.end()));
    EXPECT_EQ(percents.values.back(), 100.0);
    EXPECT_EQ(std::count(percents.values.begin(), percents.values.end(), 100.0), 1);
    EXPECT_TRUE(installedWhenTold.back());
    EXPECT_EQ(prepared.state(), State::Parsed);
    // The publication itself went through.
    EXPECT_TRUE(fs::exists(database));

    ASSERT_TRUE(prepared.rearmForRetry(never(), &flag, error)) << error.toStdString();
    hooks.completeAnswer = true;
    hooks.completeError.clear();
    const GdsImportCoordinator::PersistActionResult second = prepared.persist({}, &prepare, &complete, &progress);
    ASSERT_TRUE(second.ok) << second.error.toStdString();
    EXPECT_EQ(second.bindings.size(), 2u);
    EXPECT_EQ(hooks.tickets, (std::vector<QString>{"ticket-1", "ticket-2"}));
    EXPECT_EQ(prepared.state(), State::Closed);
    EXPECT_FALSE(prepared.rearmForRetry(never(), &flag, error));
    EXPECT_EQ(error, "prepared GDS reader is not reusable after persistence");
    expectClosed(prepared);
}

TV_CHILD_TEST(PreparedPersistCancelledAndRefusedPreparations)
{
    PersistFixture f;
    ASSERT_TRUE(f.ready());
    const tvtest::DataRoot& root = f.root;
    CancelFlag& flag = f.flag;
    RealGdsPreparedImport& prepared = f.prepared;
    QString error;
    const fs::path db = root.path() / "db";
    const auto nothingPublished = [&] {
        EXPECT_FALSE(fs::exists(db / "chip.db"));
        EXPECT_FALSE(fs::exists(db / ".gds-staging"));
    };

    // No prepare function: the reader's question is answered false.
    Hooks hooks;
    const auto complete = hooks.complete();
    GdsImportCoordinator::PersistActionResult result = prepared.persist({}, nullptr, &complete, nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.error, "GDS promotion preparation callback is unavailable");
    EXPECT_EQ(prepared.state(), State::Parsed);
    nothingPublished();

    // A refused preparation without a text.
    ASSERT_TRUE(prepared.rearmForRetry(never(), &flag, error));
    hooks.prepareAnswer = false;
    const auto prepare = hooks.prepare();
    result = prepared.persist({}, &prepare, &complete, nullptr);
    EXPECT_EQ(result.error, "GDS promotion preparation was rejected");
    nothingPublished();

    // A preparation that reports the task cancelled.
    ASSERT_TRUE(prepared.rearmForRetry(never(), &flag, error));
    const RealGdsPreparedImport::PrepareFunction cancelling =
        [](std::shared_ptr<const LayoutBusinessSidecarV2>, QString&, QString&) -> bool {
        throw GDSReader::PromotionPreparationCancelled{};
    };
    result = prepared.persist({}, &cancelling, &complete, nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.cancelled);
    nothingPublished();

    // The publication's flag raised: outcome stage 6.
    ASSERT_TRUE(prepared.rearmForRetry(never(), &flag, error));
    flag.raise();
    hooks.prepareAnswer = true;
    result = prepared.persist({}, &prepare, &complete, nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(hooks.tickets.empty());
    EXPECT_EQ(prepared.state(), State::Parsed);
    nothingPublished();

    // Without a complete function the publication stands but the promotion
    // is not completed.
    CancelFlag fresh;
    ASSERT_TRUE(prepared.rearmForRetry(never(), &fresh, error));
    result = prepared.persist({}, &prepare, nullptr, nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "GDS promotion completion failed");
    EXPECT_EQ(prepared.state(), State::Parsed);
}

TEST(RealGdsPreparedImport, PersistencePublishesAndCompletesThePromotion)
{
    tvtest::expectChildPassed(tvtest::runChild("PreparedPersistRefusedCompletionThenRetry"));
    tvtest::expectChildPassed(tvtest::runChild("PreparedPersistCancelledAndRefusedPreparations"));
}

}  // namespace
