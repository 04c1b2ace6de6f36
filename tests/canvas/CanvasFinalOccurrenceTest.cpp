// Hiding and showing single final occurrences of a published GDS file: the
// flat view, its proof against the index, and every way a rebuild, a token
// list or a show fails closed.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThreadPool>

#include <algorithm>
#include <filesystem>
#include <set>

#include "CanvasHostTestSupport.h"
#include "FinalOccurrenceFixture.h"
#include "GdsTestWriter.h"
#include "publish/PublishedGds.h"
#include "TestSupport.h"
#include "canvas/DisplayIdentity.h"
#include "canvas/FinalOccurrenceProperties.h"
#include "canvas/PersistentContextRequest.h"
#include "platform/klayout/view/CellView.h"
#include "platform/klayout/view/FaultSwitch.h"
#include "platform/klayout/view/LayoutViewBase.h"
#include "sidecar/SidecarReader.h"
#include "utils/BackgroundPool.h"

namespace {

namespace fs = std::filesystem;
using hosttest::HostPtr;
using P = CanvasHostProbe;
using Peer = FinalOccurrenceTestPeer;
using finaltest::Token;
using tvtest::GdsTestWriter;

constexpr int kUnknownLayer = 9;

// TOP: one polygon, a rotated and mirrored 3 x 2 array of A (two polygons),
// and a polygon on a layer the sidecar document does not know.
std::string arrayFile(bool unknownLayer = false) {
    // GDS mirrors about the x axis before it rotates, so a point (x, y) of A turns into (x, -y)
    // and then (y, x). The 2000 x 1000 rectangle of A therefore stands 1000 wide and 2000 high in
    // TOP.
    tvtest::GdsPlacement turned;
    turned.reflect = true;
    turned.angleDegrees = 90.0;
    GdsTestWriter w;
    w.beginStructure("A")
        .boundary(1, 0, {{0, 0}, {2000, 0}, {2000, 1000}, {0, 1000}})
        .boundary(2, 0, {{3000, 0}, {4000, 0}, {4000, 3000}})
        .endStructure()
        .beginStructure("TOP")
        .boundary(1, 0, {{-20000, -20000}, {-15000, -20000}, {-15000, -15000}, {-20000, -15000}})
        .aref("A", 3, 2, {0, 0}, {30000, 0}, {0, 20000}, turned);
    // This comes before endStructure, so the extra polygon belongs to TOP and not to the array.
    if (unknownLayer) w.boundary(kUnknownLayer, 0, {{-20000, 10000}, {-15000, 10000}, {-15000, 15000}});
    return w.endStructure().finish();
}

using finaltest::s;

class CanvasFinalOccurrenceTest : public finaltest::FinalOccurrenceFixture {
protected:
    // The file is written anew for each test, because several tests overwrite it. Opening is left
    // to the test itself.
    void SetUp() override {
        hosttest::app();
        file_ = dir_ / "chip.gds";
        tvtest::writeGdsFile(file_, arrayFile());
    }
};

// Walks one host through native view, hide, refused second hide, show, hide from the flat view and
// binding again. Each step starts from the state the one before it left, so the order matters.
TEST_F(CanvasFinalOccurrenceTest, HideShowAndHideAgain) {
    open(file_);
    const std::vector<std::uint64_t> inArray = idsWhere(true);
    ASSERT_EQ(inArray.size(), 12u) << "two polygons in six members";
    const CanvasPmBox box = host_->viewBoxPm();
    const std::vector<LayerStyleRecord> styles = captureLayerStyleRecords(*host_->view());

    // The tokens are given in the reverse of display id order, so the check on the front of the
    // hidden list below proves that the host sorts them. That front is inArray[2], which is
    // hidden[1] here.
    const std::vector<Token> hidden = {token(inArray[4]), token(inArray[2])};
    const CanvasCommandResult hide = host_->hideSelectedOccurrences(hidden);
    ASSERT_TRUE(hide.ok) << s(hide.message);
    EXPECT_TRUE(P::finalOccurrenceViewActive(*host_));
    EXPECT_EQ(identityShapes(), index_->size() - 2);
    EXPECT_EQ(host_->viewBoxPm(), box);
    // The flat view may hold more layer records than the native one, but not fewer.
    EXPECT_EQ(captureLayerStyleRecords(*host_->view()).size() >= styles.size(), true);
    EXPECT_TRUE(host_->verifyViewIdentity());
    ASSERT_EQ(host_->hiddenOccurrences().size(), 2u);
    EXPECT_EQ(host_->hiddenOccurrences().front().displayId, inArray[2]) << "sorted by display id";
    EXPECT_EQ(host_->hiddenSelectionDisplayId(), inArray[2]);
    EXPECT_TRUE(host_->hiddenSelectionRecord().found);
    EXPECT_EQ(host_->hiddenSelectionRecord().shape.occurrences.front(), hidden[1].occurrence);

    // Hides do not add up: while a set is hidden, another hide is refused with code 2, even for an
    // occurrence that is still visible.
    const CanvasCommandResult again = host_->hideSelectedOccurrences({token(inArray[0])});
    EXPECT_EQ(again.code, 2);
    EXPECT_EQ(s(again.message), "hidden final occurrence set is already active");

    // The show takes the host's own list, in the host's order, and not the tokens passed to the
    // hide.
    const std::vector<Token> stamps = host_->hiddenOccurrences();
    const CanvasCommandResult shown = show(stamps);
    ASSERT_TRUE(shown.ok) << s(shown.message);
    // A successful show leaves the hidden list and the selection record in place. The caller has
    // to clear them, as the next line does, before another hide can start.
    EXPECT_EQ(host_->hiddenOccurrences().size(), 2u) << "the tab clears them";
    host_->clearHiddenOccurrenceState();
    EXPECT_TRUE(host_->hiddenOccurrences().empty());
    EXPECT_EQ(host_->hiddenSelectionDisplayId(), 0u);
    EXPECT_FALSE(host_->hiddenSelectionRecord().found);
    EXPECT_EQ(identityShapes(), index_->size());
    EXPECT_TRUE(host_->verifyViewIdentity());

    const std::vector<std::uint64_t> atTop = idsWhere(false);
    ASSERT_FALSE(atTop.empty());
    // The document has not been bound again since the show, so this hide starts from the view that
    // the show left. One occurrence is missing afterwards, not three, so the earlier exclusions
    // are gone.
    const CanvasCommandResult fromFlat = host_->hideSelectedOccurrences({token(atTop.front())});
    ASSERT_TRUE(fromFlat.ok) << s(fromFlat.message);
    EXPECT_EQ(identityShapes(), index_->size() - 1);

    // Binding again goes back to the native view first.
    host_->bindDocument(&document_, index_, false);
    EXPECT_FALSE(P::finalOccurrenceViewActive(*host_));
    EXPECT_EQ(host_->view()->cellviews(), 1u);
    EXPECT_TRUE(host_->hostSideRecord().identityAligned);
}

// The worker's hide and show against the synchronous ones on the same host:
// the same occurrences shown, hidden and selected, the same texts; a result
// that a newer start or a viewport change made stale never reaches the view.
TEST_F(CanvasFinalOccurrenceTest, WorkerHideAndShowDoWhatTheSynchronousOnesDo) {
    open(file_);
    const std::vector<std::uint64_t> inArray = idsWhere(true);
    const std::vector<std::uint64_t> atTop = idsWhere(false);
    ASSERT_FALSE(atTop.empty());
    // Joins the five identity fields into one comparable string: cell A, path TOP/A[0:3], layer 2,
    // datatype 7 and ordinal 5 give "A|TOP/A[0:3]|2|7|5".
    const auto text = [](const SourceIdentityKey& k) {
        return k.sourceCellName + "|" + k.instancePath + "|" + std::to_string(k.layer) + "|" +
               std::to_string(k.datatype) + "|" + std::to_string(k.sourceShapeOrdinal);
    };
    // Collects what the active view really holds by walking each layer through the whole
    // hierarchy, independently of the host's own bookkeeping. Shapes without readable occurrence
    // properties are skipped, and a key found twice counts once.
    const auto shownKeys = [&] {
        std::set<std::string> keys;
        const lay::LayoutViewBase* v = host_->view();
        const lay::CellView& cv = v->cellview(static_cast<unsigned>(v->active_cellview_index()));
        for (db::LayerIterator l = cv.layout()->begin_layers(); !l.at_end(); ++l) {
            const auto [layer, props] = *l;
            for (db::RecursiveShapeIterator it(*cv.layout(), *cv.cell(), layer, false); !it.at_end(); ++it) {
                if (const auto key = readOccurrenceProperties(it, *props)) keys.insert(text(*key));
            }
        }
        return keys;
    };
    std::vector<CanvasCommandResult> answers;
    const auto collect = [&answers](const CanvasCommandResult& r) { answers.push_back(r); };
    // Spins the event loop until the nth answer has arrived, counted from 1 over the whole test.
    // On a timeout it returns a failure with code 99, so the caller does not index past the end.
    const auto answer = [&](std::size_t n) {
        EXPECT_TRUE(hosttest::spinUntil([&] { return answers.size() >= n; }));
        return answers.size() >= n ? answers[n - 1] : CanvasCommandResult::failure(99, "no answer");
    };
    // The generations and signatures come from the first token, so the list must not be empty.
    const auto showAsync = [&](const std::vector<Token>& t) {
        host_->startShowHiddenOccurrences(t, t.front().openGeneration, t.front().canonicalRequestSignature,
                                          t.front().sourceFileSignature, t.front().presentedGeneration,
                                          t.front().presentedViewportSignature, collect);
    };

    ASSERT_TRUE(host_->hideSelectedOccurrences({token(inArray[4]), token(inArray[2])}).ok);
    // Both reference sets are read before the document is bound again: this one with two
    // occurrences hidden, syncShown after the show. The worker's results are measured against
    // them.
    const auto syncHidden = shownKeys();
    const std::vector<Token> syncTokens = host_->hiddenOccurrences();
    ASSERT_TRUE(show(syncTokens).ok);
    const auto syncShown = shownKeys();
    host_->clearHiddenOccurrenceState();
    // Goes back to the native view, so the worker's hide starts where the synchronous one did.
    host_->bindDocument(&document_, index_, false);

    host_->startHideSelectedOccurrences({token(inArray[4]), token(inArray[2])}, collect);
    // The rebuild counts as pending from the start call until the answer has been delivered.
    EXPECT_TRUE(host_->visibilityRebuildPending());
    const CanvasCommandResult hidden = answer(1);
    ASSERT_TRUE(hidden.ok) << s(hidden.message);
    EXPECT_FALSE(host_->visibilityRebuildPending());
    EXPECT_TRUE(P::finalOccurrenceViewActive(*host_));
    EXPECT_EQ(shownKeys(), syncHidden);
    ASSERT_EQ(host_->hiddenOccurrences().size(), 2u);
    EXPECT_EQ(host_->hiddenOccurrences().front().displayId, inArray[2]);
    EXPECT_EQ(host_->hiddenSelectionDisplayId(), inArray[2]);
    EXPECT_TRUE(host_->verifyViewIdentity());

    // Refusals answer at once, with the synchronous texts.
    host_->startHideSelectedOccurrences({token(inArray[0])}, collect);
    // No spinning here: the refusal must already have been delivered when the start call returns.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(s(answers[1].message), "hidden final occurrence set is already active");
    const std::vector<Token> stamps = host_->hiddenOccurrences();
    // The same tokens in another order are refused, since the list must match the host's hidden
    // list entry by entry.
    showAsync({stamps.rbegin(), stamps.rend()});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(s(answers[2].message), "hidden final occurrence set changed");
    // A touched file is found by the worker: the text of the token check.
    const std::string bytes = arrayFile();
    // Two zero bytes at the end change the file but none of its polygons, so only the check of the
    // file can notice.
    tvtest::writeGdsFile(file_, bytes + std::string(2, '\0'));
    showAsync(stamps);
    EXPECT_EQ(s(answer(4).message), s(show(stamps).message));
    EXPECT_EQ(s(answers[3].message), "hidden final occurrence set is stale, missing, ambiguous, or mixed");
    // Writing the original bytes back makes the old stamps usable again, which the next show
    // depends on.
    tvtest::writeGdsFile(file_, bytes);
    EXPECT_EQ(shownKeys(), syncHidden);

    showAsync(stamps);
    const CanvasCommandResult shown = answer(5);
    ASSERT_TRUE(shown.ok) << s(shown.message);
    EXPECT_EQ(shownKeys(), syncShown);
    host_->clearHiddenOccurrenceState();

    // A viewport change while the worker builds: refused, the view as it was.
    host_->startHideSelectedOccurrences({token(atTop.front())}, collect);
    // The generation moves while the rebuild is pending and before the event loop runs again, so
    // the worker's result belongs to an older viewport when it is delivered.
    ++P::currentGeneration(*host_);
    EXPECT_EQ(s(answer(6).message), "visibility source multiset/cardinality/signature/generation verification failed");
    EXPECT_EQ(shownKeys(), syncShown);
    EXPECT_TRUE(host_->hiddenOccurrences().empty());

    // A newer hide supersedes a pending one: only its answer comes and only
    // its occurrence is hidden.
    host_->startHideSelectedOccurrences({token(inArray[0])}, collect);
    // Both starts happen without spinning in between, so the first cannot have answered yet. The
    // seventh answer must therefore belong to the second start.
    host_->startHideSelectedOccurrences({token(atTop.front())}, collect);
    ASSERT_TRUE(answer(7).ok) << s(answers[6].message);
    // Waits for the workers and then delivers what they queued. Without both steps, a late answer
    // from the superseded hide could arrive after the count below was checked.
    backgroundPool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(answers.size(), 7u);
    ASSERT_EQ(host_->hiddenOccurrences().size(), 1u);
    EXPECT_EQ(host_->hiddenOccurrences().front().displayId, atTop.front());
    // Exactly one key may be missing from the full set. If the superseded hide had reached the
    // view, the key of inArray[0] would be gone as well.
    auto expected = syncShown;
    expected.erase(text(sourceIdentityKeyOf(token(atTop.front()).occurrence)));
    EXPECT_EQ(shownKeys(), expected);
    EXPECT_TRUE(host_->verifyViewIdentity());
}

// Each refusal differs from a valid show in one respect: order, completeness, owner generation or
// file content. The hidden set has to survive them all, so the same stamps serve the whole test.
TEST_F(CanvasFinalOccurrenceTest, ShowRefusals) {
    open(file_);
    const std::vector<std::uint64_t> ids = idsWhere(true);
    ASSERT_TRUE(host_->hideSelectedOccurrences({token(ids[0]), token(ids[1])}).ok);
    std::vector<Token> stamps = host_->hiddenOccurrences();

    std::vector<Token> reversed(stamps.rbegin(), stamps.rend());
    EXPECT_EQ(s(show(reversed).message), "hidden final occurrence set changed");
    // One of the two hidden tokens is not enough: a show covers the whole hidden set or is
    // refused.
    EXPECT_EQ(s(show({stamps[0]}).message), "hidden final occurrence set is stale, missing, ambiguous, or mixed");
    // Moves the owner to another generation for a single check. It is set back to 3 right after,
    // so the later steps do not fail for this reason.
    owner_.generation = 4;
    EXPECT_EQ(s(show(stamps).message), "hidden final occurrence set is stale, missing, ambiguous, or mixed");
    owner_.generation = 3;
    EXPECT_EQ(identityShapes(), index_->size() - 2) << "refusals change nothing";

    // The recovery of a stale show rebuilds without the same tokens.
    ASSERT_TRUE(Peer::rebuild(*host_, stamps));
    EXPECT_EQ(identityShapes(), index_->size() - 2);

    // A touched file: the stale text, the view as it was.
    const std::string bytes = arrayFile();
    tvtest::writeGdsFile(file_, bytes + std::string(2, '\0'));
    EXPECT_EQ(s(show(stamps).message), "hidden final occurrence set is stale, missing, ambiguous, or mixed");
    EXPECT_TRUE(P::finalOccurrenceViewActive(*host_));
}

TEST_F(CanvasFinalOccurrenceTest, PreparedNativeRefusesBoth) {
    open(file_);
    // The token is taken before the mode changes, so the refusals below come from the mode and not
    // from the token. The show is refused with the same text although nothing is hidden, which
    // means the mode is checked before the hidden set.
    const Token t = token(idsWhere(true).front());
    host_->setPreparedNativeMode(true);
    const char* text = "prepared-native GDS preview does not support P6 occurrence visibility";
    EXPECT_EQ(s(host_->hideSelectedOccurrences({t}).message), text);
    EXPECT_EQ(s(show({t}).message), text);
}

// Runs one failing rebuild per row on the same host and expects the exact error text and an intact
// view each time. A row can therefore rely on the state that the rows before it left.
TEST_F(CanvasFinalOccurrenceTest, RebuildFailuresByRow) {
    open(file_);
    const std::vector<std::uint64_t> ids = idsWhere(true);
    const std::string bytes = arrayFile();
    // Tokens and faults are functions, so they run inside the loop, after the file has been
    // restored, and not while the table is built.
    struct Row {
        const char* name;
        std::function<std::vector<Token>()> tokens;
        std::function<void()> arrange;
        std::string text;
        bool reloaded;
    };
    // The first two rows fail through their tokens alone. The next two use callbacks that change
    // the file or the generation while the rebuild is running, which a change made beforehand
    // could not reproduce. The last two make a step of the view itself be skipped or throw.
    const std::vector<Row> rows = {
        {"two tokens of one id", [&] { return std::vector<Token>{token(ids[0]), token(ids[0])}; }, [] {},
         "visibility excluded token set contains duplicates", false},
        {"token no occurrence resolves to",
         [&] {
             Token t = token(ids[0]);
             // The file holds 13 occurrences, twelve in the array and one in TOP, and this id
             // stands for none of them.
             t.displayId = 999999;
             return std::vector<Token>{t};
         },
         [] {}, "visibility source multiset/cardinality/signature/generation verification failed", false},
        {"file replaced after the digest check", [&] { return std::vector<Token>{token(ids[0])}; },
         [&] {
             lay::FaultSwitch::arm("visibility_source_lease", 1, lay::FaultSwitch::Action::Callback,
                                   [&] { tvtest::writeGdsFile(file_, bytes + std::string(2, '\0')); });
         },
         "visibility source changed before reload", false},
        {"new viewport generation", [&] { return std::vector<Token>{token(ids[0])}; },
         [&] {
             lay::FaultSwitch::arm("visibility_source_pass", 1, lay::FaultSwitch::Action::Callback,
                                   [&] { ++P::currentGeneration(*host_); });
         },
         "visibility source multiset/cardinality/signature/generation verification failed", false},
        {"add_layout fails", [&] { return std::vector<Token>{token(ids[0])}; },
         [] { lay::FaultSwitch::arm("add_layout", 1, lay::FaultSwitch::Action::Skip); },
         "visibility filtered top cell is unavailable", true},
        {"exception after publication", [&] { return std::vector<Token>{token(ids[0])}; },
         [] { lay::FaultSwitch::arm("select_cell", 1, lay::FaultSwitch::Action::Throw); },
         "visibility KLayout rebuild failed: injected fault in select_cell", true},
    };
    // Counted after opening, so it includes the layouts that the loaded view needs.
    const long handles = lay::LayoutHandle::live_handles();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Undoes the change that an earlier row made to the file; otherwise this row would fail
        // with the text for a changed source.
        tvtest::writeGdsFile(file_, bytes);
        const std::vector<Token> tokens = row.tokens();
        // The fault is armed after the tokens are made, so it can only strike inside the rebuild.
        row.arrange();
        EXPECT_FALSE(Peer::rebuild(*host_, tokens));
        // Disarmed before the checks, so that a fault that was never reached cannot strike in them
        // or in the next row.
        lay::FaultSwitch::clear();
        EXPECT_EQ(s(Peer::lastError(*host_)), row.text);
        expectIntact(row.name, false);
        // The flat layout the view did not keep and the layouts it dropped are freed.
        EXPECT_TRUE(hosttest::spinUntil([&] { return lay::LayoutHandle::live_handles() <= handles; }, 5000))
            << lay::LayoutHandle::live_handles() << " layouts alive, " << handles << " before";
        (void)row.reloaded;
    }

    // The file changed after loading: the precondition.
    tvtest::writeGdsFile(file_, bytes + std::string(2, '\0'));
    // An empty exclusion list rules out a token error, so the failure can only come from the
    // changed file.
    EXPECT_FALSE(Peer::rebuild(*host_, {}));
    EXPECT_EQ(s(Peer::lastError(*host_)), "visibility source/view/signature precondition failed");
    tvtest::writeGdsFile(file_, bytes);
}

TEST_F(CanvasFinalOccurrenceTest, ReloadAfterAFailedPublicationKeepsHiddenLayers) {
    open(file_);
    // This style makes layer 2 invisible, and that is the state the reload has to bring back.
    ASSERT_TRUE(host_->applyLayerStyle(2, 0, 2, QColor(Qt::red)).ok);
    // The throw comes after the flat layout has been published, so the host has to reload the
    // native view instead of just keeping it.
    lay::FaultSwitch::arm("select_cell", 1, lay::FaultSwitch::Action::Throw);
    EXPECT_FALSE(Peer::rebuild(*host_, {}));
    lay::FaultSwitch::clear();
    EXPECT_EQ(host_->view()->cellviews(), 1u);
    // Without this flag the test would pass even if the reload had lost the record of layer 2.
    bool found = false;
    for (const LayerStyleRecord& r : captureLayerStyleRecords(*host_->view())) {
        if (r.layer == 2) {
            found = true;
            EXPECT_FALSE(r.visible);
        }
    }
    EXPECT_TRUE(found);
}

// Starts from a token that verifies and spoils one field at a time, so each rejection can be
// traced to that field. Later steps spoil the document and at last the file, while the token stays
// good.
TEST_F(CanvasFinalOccurrenceTest, TokenChecksByCase) {
    open(file_);
    const std::vector<std::uint64_t> ids = idsWhere(true);
    const Token good = token(ids[0]);
    ASSERT_TRUE(host_->verifyOccurrenceTokens({good}));
    struct Case {
        const char* name;
        std::function<void(Token&)> change;
    };
    // The source signature keeps its length and changes only the lowest bit of its first byte, for
    // example 'b' (98) to 'c' (99), so a comparison of lengths would not catch it.
    const std::vector<Case> cases = {
        {"display id 0", [](Token& t) { t.displayId = 0; }},
        {"open generation", [](Token& t) { ++t.openGeneration; }},
        {"request signature", [](Token& t) { t.canonicalRequestSignature += "x"; }},
        {"source signature", [](Token& t) { t.sourceFileSignature[0] = static_cast<char>(t.sourceFileSignature[0] ^ 1); }},
        {"presented generation", [](Token& t) { ++t.presentedGeneration; }},
        {"viewport signature", [](Token& t) { t.presentedViewportSignature += "x"; }},
        {"source kind", [](Token& t) { t.sourceKind = "db"; }},
        {"layer", [](Token& t) { ++t.layer; }},
        {"instance path", [](Token& t) { t.instancePath += "x"; }},
        {"binding", [](Token& t) { ++t.binding.rowId; }},
        {"occurrence ordinal", [](Token& t) { ++t.occurrence.sourceShapeOrdinal; }},
    };
    for (const Case& c : cases) {
        Token t = good;
        c.change(t);
        EXPECT_FALSE(host_->verifyOccurrenceTokens({t})) << c.name;
    }
    // An empty list is rejected instead of passing because there is nothing to check.
    EXPECT_FALSE(host_->verifyOccurrenceTokens({})) << "empty";
    EXPECT_FALSE(host_->verifyOccurrenceTokens({good, good})) << "one id twice";

    DisplayShapeId unsynced = *document_.findShape(ids[0]);
    unsynced.syncState = ShapeSyncState::Dirty;
    // The document is changed through a snapshot: copy it out, replace the one shape, restore it.
    // The host is bound to document_ itself and so sees the change.
    DisplayDocumentSnapshot snap = document_.snapshot();
    for (DisplayShapeId& shape : snap.shapes) {
        if (shape.displayId == ids[0]) shape = unsynced;
    }
    DisplayDocument saved = document_;
    // restore may turn down the edited snapshot. The token is checked only when the edit really
    // took effect.
    if (document_.restore(snap)) {
        EXPECT_FALSE(host_->verifyOccurrenceTokens({good})) << "not Synced";
    }
    // Puts the saved state back, so the next case starts from a document that differs in nothing
    // but its own change.
    ASSERT_TRUE(document_.restore(saved.snapshot()));

    DisplayDocument other = document_;
    DisplayDocumentSnapshot kinds = other.snapshot();
    for (DisplayShapeId& shape : kinds.shapes) {
        if (shape.displayId == ids[0]) {
            shape.source = "db";
        }
    }
    if (document_.restore(kinds)) {
        EXPECT_FALSE(host_->verifyOccurrenceTokens({good})) << "kind not sidecar";
    }
    ASSERT_TRUE(document_.restore(saved.snapshot()));
    // The good token verifies again, which shows that both edits were fully undone and that the
    // rejections came from them.
    EXPECT_TRUE(host_->verifyOccurrenceTokens({good}));

    // This comes last because the file is not written back.
    tvtest::writeGdsFile(file_, arrayFile() + std::string(2, '\0'));
    EXPECT_FALSE(host_->verifyOccurrenceTokens({good})) << "file changed";
}

// Merges the key into a set that already holds a foreign property and outdated values for layer
// and identity. The seven entries expected are "keep" and the six occurrence keys, so 77 and 5 are
// replaced and not kept beside the new values.
TEST(FinalOccurrenceProperties, SixKeysReplaceEarlierValuesAndOthersStay) {
    db::PropertiesSet set;
    set.insert(tl::Variant("keep"), tl::Variant("me"));
    set.insert(tl::Variant(kOccurrenceLayerProperty), tl::Variant(77));
    set.insert(tl::Variant(kOccurrenceIdentityProperty), tl::Variant(5));
    // The ordinal is 1099511627779, more than 32 bits can hold, so a narrowing conversion on the
    // way would show.
    const SourceIdentityKey key{"A", "TOP/A[0:3]", 2, 7, (1LL << 40) + 3};
    const db::PropertiesSet& out = db::properties(writeOccurrenceProperties(db::properties_id(set), key));
    EXPECT_EQ(out.size(), 7u);
    EXPECT_EQ(out.value(tl::Variant("keep")).to_string(), "me");
    EXPECT_EQ(out.value(tl::Variant(kOccurrenceIdentityProperty)).to_int(), 1);
    EXPECT_EQ(out.value(tl::Variant(kOccurrenceCellProperty)).to_string(), "A");
    EXPECT_EQ(out.value(tl::Variant(kOccurrencePathProperty)).to_string(), "TOP/A[0:3]");
    EXPECT_EQ(out.value(tl::Variant(kOccurrenceLayerProperty)).to_int(), 2);
    EXPECT_EQ(out.value(tl::Variant(kOccurrenceDatatypeProperty)).to_int(), 7);
    EXPECT_EQ(out.value(tl::Variant(kOccurrenceOrdinalProperty)).to_longlong(), (1LL << 40) + 3);
    EXPECT_EQ(writeOccurrenceProperties(0, key), writeOccurrenceProperties(0, key)) << "equal sets share an id";
}

}  // namespace

namespace {

// Pixels of the canvas around a world point (pm) that differ from the
// background, in a 5 x 5 window.
int drawnAround(const QImage& image, const CanvasPmBox& view, std::int64_t x, std::int64_t y, QRgb background) {
    // Maps the world point to a pixel. World y grows upwards and image rows grow downwards, so y
    // is flipped: in a view 1000 high drawn on 100 rows, a point 250 above the bottom falls on row
    // 99 - 25 = 74.
    const double px = static_cast<double>(x - view.left) * image.width() / static_cast<double>(view.right - view.left);
    const double py = image.height() - 1 -
                      static_cast<double>(y - view.bottom) * image.height() / static_cast<double>(view.top - view.bottom);
    int drawn = 0;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            const int cx = static_cast<int>(px) + dx;
            const int cy = static_cast<int>(py) + dy;
            // Pixels beyond the image edge count as not drawn, so the result lies between 0 and
            // 25.
            if (image.valid(cx, cy) && image.pixel(cx, cy) != background) ++drawn;
        }
    }
    return drawn;
}

}  // namespace

// Checks the hide on real pixels: find where the occurrences are placed, zoom to two of them, grab
// the canvas, hide one and grab again. The hidden spot must turn to background while its neighbour
// stays as it was.
TEST_F(CanvasFinalOccurrenceTest, TheCanvasShowsBackgroundWhereTheHiddenOccurrenceWas) {
    open(file_);
    // Two layer-1 members of the array: the hidden one and its nearest neighbour.
    std::vector<const DisplayShapeId*> members;
    for (std::uint64_t id : idsWhere(true)) {
        const DisplayShapeId& shape = document_.shapeMap().at(id);
        if (shape.layer == 1) members.push_back(&shape);
    }
    // Cell A has one polygon on layer 1 and the array has six members; the polygon of TOP lies
    // outside the array and is not counted.
    ASSERT_EQ(members.size(), 6u);
    // A display shape holds the box in its own cell; the placed box comes
    // from the native view, by the occurrence's instance path.
    std::map<std::string, CanvasPmBox> placed;
    {
        const lay::LayoutViewBase* v = host_->view();
        const lay::CellView& cv = v->cellview(static_cast<unsigned>(v->active_cellview_index()));
        // The database unit is in micrometres and one micrometre is 1e6 pm, so a unit of 0.001
        // makes 1000 pm per coordinate step.
        const double pmPerUnit = cv.layout()->dbu() * 1e6;
        for (db::LayerIterator l = cv.layout()->begin_layers(); !l.at_end(); ++l) {
            const auto [layer, props] = *l;
            if (props->layer != 1) continue;
            for (db::RecursiveShapeIterator it(*cv.layout(), *cv.cell(), layer, false); !it.at_end(); ++it) {
                // Moves the box from the shape's own cell into the top cell. The array turns by 90
                // degrees, so the result is still the exact box.
                const db::Box box = it.shape().bbox().transformed(it.trans());
                // A shape whose path cannot be formed is stored under "?". A member missing from
                // the map makes the lookup in boxOf throw, so the test cannot go on with a wrong
                // box.
                placed[nativeInstancePath("TOP", *cv.layout(), it.path()).value_or("?")] = {
                    std::llround(box.left() * pmPerUnit), std::llround(box.bottom() * pmPerUnit),
                    std::llround(box.right() * pmPerUnit), std::llround(box.top() * pmPerUnit)};
            }
        }
    }
    const auto boxOf = [&](const DisplayShapeId* s) { return placed.at(s->occurrences.front().instancePath); };
    const auto centreX = [&](const DisplayShapeId* s) { return (boxOf(s).left + boxOf(s).right) / 2; };
    const auto centreY = [&](const DisplayShapeId* s) { return (boxOf(s).bottom + boxOf(s).top) / 2; };
    const DisplayShapeId* hidden = members[3];
    const DisplayShapeId* neighbour = nullptr;
    for (const DisplayShapeId* m : members) {
        if (m == hidden) continue;
        // Distance is the sum of the x and y offsets between the centres; on a tie the earlier
        // member is kept.
        const auto d = [&](const DisplayShapeId* s) {
            return std::llabs(centreX(s) - centreX(hidden)) + std::llabs(centreY(s) - centreY(hidden));
        };
        if (neighbour == nullptr || d(m) < d(neighbour)) neighbour = m;
    }
    // 300 nm of space on each side keeps both boxes, and some background around them, inside the
    // view.
    const std::int64_t margin = 300000;
    host_->setDocumentActive(true);
    const CanvasPmBox a = boxOf(hidden);
    const CanvasPmBox b = boxOf(neighbour);
    ASSERT_TRUE(host_->zoomToBoxPm({std::min(a.left, b.left) - margin, std::min(a.bottom, b.bottom) - margin,
                                    std::max(a.right, b.right) + margin, std::max(a.top, b.top) + margin}));
    const auto grab = [&] {
        // Lets the event loop run so that the canvas can redraw before it is grabbed. The fixed
        // pixel format makes colours from the two images directly comparable.
        hosttest::spin(200);
        return host_->canvasWidget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    const QImage before = grab();
    // Read back after the zoom, because pixels must be mapped with the box the view really shows,
    // which need not be the one asked for.
    const CanvasPmBox view = host_->viewBoxPm();
    // The background: the most common colour of the pixels outside every shape.
    std::map<QRgb, int> outside;
    for (int y = 0; y < before.height(); y += 3) {
        for (int x = 0; x < before.width(); x += 3) {
            // The reverse of the mapping in drawnAround, from pixel to world point. Every third
            // pixel in both directions is enough to find the commonest colour.
            const std::int64_t wx = view.left + static_cast<std::int64_t>(x * (view.right - view.left) / before.width());
            const std::int64_t wy =
                view.bottom + static_cast<std::int64_t>((before.height() - 1 - y) * (view.top - view.bottom) / before.height());
            bool inside = false;
            for (const auto& [path, s] : placed) {
                // Each box is widened by 500 pm, so points right at an edge are not taken for
                // background.
                inside = inside || (wx >= s.left - 500 && wx <= s.right + 500 && wy >= s.bottom - 500 && wy <= s.top + 500);
            }
            if (!inside) ++outside[before.pixel(x, y)];
        }
    }
    ASSERT_FALSE(outside.empty());
    const QRgb background =
        std::max_element(outside.begin(), outside.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    // Proves that the occurrence was drawn at all; otherwise finding no drawn pixels after the
    // hide would mean nothing.
    ASSERT_GT(drawnAround(before, view, centreX(hidden), centreY(hidden), background), 2);

    ASSERT_TRUE(host_->hideSelectedOccurrences({token(hidden->displayId)}).ok);
    // With an unchanged box, the same world points fall on the same pixels in both images, which
    // the comparisons below rely on.
    EXPECT_EQ(host_->viewBoxPm(), view) << "the box is kept";
    const QImage after = grab();
    EXPECT_EQ(drawnAround(after, view, centreX(hidden), centreY(hidden), background), 0) << "background";
    // The count before the hide is the reference: an equal count afterwards shows that the rebuilt
    // view still draws the neighbour in this window.
    const int neighbourBefore = drawnAround(before, view, centreX(neighbour), centreY(neighbour), background);
    EXPECT_GT(neighbourBefore, 2);
    EXPECT_EQ(drawnAround(after, view, centreX(neighbour), centreY(neighbour), background), neighbourBefore)
        << "the neighbour drawn as before";
}
