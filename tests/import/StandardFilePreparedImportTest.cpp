// The prepared import of EBW and CIF files and its two coordinator actions.
#include <gtest/gtest.h>

#include <filesystem>

#include "CifTestFiles.h"
#include "EbwTestWriter.h"
#include "TestSupport.h"
#include "canvas/KLayoutPreparedDisplay.h"
#include "import/RealGdsPreparedImport.h"
#include "import/StandardFilePreparedImport.h"

namespace {

namespace fs = std::filesystem;

// Definition 1 holds two boxes of 10 by 10, centred at x 0 and x 40, and C 1 places it once after
// the definition has ended.
const std::string kCif = "DS 1;\nL 1;\nB 10 10 0 0;\nB 10 10 40 0;\nDF;\nC 1;\nE\n";

std::function<bool()> never()
{
    return [] { return false; };
}

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// Cells "B" (10 shapes on layer 1, 5 on layer 7) and "A" (one on layer 1),
// neither placed: two top cells.
tvtest::EbwTestModel twoTopCells()
{
    tvtest::EbwTestModel model;
    model.layer(1).layer(7);
    // One counter runs through both cells, so the handles are unique in the whole file: 101 to 115
    // in B and 116 in A.
    std::uint64_t handle = 100;
    tvtest::EbwTestCell& b = model.cell(1, "B");
    for (int i = 0; i < 10; ++i)
        b.entities.push_back(tvtest::ebwRectangle(++handle, 1, {i * 5000.0, 0.0}, 1000.0, 1000.0));
    for (int i = 0; i < 5; ++i)
        b.entities.push_back(tvtest::ebwRectangle(++handle, 7, {i * 5000.0, 9000.0}, 1000.0, 1000.0));
    model.cell(2, "A").entities.push_back(tvtest::ebwRectangle(++handle, 1, {0.0, 0.0}, 2000.0, 2000.0));
    return model;
}

// The suffix alone decides, in any letter case: .ebw goes to the EBW importer, and the other names
// here, even the one without a suffix, are read as CIF. The last two cases swap the contents to
// show that the bytes do not change the choice.
TEST(StandardFilePreparedImport, SuffixChoosesTheImporter)
{
    tvtest::TempDir dir;
    const std::string ebw = twoTopCells().text();
    struct Case {
        const char* name;
        const std::string* content;
        bool ok;
    } cases[] = {
        {"a.ebw", &ebw, true},   {"b.EBW", &ebw, true},   {"c.eBw", &ebw, true},  {"d.cif", &kCif, true},
        {"e", &kCif, true},      {"f.CIF", &kCif, true},  {"g.txt", &kCif, true}, {"h.ebw", &kCif, false},
        {"i.cif", &ebw, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::writeFile(dir.path() / c.name, *c.content);
        if (c.ok) {
            StandardFilePreparedImport prepared(qpath(dir.path() / c.name), never());
            EXPECT_TRUE(prepared.readTopCells().valid);
        } else {
            // Content that does not fit the chosen importer is refused by the constructor, so no
            // object comes to exist on which readTopCells() could be called.
            EXPECT_THROW(StandardFilePreparedImport(qpath(dir.path() / c.name), never()), std::runtime_error);
        }
    }
}

TEST(StandardFilePreparedImport, TopCellsInNameOrderWithTheirTotals)
{
    tvtest::TempDir dir;
    twoTopCells().writeFile(dir.path() / "two.ebw");
    StandardFilePreparedImport prepared(qpath(dir.path() / "two.ebw"), never());
    const TopCellPreviewInfo info = prepared.readTopCells();
    EXPECT_TRUE(info.valid);
    // Name order makes A the first row and the default, although the model adds B first.
    EXPECT_EQ(info.defaultTopCellName, "A");
    ASSERT_EQ(info.rows.size(), 2u);
    EXPECT_EQ(info.rows[0].cellName, "A");
    EXPECT_EQ(info.rows[0].shapeCount, 1);
    EXPECT_EQ(info.rows[0].layerCount, 1);
    EXPECT_EQ(info.rows[1].cellName, "B");
    // 10 shapes on layer 1 and 5 on layer 7.
    EXPECT_EQ(info.rows[1].shapeCount, 15);
    EXPECT_EQ(info.rows[1].layerCount, 2);
    EXPECT_EQ(info.rows[1].childCellCount, 0);
    std::unique_ptr<PreparedLayoutGeometry> layout;
    QString error;
    // These files offer no native layout. The answer is false with an empty error and a null
    // layout, so a caller must not take false alone for a failure with a message.
    EXPECT_FALSE(prepared.buildNativeLayout("t", 1, "A", layout, error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(layout, nullptr);
}

TEST(StandardFilePreparedImport, PreviewHandsOverItsDisplayOnce)
{
    tvtest::TempDir dir;
    twoTopCells().writeFile(dir.path() / "two.ebw");
    StandardFilePreparedImport prepared(qpath(dir.path() / "two.ebw"), never());
    DisplayDocument document;
    QString error;
    ASSERT_TRUE(prepared.preview("B", document, error)) << error.toStdString();
    EXPECT_EQ(document.shapeCount(), 15u);
    const std::shared_ptr<KLayoutPreparedDisplay> display = prepared.takePreparedDisplay();
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(display->ok);
    EXPECT_NE(display->layout, nullptr);
    EXPECT_NE(display->identityIndex, nullptr);
    // The first take emptied the slot, so a display goes to one receiver only.
    EXPECT_EQ(prepared.takePreparedDisplay(), nullptr);

    EXPECT_FALSE(prepared.preview("nope", document, error));
    EXPECT_EQ(error, "Selected Cell has no shapes");
    EXPECT_EQ(prepared.takePreparedDisplay(), nullptr);

    // A cancel that lands after the document was read fails the display
    // preparation alone: the document is filled, no display is kept.
    bool found = false;
    // The poll that falls between the two stages is not known beforehand, so the cancel is moved
    // one poll later in each pass until it lands after the document was read and before the
    // display is ready.
    for (int from = 1; from < 10000 && !found; ++from) {
        CountingCancel cancel;
        cancel.cancelFrom = from;
        // Replaces the check of the previous pass, whose CountingCancel has gone out of scope, and
        // makes the same import usable for another preview.
        ASSERT_TRUE(prepared.rearmForRetry(cancel.check(), nullptr, error));
        // New in each pass, so a count of 15 can only come from this pass's read.
        DisplayDocument partial;
        error.clear();
        // Success means the cancel came after the last poll, and starting it even later cannot hit
        // either. found then stays false and the check after the loop fails.
        if (prepared.preview("B", partial, error))
            break;
        if (partial.shapeCount() == 15u) {
            found = true;
            EXPECT_EQ(error, "显示准备已取消。");
            EXPECT_EQ(prepared.takePreparedDisplay(), nullptr);
        }
    }
    EXPECT_TRUE(found);
}

TEST(StandardFilePreparedImport, DisposedImportRefusesQuietly)
{
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    tvtest::writeFile(dir.path() / "a.cif", kCif);
    StandardFilePreparedImport prepared(qpath(dir.path() / "a.cif"), never());
    prepared.dispose();
    // Both variables start with the value that is not expected, so the checks below show that
    // publish() really writes them: the text is cleared and the flag set to false.
    QString error = QStringLiteral("untouched");
    bool cancelled = true;
    EXPECT_FALSE(prepared.publish(qpath(root.path() / "db" / "a.db"), {}, error, &cancelled));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(cancelled);
    EXPECT_FALSE(prepared.rearmForRetry(never(), nullptr, error));
    EXPECT_FALSE(fs::exists(root.path() / "db" / "a.db"));
}

TEST(StandardFilePreparedImport, ActionsRefuseAndPassTheImportersMessages)
{
    tvtest::DataRoot root;
    tvtest::TempDir dir;
    tvtest::writeFile(dir.path() / "a.cif", kCif);
    auto cancellation = std::make_shared<GdsImportCoordinator::CancellationState>();

    GdsImportCoordinator::ParseActionResult parsed = standardParseAction(qpath(dir.path() / "a.cif"), cancellation);
    ASSERT_TRUE(parsed.ok) << parsed.error.toStdString();
    EXPECT_EQ(parsed.targetNames, QList<QString>{"a"});
    ASSERT_TRUE(parsed.previewInfo.valid);

    GdsImportCoordinator::PersistActionContext context;
    context.preparedImport = parsed.preparedImport;
    // Two targets for one import are refused, yet the import is not used up: it publishes further
    // down with a single target.
    context.targetNames = {"a", "b"};
    EXPECT_EQ(standardPersistAction(context, cancellation).error, "Prepared source is unavailable");
    // The target count is right this time, but the import is of another class, which is refused
    // with the same message.
    context.preparedImport = std::make_shared<RealGdsPreparedImport>(QString(), never(), nullptr);
    context.targetNames = {"a"};
    EXPECT_EQ(standardPersistAction(context, cancellation).error, "Prepared source is unavailable");
    context.preparedImport = parsed.preparedImport;
    const GdsImportCoordinator::PersistActionResult published = standardPersistAction(context, cancellation);
    EXPECT_TRUE(published.ok) << published.error.toStdString();
    EXPECT_TRUE(published.bindings.empty());
    EXPECT_TRUE(fs::exists(root.path() / "db" / "a.db"));

    // The importers' own messages.
    tvtest::writeFile(dir.path() / "empty.cif", "E\n");
    EXPECT_EQ(standardParseAction(qpath(dir.path() / "empty.cif"), cancellation).error,
              QStringLiteral("CIF 文件中没有读到任何图形（本程序只读取“DS 编号”与“DF”之间的 B、P、W 命令）："
                             "文件的符号定义之内没有图形命令。"));
    tvtest::EbwTestModel huge = twoTopCells();
    tvtest::EbwTestPlacement array;
    // 4000 columns by 4000 rows make 16,000,000 occurrences out of a single stored reference, so
    // the budget has to count what the array expands to and not the entities in the file.
    array.columns = 4000;
    array.rows = 4000;
    array.columnPitch = 10000.0;
    array.rowPitch = 10000.0;
    huge.cell(3, "TOP").entities.push_back(tvtest::ebwReference(999, 1, 2, array));
    huge.writeFile(dir.path() / "huge.ebw");
    EXPECT_EQ(standardParseAction(qpath(dir.path() / "huge.ebw"), cancellation).error,
              "Array exceeds occurrence budget");
    twoTopCells().writeFile(dir.path() / "two.ebw");
    // Has to stay the last step: the actions above share this cancellation state, and once
    // cancelled it would stop a later parse too.
    cancellation->cancel();
    const GdsImportCoordinator::ParseActionResult cancelled =
        standardParseAction(qpath(dir.path() / "two.ebw"), cancellation);
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.error, "EBW import cancelled");
    // A cancelled parse hands out no import, so nothing is left that could be persisted.
    EXPECT_EQ(cancelled.preparedImport, nullptr);
}

}  // namespace
