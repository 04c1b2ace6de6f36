// Hiding and showing final occurrences of real published files: one inside
// an array of arefs.gds (rotated and mirrored lattices, 0.5 nm database
// unit), one at the top of the 70,000-shape t166_au.gds.
#include <gtest/gtest.h>

#include "FinalOccurrenceFixture.h"
#include "TestSupport.h"

namespace {

using finaltest::s;
using finaltest::Token;
using P = CanvasHostProbe;

class CanvasFinalOccurrenceRealFiles : public finaltest::FinalOccurrenceFixture {
protected:
    // Hides the token of id, checks the flat view, shows it again.
    void hideAndShow(std::uint64_t id) {
        const Token t = token(id);
        const CanvasCommandResult hide = host_->hideSelectedOccurrences({t});
        ASSERT_TRUE(hide.ok) << s(hide.message);
        EXPECT_TRUE(P::finalOccurrenceViewActive(*host_));
        EXPECT_EQ(identityShapes(), index_->size() - 1);
        EXPECT_TRUE(host_->verifyViewIdentity());
        EXPECT_EQ(host_->hiddenSelectionDisplayId(), id);
        EXPECT_EQ(host_->view()->cellviews(), 1u);
        const CanvasCommandResult shown = show(host_->hiddenOccurrences());
        ASSERT_TRUE(shown.ok) << s(shown.message);
        host_->clearHiddenOccurrenceState();
        EXPECT_EQ(identityShapes(), index_->size());
        EXPECT_TRUE(host_->verifyViewIdentity());
        EXPECT_EQ(host_->view()->cellviews(), 1u);
    }
};

TEST_F(CanvasFinalOccurrenceRealFiles, ArefsHideOneArrayMemberAndShowIt) {
    TV_REQUIRE_REAL_TESTDATA();
    open(tvtest::realTestDataDir() / "gds" / "arefs.gds");
    const std::vector<std::uint64_t> inArray = idsWhere(true);
    ASSERT_EQ(inArray.size(), 384u) << "one boundary in 384 array members";
    ASSERT_EQ(index_->size(), 384u);
    hideAndShow(inArray[inArray.size() / 2]);
}

TEST_F(CanvasFinalOccurrenceRealFiles, T166HideOneTopShapeAndShowIt) {
    TV_REQUIRE_REAL_TESTDATA();
    open(tvtest::realTestDataDir() / "gds" / "t166_au.gds");
    const std::vector<std::uint64_t> atTop = idsWhere(false);
    ASSERT_EQ(atTop.size(), 69999u);
    hideAndShow(atTop[12345]);
}

}  // namespace
