/*
 * Checks a layout sidecar through its whole life: built from a draft and the native geometry's
 * ids, given writer rows as provisional bindings, confirmed, and looked up by source key through
 * the reader's identity index. Refusals are pinned by status number and message, mostly in tables
 * where a case spoils valid input. Small hand-made fixtures feed many of the tests; the others
 * write a GDS file to a temporary directory and read it back. Where a shortcut exists, its answer
 * is compared with the full check's, and static counters on LayoutBusinessSidecarV2 show which
 * path ran. Those counters outlive a test, so they are compared with a value read beforehand, not
 * with fixed numbers.
 */
#include "GDS/LayoutBusinessSidecar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <tuple>
#include <utility>

#include "GDS/LayoutBusinessSidecarIndex.h"
#include "GDS/PreparedLayoutGeometry.h"
#include "GdsTestWriter.h"
#include "ReaderTestSupport.h"
#include "TestSupport.h"

namespace {

using Edit = std::function<void(LayoutBusinessSidecarV2&, std::vector<std::uint64_t>&)>;

// Sets only the id, the cell name, the shape ordinal and the occurrences; the rest of the key, the
// dose and the attributes keep their defaults. Nothing is validated here, so tests can also make
// the zero ids and empty cell names that a draft has to refuse.
SidecarLocalShape shape(std::uint64_t id, std::string cell, std::uint64_t ordinal,
                        std::vector<SidecarSourceOccurrence> occurrences) {
    SidecarLocalShape s;
    s.localShapeId = id;
    s.sourceKey.sourceCellName = std::move(cell);
    s.sourceKey.sourceShapeOrdinal = ordinal;
    s.occurrences = std::move(occurrences);
    return s;
}

// Shape 9 sits in TOP itself; shape 4 in A, which TOP places twice. Added out
// of id order, as nothing obliges a draft to be sorted.
LayoutBusinessSidecarV2 draft() {
    // The last argument is the active root. It must name one of the cell identities added below,
    // or the build refuses the draft with status 1.
    LayoutBusinessSidecarV2 d({"/w/chip.gds", "chip.gds", 1234, 1e-6, 1e-9, "gds-reader:r1"}, {"task-1", "r1", "TOP"}, 2,
                              "TOP");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot stand in a function that returns one.
    EXPECT_TRUE(d.addCellIdentity({1, "A", false}));
    EXPECT_TRUE(d.addCellIdentity({2, "TOP", true}));
    // The order matters to the build tests, which edit by position: in a draft localShapes[0] is
    // shape 9 and localShapes[1] is shape 4. A built sidecar is sorted by id, so there the
    // positions are the other way round.
    EXPECT_TRUE(d.addLocalShape(shape(9, "TOP", 0, {{"TOP", "TOP", 0}})));
    EXPECT_TRUE(d.addLocalShape(shape(4, "A", 0, {{"TOP", "TOP/A[0]", 0}, {"TOP", "TOP/A[1]", 1}})));
    return d;
}

// A refused build leaves the pointer null, and the tests dereference it without asking, so they
// rely on draft() and this id list staying acceptable. In the result localShapes[0] is shape 4
// with two occurrences and localShapes[1] is shape 9 with one.
std::shared_ptr<const LayoutBusinessSidecarV2> built() {
    const SidecarResult result = buildLayoutBusinessSidecar(draft(), {9, 4});
    EXPECT_TRUE(result.ok()) << result.message;
    return result.sidecar;
}

// Only the shape id, the instance path, the row id and the staged file vary. The publish task is
// fixed to "pub-1", so a check of these rows must be asked for that task, and the row starts
// unconfirmed as the writer row check demands.
GdsCandidateBinding row(std::uint64_t shapeId, const std::string& path, std::int64_t rowId, const std::string& staged) {
    return {shapeId, "TOP", path, staged, "chip", "Orig_Layer_1", rowId, "pub-1", false};
}

// One row per occurrence of built(), over two staged files.
std::vector<GdsCandidateBinding> rows() {
    // The positions are used by the edits further down: row 0 belongs to shape 9, rows 1 and 2 to
    // shape 4. The staged files come as b, a, a, neither sorted nor unique, which lets a test see
    // that the publish state lists them sorted and once each.
    return {row(9, "TOP", 1, "/s/b.db"), row(4, "TOP/A[0]", 2, "/s/a.db"), row(4, "TOP/A[1]", 3, "/s/a.db")};
}

// Runs each edit on otherwise valid input and requires the exact status and message. The order of
// the checks shows where one edit trips several: the repeated shape id, for instance, also repeats
// that shape's key, and the answer is still status 2.
TEST(LayoutBusinessSidecar, BuildChecksInOrder) {
    struct Case {
        const char* name;
        Edit edit;
        int status;
        const char* message;
    };
    const char* identity = "source, task, generation, or root identity is invalid";
    const char* occurrence = "invalid or duplicate source occurrence";
    // The edits write the fields directly, since addLocalShape would already refuse some of these
    // states. A status stands for a kind of fault: 1 identity, 2 repeated shape id, 3 shape
    // unknown to the native ids, 4 bad or extra native id, 5 occurrence, 6 binding. The case with
    // top "OTHER" shows that the top cell does not tell occurrences apart: "TOP/A[1]" with ordinal
    // 1 is already there under "TOP", so it counts as a duplicate.
    const Case cases[] = {
        {"valid", [](auto&, auto&) {}, 0, ""},
        {"empty source path", [](auto& d, auto&) { d.sourcePath.clear(); }, 1, identity},
        {"empty file name", [](auto& d, auto&) { d.sourceFileName.clear(); }, 1, identity},
        {"empty source identity", [](auto& d, auto&) { d.sourceIdentity.clear(); }, 1, identity},
        {"user unit not a number", [](auto& d, auto&) { d.userUnitMetres = std::nan(""); }, 1, identity},
        {"database unit 0", [](auto& d, auto&) { d.databaseUnitMetres = 0; }, 1, identity},
        {"empty task", [](auto& d, auto&) { d.taskId.clear(); }, 1, identity},
        {"empty reader", [](auto& d, auto&) { d.readerIdentity.clear(); }, 1, identity},
        {"empty selected root", [](auto& d, auto&) { d.selectedRootName.clear(); }, 1, identity},
        {"generation 0", [](auto& d, auto&) { d.generation = 0; }, 1, identity},
        {"empty active root", [](auto& d, auto&) { d.activeRootName.clear(); }, 1, identity},
        {"active root without a cell identity", [](auto& d, auto&) { d.activeRootName = "A2"; }, 1,
         "active root is absent from cell identities"},
        {"duplicate local shape id", [](auto& d, auto&) { d.localShapes.push_back(d.localShapes[0]); }, 2,
         "duplicate sidecar local shape id"},
        {"occurrence without a path", [](auto& d, auto&) { d.localShapes[1].occurrences.edit()[0].instancePath.clear(); }, 5,
         occurrence},
        {"occurrence without a top", [](auto& d, auto&) { d.localShapes[1].occurrences.edit()[1].topCellName.clear(); }, 5,
         occurrence},
        {"same path and ordinal under another top",
         [](auto& d, auto&) { d.localShapes[1].occurrences.push_back({"OTHER", "TOP/A[1]", 1}); }, 5, occurrence},
        {"incomplete binding",
         [](auto& d, auto&) { d.localShapes[0].bindings.push_back(row(9, "TOP", 0, "/s/b.db")); }, 6,
         "publish binding is incomplete"},
        {"native id twice", [](auto&, auto& ids) { ids.push_back(4); }, 4, "native geometry ids are invalid or duplicated"},
        {"native id 0", [](auto&, auto& ids) { ids.push_back(0); }, 4, "native geometry ids are invalid or duplicated"},
        {"native layout lacks a shape", [](auto&, auto& ids) { ids = {9}; }, 3, "native geometry lacks a sidecar record id"},
        {"native layout has an extra shape", [](auto&, auto& ids) { ids.push_back(12); }, 4,
         "native geometry contains an unexpected id"},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so that one case's fault cannot reach the next.
        LayoutBusinessSidecarV2 d = draft();
        std::vector<std::uint64_t> ids = {9, 4};
        c.edit(d, ids);
        const SidecarResult result = buildLayoutBusinessSidecar(d, ids);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        // A sidecar is handed out exactly when the status is 0; a refusal must not leave a
        // half-built one behind.
        EXPECT_EQ(result.sidecar != nullptr, c.status == 0) << c.name;
    }

    const std::shared_ptr<const LayoutBusinessSidecarV2> sidecar = built();
    ASSERT_EQ(sidecar->localShapes.size(), 2u);
    EXPECT_EQ(sidecar->localShapes[0].localShapeId, 4u) << "sorted by id";
    EXPECT_EQ(sidecar->localShapes[1].localShapeId, 9u);
    // The draft lists 9 before 4. Swapping the two gives the rising order of the built sidecar, so
    // the two can then be compared whole.
    LayoutBusinessSidecarV2 sorted = draft();
    std::swap(sorted.localShapes[0], sorted.localShapes[1]);
    EXPECT_EQ(*sidecar, sorted) << "a copy of the draft's fields, nothing else";
}

// A native build hands its ids over as runs: every list answers as itself
// listed one by one, whether the draft's ids rise or not.
TEST(LayoutBusinessSidecar, IdsAsRunsGetTheAnswersOfTheirList) {
    // Makes ids 1, 2, 3 in A and 7, 8 in TOP: two runs of consecutive ids with a gap between them.
    // That lets the cases drop an id from inside a run or from an end, and put in one that falls
    // into the gap.
    const auto rising = [] {
        LayoutBusinessSidecarV2 d({"/p", "p", 1, 1e-6, 1e-9, "gds-reader:r"}, {"t", "r", "TOP"}, 1, "TOP");
        EXPECT_TRUE(d.addCellIdentity({1, "A", false}));
        EXPECT_TRUE(d.addCellIdentity({2, "TOP", true}));
        for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(d.addLocalShape(shape(1 + i, "A", i, {{"TOP", "TOP/A", 0}})));
        for (std::uint64_t i = 0; i < 2; ++i) EXPECT_TRUE(d.addLocalShape(shape(7 + i, "TOP", i, {{"TOP", "TOP", 0}})));
        return d;
    };
    const char* lacks = "native geometry lacks a sidecar record id";
    const char* unexpected = "native geometry contains an unexpected id";
    const char* invalid = "native geometry ids are invalid or duplicated";
    struct Case {
        const char* name;
        LayoutBusinessSidecarV2 draft;
        std::vector<std::uint64_t> ids;
        int status;
        const char* message;
    };
    // Some lists hold two faults and so fix which one is reported. In {1, 2, 4, 7, 8} the id 3 is
    // missing and 4 is unknown, and the missing one decides. A zero or a repeat is refused with
    // status 4 even though the list covers all five shapes. Order alone is no fault: {7, 8, 1, 2,
    // 3} is accepted.
    const Case cases[] = {
        {"the draft's ids", rising(), {1, 2, 3, 7, 8}, 0, ""},
        {"the same ids out of order", rising(), {7, 8, 1, 2, 3}, 0, ""},
        {"one missing at the end", rising(), {1, 2, 3, 7}, 3, lacks},
        {"one missing inside a run", rising(), {1, 3, 7, 8}, 3, lacks},
        {"none", rising(), {}, 3, lacks},
        {"one more", rising(), {1, 2, 3, 7, 8, 9}, 4, unexpected},
        {"another in place of one", rising(), {1, 2, 4, 7, 8}, 3, lacks},
        {"zero", rising(), {0, 1, 2, 3, 7, 8}, 4, invalid},
        {"a repeat", rising(), {1, 2, 3, 3, 7, 8}, 4, invalid},
        {"a draft out of id order", draft(), {4, 9}, 0, ""},
        {"a draft out of id order, one missing", draft(), {9}, 3, lacks},
    };
    for (const Case& c : cases) {
        // The ids go in one at a time in the case's own order, zeros and repeats included, so both
        // forms of the build are asked about the same sequence.
        ShapeIdRuns runs;
        for (std::uint64_t id : c.ids) runs.push_back(id);
        const SidecarResult listed = buildLayoutBusinessSidecar(c.draft, c.ids);
        const SidecarResult asRuns = buildLayoutBusinessSidecar(c.draft, runs);
        EXPECT_EQ(listed.status, c.status) << c.name;
        EXPECT_EQ(listed.message, c.message) << c.name;
        // The runs are compared with the list's answer rather than with the table. If only these
        // lines fail, the fault lies in the handling of runs and not in the expected values.
        EXPECT_EQ(asRuns.status, listed.status) << c.name;
        EXPECT_EQ(asRuns.message, listed.message) << c.name;
        // ASSERT, because the comparison below dereferences both pointers once the listed one is
        // known to be set.
        ASSERT_EQ(asRuns.sidecar != nullptr, listed.sidecar != nullptr) << c.name;
        if (listed.sidecar != nullptr) {
            EXPECT_EQ(*asRuns.sidecar, *listed.sidecar) << c.name;
        }
    }
}

// A refused add must leave the draft as it was, which the two size checks confirm after a mix of
// refused and accepted adds. Empty occurrence lists are accepted at this stage.
TEST(LayoutBusinessSidecar, DraftsRefuseZeroEmptyAndRepeatedIdentities) {
    LayoutBusinessSidecarV2 d({"/p", "p", 1, 1e-6, 1e-9, "gds-reader:r"}, {"t", "r", "TOP"}, 1, "TOP");
    EXPECT_FALSE(d.addCellIdentity({0, "X", false}));
    EXPECT_FALSE(d.addCellIdentity({5, "", false}));
    EXPECT_TRUE(d.addCellIdentity({1, "TOP", true}));
    // The id and the name of a cell must each be unique on their own: here id 1 comes again with a
    // new name, and on the next line the name "TOP" comes again with a new id.
    EXPECT_FALSE(d.addCellIdentity({1, "Y", false}));
    EXPECT_FALSE(d.addCellIdentity({2, "TOP", false}));
    EXPECT_EQ(d.cellIdentities.size(), 1u);
    EXPECT_FALSE(d.addLocalShape(shape(0, "TOP", 0, {})));
    EXPECT_FALSE(d.addLocalShape(shape(3, "", 0, {})));
    EXPECT_TRUE(d.addLocalShape(shape(3, "TOP", 0, {})));
    // The other ordinal makes this a different source key, yet it is refused: the repeated id is
    // enough.
    EXPECT_FALSE(d.addLocalShape(shape(3, "TOP", 1, {})));
    EXPECT_EQ(d.localShapes.size(), 1u);
}

// Ids a build adds are consecutive and rising; a repeat is still refused once
// they come out of order, wherever in the earlier runs it falls.
TEST(LayoutBusinessSidecar, DraftsRefuseAnIdGivenBeforeInAnyOrder) {
    // No cell identity is added here, and the shapes are accepted all the same: adding a shape
    // does not require its cell to be known yet.
    LayoutBusinessSidecarV2 d({"/p", "p", 1, 1e-6, 1e-9, "gds-reader:r"}, {"t", "r", "TOP"}, 1, "TOP");
    // The first four adds make the runs 3 to 5 and 9. The refused ids then hit the newest id (9),
    // the inside of a run (4), its first (3) and its last (5). Between them 2 goes below all that
    // came before, 10 follows 9, and 6 lands in the gap, where its repeat must be noticed too.
    const std::vector<std::pair<std::uint64_t, bool>> steps = {
        {3, true},  {4, true},  {5, true},  {9, true},  {9, false}, {4, false}, {2, true},
        {3, false}, {5, false}, {10, true}, {6, true},  {6, false}, {1, true},  {9, false}};
    // Counts the accepted steps from the table, eight as it stands, so that the final size check
    // follows when steps are added.
    std::size_t added = 0;
    for (const auto& [id, accepted] : steps) {
        EXPECT_EQ(d.addLocalShape(shape(id, "TOP", id, {})), accepted) << "id " << id;
        added += accepted ? 1 : 0;
    }
    EXPECT_EQ(d.localShapes.size(), added);
}

// A local shape holds its key's rarely set fields and its attributes out of
// line: every field still survives copies, takes part in ==, and changes in
// one copy alone.
TEST(LayoutBusinessSidecar, ALocalShapeKeepsEveryFieldThroughCopies) {
    // No field is left at its default, so a field lost in packing or copying shows up. After the
    // name come kind 7, shape ordinal 12, optional ordinal 3, auxiliary value 99, layer 4 and
    // datatype 6. The name has 32 characters, more than the usual std::string implementations keep
    // inside the object.
    const GdsShapeSourceKey full{"CELL_WITH_A_NAME_LONGER_THAN_SSO", 7, 12, 3, 99, 4, 6};
    SidecarLocalShape a;
    a.localShapeId = 5;
    a.sourceKey = SidecarShapeKey(full);
    a.dose = 2.5;
    a.setExtra("note");
    a.setOrgID(11);
    a.setGroupID(12);
    // The shape stores the key in a packed form; key() must unpack it to the very key it was made
    // from, and the packed form must also compare equal to the plain one.
    EXPECT_EQ(a.sourceKey.key(), full);
    EXPECT_TRUE(a.sourceKey == full);
    // The name carries its hash along. It has to be the value gdsCellNameHash gives for the same
    // text, for the empty name of a default key as well.
    EXPECT_EQ(a.sourceKey.sourceCellName.nameHash(), gdsCellNameHash(full.sourceCellName));
    EXPECT_EQ(SidecarShapeKey().key(), GdsShapeSourceKey{});
    EXPECT_EQ(SidecarShapeKey().sourceCellName.nameHash(), gdsCellNameHash(""));

    SidecarLocalShape copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_EQ(std::make_tuple(copy.extra(), copy.orgID(), copy.groupID()), std::make_tuple("note", 11, 12));

    // Each field differs alone, in a copy; the original stays as it was.
    const std::vector<std::pair<const char*, std::function<void(SidecarLocalShape&)>>> changes = {
        {"cell name", [](SidecarLocalShape& s) { s.sourceKey.sourceCellName = "OTHER"; }},
        {"kind", [](SidecarLocalShape& s) { s.sourceKey.sourceCellName.setRest(8, 3, 99); }},
        {"optional ordinal absent",
         [](SidecarLocalShape& s) { s.sourceKey.sourceCellName.setRest(7, std::nullopt, 99); }},
        {"auxiliary value", [](SidecarLocalShape& s) { s.sourceKey.sourceCellName.setRest(7, 3, 0); }},
        {"ordinal", [](SidecarLocalShape& s) { s.sourceKey.sourceShapeOrdinal = 13; }},
        {"layer", [](SidecarLocalShape& s) { s.sourceKey.layer = 5; }},
        {"datatype", [](SidecarLocalShape& s) { s.sourceKey.datatype = 0; }},
        {"extra", [](SidecarLocalShape& s) { s.setExtra(""); }},
        {"orgID", [](SidecarLocalShape& s) { s.setOrgID(-1); }},
        {"groupID", [](SidecarLocalShape& s) { s.setGroupID(-1); }},
        {"dose", [](SidecarLocalShape& s) { s.dose = 1.0; }},
    };
    for (const auto& [name, change] : changes) {
        // A fresh copy for each change, so that exactly one field differs from the original. If
        // the copies shared their out-of-line part without parting on a write, the change would
        // show in the original, which the last checks of the loop look for.
        SidecarLocalShape changed = a;
        change(changed);
        EXPECT_FALSE(changed == a) << name;
        // The accessors must show the change as well. This catches a setter whose effect
        // operator== notices but no getter returns.
        EXPECT_FALSE(changed.sourceKey.key() == full && changed.sourceKey == a.sourceKey && changed.dose == a.dose &&
                     changed.extra() == a.extra() && changed.orgID() == a.orgID() && changed.groupID() == a.groupID())
            << name;
        // Comparing packed keys must agree with comparing unpacked ones. For the cell name, kind
        // or layer both sides are false; for the attributes and the dose, which are not part of
        // the key, both are true.
        EXPECT_EQ(changed.sourceKey == a.sourceKey, changed.sourceKey.key() == full) << name;
        // After a new name the hash must belong to that name, and setRest, which changes the
        // fields beside the name, must leave it right.
        EXPECT_EQ(changed.sourceKey.sourceCellName.nameHash(), gdsCellNameHash(changed.sourceKey.sourceCellName))
            << name;
        EXPECT_EQ(a.sourceKey.key(), full) << name;
        EXPECT_EQ(std::make_tuple(a.dose, a.extra(), a.orgID(), a.groupID()), std::make_tuple(2.5, "note", 11, 12))
            << name;
    }

    // Renaming keeps the other fields of the key; a shape left at the
    // defaults equals one whose attributes were set to them.
    SidecarLocalShape renamed = a;
    // The kind, the optional ordinal and the auxiliary value are reached through the cell name
    // member, so assigning a new name could easily wipe them. Only the name may change here.
    renamed.sourceKey.sourceCellName = "B";
    EXPECT_EQ(renamed.sourceKey.key(), (GdsShapeSourceKey{"B", 7, 12, 3, 99, 4, 6}));
    SidecarLocalShape plain;
    SidecarLocalShape reset;
    // Writing the default values may create storage that an untouched shape does not have;
    // equality must look at the values and not at whether that storage exists.
    reset.setExtra("");
    reset.setOrgID(-1);
    reset.setGroupID(-1);
    EXPECT_EQ(plain, reset);
    EXPECT_EQ(std::make_tuple(plain.extra(), plain.orgID(), plain.groupID()), std::make_tuple("", -1, -1));
}

// Takes each case through three checks: writer rows with candidates, the same rows as their own
// candidates, and the staging's form. The refusals past status 1 are also put to a base whose
// shape ids do not rise. After the table come the contents of an accepted sidecar.
TEST(LayoutBusinessSidecar, WriterRowsBecomeTheProvisionalBindings) {
    const std::shared_ptr<const LayoutBusinessSidecarV2> base = built();
    using Rows = std::vector<GdsCandidateBinding>;
    // The two lists start out equal, so an edit of one alone also makes them differ from each
    // other.
    struct Case {
        const char* name;
        std::function<void(std::string&, Rows&, Rows&)> edit;  // task, writer rows, candidates
        int status;
        const char* message;
    };
    const char* badRow = "writer row binding is incomplete or has invalid status";
    const char* badCandidate = "candidate binding is incomplete or has invalid status";
    // Writer rows are judged before candidates. With row id 0 in a writer row the candidate no
    // longer matches it either, and the answer is still the row's own status 2. In the same way a
    // dropped writer row is reported as an uncovered occurrence, not as a candidate without a row.
    // Giving w[2] row id 2 makes it collide with w[1], which has that id in the same staged file
    // and table.
    const Case cases[] = {
        {"valid", [](auto&, auto&, auto&) {}, 0, ""},
        {"no publish task", [](std::string& t, auto&, auto&) { t.clear(); }, 1, "publish task or base sidecar state is invalid"},
        {"row already confirmed", [](auto&, Rows& w, auto&) { w[1].confirmed = true; }, 7, badRow},
        {"row id 0", [](auto&, Rows& w, auto&) { w[1].rowId = 0; }, 2, badRow},
        {"row of another task", [](auto&, Rows& w, auto&) { w[1].taskId = "pub-2"; }, 2, badRow},
        {"row without a table", [](auto&, Rows& w, auto&) { w[2].tableName.clear(); }, 2, badRow},
        {"row of no occurrence", [](auto&, Rows& w, auto&) { w[2].instancePath = "TOP/A[7]"; }, 5,
         "writer row has no sidecar occurrence"},
        {"two rows of one occurrence", [](auto&, Rows& w, auto&) { w.push_back(row(4, "TOP/A[0]", 9, "/s/a.db")); }, 4,
         "writer rows duplicate an occurrence or artifact row"},
        {"two occurrences in one row", [](auto&, Rows& w, auto&) { w[2].rowId = 2; }, 4,
         "writer rows duplicate an occurrence or artifact row"},
        {"an occurrence without a row", [](auto&, Rows& w, auto&) { w.pop_back(); }, 3,
         "writer rows do not cover every sidecar occurrence"},
        {"candidate confirmed", [](auto&, auto&, Rows& c) { c[0].confirmed = true; }, 7, badCandidate},
        {"candidate incomplete", [](auto&, auto&, Rows& c) { c[0].stagedPath.clear(); }, 6, badCandidate},
        {"candidate repeated", [](auto&, auto&, Rows& c) { c.push_back(c[0]); }, 4, "candidate duplicates an occurrence"},
        {"candidate of no row", [](auto&, auto&, Rows& c) { c[0].instancePath = "TOP/A[7]"; }, 5,
         "candidate binding has no writer row"},
        {"candidate differing from its row", [](auto&, auto&, Rows& c) { c[0].rowId = 44; }, 6,
         "candidate binding differs from its writer row"},
        {"a row without a candidate", [](auto&, auto&, Rows& c) { c.pop_back(); }, 3,
         "candidate bindings do not cover all writer rows"},
        {"shape id of no local shape",
         [](auto&, Rows& w, Rows& c) {
             w[0].sidecarShapeId = 77;  // the shape id is part of the occurrence
             c[0].sidecarShapeId = 77;
         },
         5, "writer row has no sidecar occurrence"},
        {"row bound to the other shape of its occurrence", [](auto&, Rows& w, auto&) { w[1].sidecarShapeId = 9; }, 5,
         "writer row has no sidecar occurrence"},
        // Several faults: the first row in the given order that fails decides.
        {"a repeated row before a row of no occurrence",
         [](auto&, Rows& w, auto&) {
             // This edit holds three faults: row 2 repeats row 1, row 3 names no occurrence, and
             // TOP/A[1] is left uncovered. The repeat comes first in the list, so it decides.
             w[2] = w[1];
             w.push_back(row(4, "TOP/A[7]", 9, "/s/a.db"));
         },
         4, "writer rows duplicate an occurrence or artifact row"},
        {"a row of no occurrence before a repeated row",
         [](auto&, Rows& w, auto&) {
             // The reverse of the case before: the unknown path now stands at position 1 and the
             // repeated row at position 3, so the answer changes to status 5.
             w[1].instancePath = "TOP/A[7]";
             w.push_back(w[0]);
         },
         5, "writer row has no sidecar occurrence"},
        {"a repeated candidate before a candidate of no row",
         [](auto&, auto&, Rows& c) {
             // The same question for the candidates. The writer rows stay valid here, as otherwise
             // they would be refused before any candidate is looked at.
             c[2] = c[1];
             c.push_back(row(4, "TOP/A[7]", 9, "/s/a.db"));
         },
         4, "candidate duplicates an occurrence"},
    };
    // A built sidecar lists its shapes by rising id and takes the sort shape
    // by shape; one whose ids do not rise sorts its occurrences whole and
    // refuses the same rows with the same answers.
    LayoutBusinessSidecarV2 unordered = *base;
    // The ids now read 9, 4, which is enough to make the check take the sort of all occurrences at
    // once.
    std::swap(unordered.localShapes[0], unordered.localShapes[1]);
    // The starting value of the counter; `refusals` counts the checks made on the unordered base
    // since then, each of which must add exactly one.
    const std::uint64_t fallbacks = LayoutBusinessSidecarV2::occurrenceSortFallbacks();
    std::uint64_t refusals = 0;
    for (const Case& c : cases) {
        std::string task = "pub-1";
        Rows writerRows = rows();
        Rows candidates = rows();
        c.edit(task, writerRows, candidates);
        // Every check adds one, refused ones included, even the one turned down for its empty
        // task. The three checks of a case therefore end at checks + 3.
        const std::uint64_t checks = LayoutBusinessSidecarV2::writerRowChecks();
        const SidecarResult result = LayoutBusinessSidecarV2::validateWriterRows(*base, task, writerRows, candidates);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_EQ(LayoutBusinessSidecarV2::writerRowChecks(), checks + 1) << c.name;
        // The staging's rows are their own candidates: it refuses them as
        // the check of the rows against themselves does, in one pass too.
        const SidecarResult own = LayoutBusinessSidecarV2::validateWriterRows(*base, task, writerRows, writerRows);
        // The rows are copied into a deque because this call consumes what it is given, and
        // writerRows is still needed for the unordered base below.
        const SidecarResult staged = LayoutBusinessSidecarV2::validateStagedRows(
            *base, task, std::deque<GdsCandidateBinding>(writerRows.begin(), writerRows.end()));
        EXPECT_EQ(std::tie(staged.status, staged.message), std::tie(own.status, own.message)) << c.name;
        EXPECT_EQ(LayoutBusinessSidecarV2::writerRowChecks(), checks + 3) << c.name;
        // What a check accepted the publication gate takes without a pass
        // over the rows again.
        for (const SidecarResult* made : {&result, &own, &staged}) {
            // The three results need not agree. A case that spoils only the candidates refuses
            // `result`, while `own` and `staged` never see those candidates and are accepted, so
            // their sidecars are still put to the gate.
            if (!made->ok()) continue;
            // Hides the outer variable of the same name and counts something else: full checks
            // made by the gate, not sorts of all occurrences.
            const std::uint64_t fallbacks = LayoutBusinessSidecarV2::provisionalCheckFallbacks();
            EXPECT_TRUE(LayoutBusinessSidecarV2::isProvisionalOf(*base, *made->sidecar)) << c.name;
            EXPECT_EQ(LayoutBusinessSidecarV2::provisionalCheckFallbacks(), fallbacks) << c.name;
            EXPECT_EQ(LayoutBusinessSidecarV2::writerRowChecks(), checks + 3) << c.name;
        }
        // The accepted case and the one refused for its empty task are not tried on the unordered
        // base, so that one sort of all occurrences is expected for each case that gets past this
        // line.
        if (c.status == 0 || c.status == 1) continue;
        // Reading the counter before the unordered check shows that the checks on the sorted base
        // did not add to it.
        EXPECT_EQ(LayoutBusinessSidecarV2::occurrenceSortFallbacks(), fallbacks + refusals) << c.name;
        const SidecarResult fromUnordered =
            LayoutBusinessSidecarV2::validateWriterRows(unordered, task, writerRows, candidates);
        EXPECT_EQ(fromUnordered.status, c.status) << c.name;
        EXPECT_EQ(fromUnordered.message, c.message) << c.name;
        // The increment inside the macro is deliberate and takes effect once, as gtest evaluates
        // the arguments of EXPECT_EQ a single time.
        EXPECT_EQ(LayoutBusinessSidecarV2::occurrenceSortFallbacks(), fallbacks + ++refusals) << c.name;
    }

    const SidecarResult provisional = LayoutBusinessSidecarV2::validateWriterRows(*base, "pub-1", rows(), rows());
    ASSERT_TRUE(provisional.ok()) << provisional.message;
    const LayoutBusinessSidecarV2& p = *provisional.sidecar;
    // The rows name b, a, a as staged files; the state holds each once and in sorted order. The
    // closing false says the publication is not confirmed yet.
    EXPECT_EQ(p.publishState, (SidecarPublishState{"pub-1", {"/s/a.db", "/s/b.db"}, false}));
    // Bindings are placed with their shape, not in the order of the rows: shape 4 comes first in
    // the sidecar and takes rows 2 and 3, shape 9 takes row 1.
    EXPECT_EQ(p.localShapes[0].bindings, (Rows{rows()[1], rows()[2]}));
    EXPECT_EQ(p.localShapes[1].bindings, (Rows{rows()[0]}));
    EXPECT_TRUE(base->localShapes[0].bindings.empty()) << "the base is never changed";

    // The staging's own rows as candidates, moved in: the same sidecar, or
    // the same refusal.
    Rows moved = rows();
    // The rows are handed over, and the vector must be empty afterwards: the check takes them
    // instead of leaving the caller a second copy.
    const SidecarResult staged = LayoutBusinessSidecarV2::validateStagedRows(*base, "pub-1", std::move(moved));
    ASSERT_TRUE(staged.ok()) << staged.message;
    EXPECT_EQ(*staged.sidecar, p);
    EXPECT_TRUE(moved.empty());
    Rows broken = rows();
    // Row 2 becomes a repeat of row 1, so the moved-in form must give the duplicate's status 4.
    broken[2] = broken[1];
    const SidecarResult refusedToo = LayoutBusinessSidecarV2::validateStagedRows(*base, "pub-1", std::move(broken));
    EXPECT_EQ(refusedToo.status, 4);
    EXPECT_FALSE(refusedToo.ok());

    // The publication gate checks again with every binding the provisional
    // sidecar carries and must get the very same sidecar.
    Rows all;
    // Gathered shape by shape, the rows come out as 2, 3, 1 where rows() gave 1, 2, 3. The
    // equality below therefore also shows that the order of the rows does not change the sidecar.
    for (const SidecarLocalShape& s : p.localShapes) all.insert(all.end(), s.bindings.begin(), s.bindings.end());
    const SidecarResult again = LayoutBusinessSidecarV2::validateWriterRows(*base, p.publishState.publishTaskId, all, all);
    ASSERT_TRUE(again.ok()) << again.message;
    EXPECT_EQ(*again.sidecar, p);
}

namespace {

using Sidecar = std::shared_ptr<const LayoutBusinessSidecarV2>;

// The publication gate's answer as it was made before it could take the
// staging's: every binding checked again as a writer row against the
// candidate, and the sidecar made of them compared.
bool checkedAgain(const LayoutBusinessSidecarV2& candidate, const LayoutBusinessSidecarV2& provisional) {
    // The yardstick for the gate: it uses only the full check and never the shortcut under test.
    std::vector<GdsCandidateBinding> all;
    for (const SidecarLocalShape& s : provisional.localShapes) all.insert(all.end(), s.bindings.begin(), s.bindings.end());
    // A candidate without shapes has no occurrence to bind, so the answer is yes only if the
    // provisional sidecar carries no binding either.
    if (candidate.localShapes.empty()) return all.empty();
    // The same list serves as rows and as candidates, so the candidate side cannot differ from its
    // rows and only the fit with the candidate sidecar is put to the test.
    const SidecarResult checked =
        LayoutBusinessSidecarV2::validateWriterRows(candidate, provisional.publishState.publishTaskId, all, all);
    // Accepted rows are not enough. The whole sidecar must be equal, which catches changes no row
    // carries, such as an additional staged file in the publish state.
    return checked.ok() && *checked.sidecar == provisional;
}

// Copies the sidecar and changes the copy, as the shared ones are const. With a change that does
// nothing it yields an equal sidecar in another object, which the tests use to tell "the same
// sidecar" from "one that reads the same".
Sidecar edited(const Sidecar& sidecar, const std::function<void(LayoutBusinessSidecarV2&)>& change) {
    auto copy = std::make_shared<LayoutBusinessSidecarV2>(*sidecar);
    change(*copy);
    return copy;
}

// The first shape with two bindings or more.
SidecarLocalShape& boundTwice(LayoutBusinessSidecarV2& s) {
    // The result of the search is dereferenced unasked, so some shape must have two bindings. In
    // the layout made by hand shape 4 has them.
    return *std::find_if(s.localShapes.begin(), s.localShapes.end(),
                         [](const SidecarLocalShape& shape) { return shape.bindings.size() >= 2; });
}

}  // namespace

// The publication gate asks whether a provisional sidecar is what its rows
// make of the candidate. The sidecar the staging's check made answers from
// that check, with no second pass over its rows, wherever the candidate reads
// as the base it was made of; anything else is checked again. Either way the
// answer is the full check's: a copy carrying each kind of bad row the check
// refuses, a candidate of other content or already confirmed, rows made by
// hand and by a native build of a hierarchy (turned, mirrored and magnified
// placements, arrays). The same for the completion's question, whether the
// final sidecar is the provisional one confirmed.
TEST(LayoutBusinessSidecar, TheGateTakesTheStagingsCheckAndAnswersAsACheckAgain) {
    // Declared ahead of the reader and therefore destroyed after it, since locals go in reverse
    // order.
    tvtest::TempDir dir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string());
    tvtest::writeGdsFile(dir / "tree.gds", tvtest::importableGdsHierarchy(2, 3));
    const std::unique_ptr<GDSReader> reader = GDSReader::create((dir / "tree.gds").wstring().c_str(), nullptr, {});
    ASSERT_EQ(reader->prepareNativeLayout("t", "r", 1, "TOP").code, 0);
    std::vector<GdsCandidateBinding> treeRows;
    // Makes one row for each occurrence the reader found, so the rows cover the sidecar by
    // construction. The row ids are the list's size plus one, hence 1, 2, 3 and so on: unique, and
    // never the 0 that a check refuses.
    for (const SidecarLocalShape& shape : reader->nativeSidecar->localShapes) {
        for (const SidecarSourceOccurrence& o : shape.occurrences) {
            treeRows.push_back({shape.localShapeId, o.topCellName, o.instancePath, "/s/tree.db", "tree",
                                "Orig_Layer_1", static_cast<std::int64_t>(treeRows.size() + 1), "pub-1", false});
        }
    }
    // Compares with the count the test support expects, so that a reader finding too few
    // occurrences cannot pass unnoticed with rows made from its own result.
    ASSERT_EQ(treeRows.size(), tvtest::importableGdsOccurrences(2, 3));
    const struct {
        const char* name;
        Sidecar base;
        std::vector<GdsCandidateBinding> rows;
    } layouts[] = {{"by hand", built(), rows()}, {"hierarchy", reader->nativeSidecar, treeRows}};

    for (const auto& layout : layouts) {
        // The same rows go through the staging's check and, below, through the writer row check.
        // Both results are expected to let the gate answer without another pass.
        const SidecarResult staged = LayoutBusinessSidecarV2::validateStagedRows(
            *layout.base, "pub-1", std::deque<GdsCandidateBinding>(layout.rows.begin(), layout.rows.end()));
        ASSERT_TRUE(staged.ok()) << layout.name << ": " << staged.message;
        std::vector<GdsCandidateBinding> both = layout.rows;
        const SidecarResult checked = LayoutBusinessSidecarV2::validateWriterRows(*layout.base, "pub-1", both, both);
        ASSERT_TRUE(checked.ok()) << layout.name;
        const Sidecar p = staged.sidecar;
        // madeByCheck is about the object and not its content: an equal copy reads the same but
        // did not come from a check, so the gate has to go over its rows.
        const struct {
            const char* name;
            Sidecar sidecar;
            bool madeByCheck;
        } provisionals[] = {
            {"as the staging made it", p, true},
            {"as a check of the rows made it", checked.sidecar, true},
            {"an equal copy", edited(p, [](auto&) {}), false},
            {"a row dropped", edited(p, [](auto& s) { boundTwice(s).bindings.resize(boundTwice(s).bindings.size() - 1); }), false},
            {"a row repeated", edited(p, [](auto& s) { boundTwice(s).bindings.push_back(boundTwice(s).bindings[0]); }),
             false},
            {"two occurrences in one row",
             edited(p, [](auto& s) { boundTwice(s).bindings[1].rowId = boundTwice(s).bindings[0].rowId; }), false},
            {"a row of no occurrence", edited(p, [](auto& s) { s.localShapes[0].bindings[0].instancePath = "TOP/NONE"; }),
             false},
            {"a row bound to another shape",
             edited(p, [](auto& s) { s.localShapes[0].bindings[0].sidecarShapeId = s.localShapes[1].localShapeId; }),
             false},
            {"a row confirmed", edited(p, [](auto& s) { s.localShapes[0].bindings[0].confirmed = true; }), false},
            {"a row of another task", edited(p, [](auto& s) { s.localShapes[0].bindings[0].taskId = "pub-2"; }), false},
            {"a row without its table", edited(p, [](auto& s) { s.localShapes[0].bindings[0].tableName = {}; }), false},
            {"another staged file", edited(p, [](auto& s) { s.publishState.stagedDatabasePaths.push_back("/s/z.db"); }),
             false},
            {"every row for another task",
             edited(p,
                    [](auto& s) {
                        // Here the state and all the rows change together, so the sidecar is
                        // consistent again and a full check for "pub-2" accepts it. Changing a
                        // single row's task, as above, is refused.
                        s.publishState.publishTaskId = "pub-2";
                        for (SidecarLocalShape& shape : s.localShapes) {
                            for (GdsCandidateBinding& b : shape.bindings) b.taskId = "pub-2";
                        }
                    }),
             false},
        };
        // For the candidate, unlike the provisional sidecar, content is what counts: an equal copy
        // of the base still allows the shortcut, while another dose, another root or a confirmed
        // state does not.
        const struct {
            const char* name;
            Sidecar sidecar;
            bool readsAsBase;
        } candidates[] = {
            {"the base", layout.base, true},
            {"an equal copy", edited(layout.base, [](auto&) {}), true},
            {"another dose", edited(layout.base, [](auto& s) { s.localShapes[0].dose = 2.0; }), false},
            {"another root", edited(layout.base, [](auto& s) { s.activeRootName = "OTHER"; }), false},
            {"confirmed", edited(layout.base, [](auto& s) { s.publishState.publishConfirmed = true; }), false},
        };
        // Agreement alone would also hold if both answers were always no. Counting the accepted
        // pairs rules that out: four of the provisionals times the two candidates that read as the
        // base.
        int accepted = 0;
        for (const auto& c : candidates) {
            for (const auto& prov : provisionals) {
                const std::string name = std::string(layout.name) + ", " + c.name + ", " + prov.name;
                // Must come before the counters are read, because this full check itself adds to
                // writerRowChecks.
                const bool again = checkedAgain(*c.sidecar, *prov.sidecar);
                const std::uint64_t checks = LayoutBusinessSidecarV2::writerRowChecks();
                const std::uint64_t fallbacks = LayoutBusinessSidecarV2::provisionalCheckFallbacks();
                EXPECT_EQ(LayoutBusinessSidecarV2::isProvisionalOf(*c.sidecar, *prov.sidecar), again) << name;
                // Both conditions are needed. A check's own sidecar asked about a base with
                // another dose goes to the full check, and so does an equal copy asked about the
                // base itself.
                const bool fromTheCheck = prov.madeByCheck && c.readsAsBase;
                EXPECT_EQ(LayoutBusinessSidecarV2::provisionalCheckFallbacks() - fallbacks, fromTheCheck ? 0u : 1u)
                    << name;
                EXPECT_EQ(LayoutBusinessSidecarV2::writerRowChecks() - checks, fromTheCheck ? 0u : 1u) << name;
                accepted += again ? 1 : 0;
            }
        }
        // The two made by a check, an equal copy and the rows for another
        // task, each of the base and of its equal copy.
        EXPECT_EQ(accepted, 8) << layout.name;

        // The completion asks whether the final sidecar is the provisional
        // one confirmed: a confirmation of that very sidecar answers at once.
        const Sidecar twin = edited(p, [](auto&) {});
        // The shared pointer is passed here, not the object. The table below expects a
        // confirmation made this way to be recognised at once, and one made from *p to be checked
        // again.
        const Sidecar confirmed = LayoutBusinessSidecarV2::validateProvisionalBinding(p, "pub-1").sidecar;
        // ASSERT, since the table below dereferences this pointer when it makes edited copies.
        ASSERT_NE(confirmed, nullptr);
        const struct {
            const char* name;
            Sidecar sidecar;
            Sidecar of;  // the sidecar it is the confirmation of, when made of one held shared
        } finals[] = {
            {"confirmed of it", confirmed, p},
            {"confirmed of an equal copy", LayoutBusinessSidecarV2::validateProvisionalBinding(twin, "pub-1").sidecar,
             twin},
            {"confirmed of it by reference", LayoutBusinessSidecarV2::validateProvisionalBinding(*p, "pub-1").sidecar,
             nullptr},
            {"an equal copy", edited(confirmed, [](auto&) {}), nullptr},
            {"a binding unconfirmed", edited(confirmed, [](auto& s) { s.localShapes[0].bindings[0].confirmed = false; }),
             nullptr},
            {"a binding moved", edited(confirmed, [](auto& s) { s.localShapes[0].bindings[0].rowId += 100; }), nullptr},
            {"publication unconfirmed", edited(confirmed, [](auto& s) { s.publishState.publishConfirmed = false; }),
             nullptr},
            {"the provisional sidecar", p, nullptr},
        };
        // twin equals p in content but is another object. The confirmation of twin is thus
        // answered at once when asked about twin and by a full check when asked about p, with the
        // same yes both times.
        for (const Sidecar& provisional : {p, twin}) {
            for (const auto& f : finals) {
                const std::string name = std::string(layout.name) + ", " + f.name + (provisional == p ? "" : ", of a copy");
                // The expected answer comes from confirming afresh and comparing the whole
                // sidecars, so it does not lean on what isBindingOf may remember.
                const SidecarResult again = LayoutBusinessSidecarV2::validateProvisionalBinding(
                    *provisional, provisional->publishState.publishTaskId);
                const bool expected = again.ok() && *again.sidecar == *f.sidecar;
                const std::uint64_t fallbacks = LayoutBusinessSidecarV2::bindingCheckFallbacks();
                EXPECT_EQ(LayoutBusinessSidecarV2::isBindingOf(provisional, *f.sidecar), expected) << name;
                // Compares pointers: only the very sidecar that was confirmed spares the check. A
                // null `of` matches neither p nor twin, so those entries cost one fallback each
                // time.
                EXPECT_EQ(LayoutBusinessSidecarV2::bindingCheckFallbacks() - fallbacks, f.of == provisional ? 0u : 1u)
                    << name;
                // The case names take part in the test: those beginning with "confirmed of" and
                // the one reading exactly "an equal copy" are the accepted ones. Renaming a case
                // in the table above needs a look at this line.
                EXPECT_EQ(expected, std::string(f.name).rfind("confirmed of", 0) == 0 || f.name == std::string("an equal copy"))
                    << name;
            }
        }
        // Once the sidecar it confirms is gone, an equal one is confirmed
        // again.
        Sidecar gone = edited(p, [](auto&) {});
        const Sidecar ofGone = LayoutBusinessSidecarV2::validateProvisionalBinding(gone, "pub-1").sidecar;
        // Lets go of the test's only pointer to the sidecar that was confirmed. The question is
        // then asked with p, which merely equals it, so the answer must be yes by way of one full
        // check.
        gone.reset();
        const std::uint64_t fallbacks = LayoutBusinessSidecarV2::bindingCheckFallbacks();
        EXPECT_TRUE(LayoutBusinessSidecarV2::isBindingOf(p, *ofGone)) << layout.name;
        EXPECT_EQ(LayoutBusinessSidecarV2::bindingCheckFallbacks(), fallbacks + 1) << layout.name;
    }
}

// Every polygon of a cell shares the cell's instance paths: the rows of two
// polygons of one cell are two occurrences, not a duplicate.
TEST(LayoutBusinessSidecar, TwoPolygonsOfOneCellAreBoundApart) {
    // Adds shape 5, the second polygon of A, with the same two instance paths as shape 4. Only the
    // shape id tells their occurrences apart.
    LayoutBusinessSidecarV2 d = draft();
    ASSERT_TRUE(d.addLocalShape(shape(5, "A", 1, {{"TOP", "TOP/A[0]", 0}, {"TOP", "TOP/A[1]", 1}})));
    const SidecarResult base = buildLayoutBusinessSidecar(d, {9, 4, 5});
    ASSERT_TRUE(base.ok()) << base.message;
    std::vector<GdsCandidateBinding> rows5 = rows();
    rows5.push_back(row(5, "TOP/A[0]", 4, "/s/a.db"));
    rows5.push_back(row(5, "TOP/A[1]", 5, "/s/a.db"));
    const SidecarResult provisional = LayoutBusinessSidecarV2::validateWriterRows(*base.sidecar, "pub-1", rows5, rows5);
    ASSERT_TRUE(provisional.ok()) << provisional.message;
    EXPECT_EQ(provisional.sidecar->localShapes[1].bindings.size(), 2u);  // shape 5

    // Takes away the row of shape 5 at TOP/A[1]. Shape 4 still has a row with that path, so
    // coverage must be counted per shape and path; by path alone nothing would seem to be lacking.
    rows5.pop_back();
    const SidecarResult partial = LayoutBusinessSidecarV2::validateWriterRows(*base.sidecar, "pub-1", rows5, rows5);
    EXPECT_EQ(partial.status, 3);
    EXPECT_EQ(partial.message, "writer rows do not cover every sidecar occurrence");
}

// Confirms a provisional sidecar and compares it with one confirmed by hand, then goes through the
// states that must not be confirmed: another task, a confirmed sidecar, no staged files, and
// single bindings in the wrong state.
TEST(LayoutBusinessSidecar, ConfirmingTheProvisionalBinding) {
    const std::shared_ptr<const LayoutBusinessSidecarV2> base = built();
    const SidecarResult provisional = LayoutBusinessSidecarV2::validateWriterRows(*base, "pub-1", rows(), rows());
    ASSERT_TRUE(provisional.ok());
    const SidecarResult bound = LayoutBusinessSidecarV2::validateProvisionalBinding(*provisional.sidecar, "pub-1");
    ASSERT_TRUE(bound.ok()) << bound.message;
    EXPECT_TRUE(bound.sidecar->publishState.publishConfirmed);
    for (const SidecarLocalShape& s : bound.sidecar->localShapes) {
        for (const GdsCandidateBinding& b : s.bindings) EXPECT_TRUE(b.confirmed);
    }
    EXPECT_FALSE(provisional.sidecar->publishState.publishConfirmed) << "the provisional sidecar is unchanged";
    // Field for field the provisional sidecar, but for the confirmations.
    LayoutBusinessSidecarV2 confirmed = *provisional.sidecar;
    // Sets by hand the only flags a confirmation may change, so the comparison below fails if any
    // other field moves with them.
    confirmed.publishState.publishConfirmed = true;
    for (SidecarLocalShape& s : confirmed.localShapes) {
        for (GdsCandidateBinding& b : s.bindings) b.confirmed = true;
    }
    EXPECT_EQ(*bound.sidecar, confirmed);

    // A base without occurrences gives a provisional sidecar without staged paths.
    LayoutBusinessSidecarV2 bare = draft();
    for (SidecarLocalShape& s : bare.localShapes) s.occurrences.clear();
    // With no occurrences an empty list of rows covers everything, so this is accepted and not
    // refused as incomplete. The build result is a temporary that lives to the end of the
    // statement, long enough for the sidecar it owns to be read.
    const SidecarResult empty = LayoutBusinessSidecarV2::validateWriterRows(*buildLayoutBusinessSidecar(bare, {4, 9}).sidecar,
                                                                          "pub-1", {}, {});
    ASSERT_TRUE(empty.ok()) << empty.message;
    EXPECT_TRUE(empty.sidecar->publishState.stagedDatabasePaths.empty());

    LayoutBusinessSidecarV2 otherTaskBinding = *provisional.sidecar;
    // The two spoilt sidecars carry their fault in different places, here in the second shape and
    // below in the second binding of the first, so looking at the first binding alone would not
    // find either.
    otherTaskBinding.localShapes[1].bindings[0].taskId = "pub-2";
    LayoutBusinessSidecarV2 confirmedBinding = *provisional.sidecar;
    confirmedBinding.localShapes[0].bindings[1].confirmed = true;
    struct Case {
        const char* name;
        // Borrowed: the table points at sidecars held by the locals above, which outlive it.
        const LayoutBusinessSidecarV2* sidecar;
        const char* task;
        int status;
        const char* message;
    };
    const char* identity = "provisional publish identity is invalid";
    // The identity is checked before the bindings. The bound sidecar has confirmed bindings, which
    // would give status 7, but its confirmed state is met first and gives 1. The empty sidecar is
    // refused for having no staged file, although the row check accepted it.
    const Case cases[] = {
        {"another task", provisional.sidecar.get(), "pub-2", 1, identity},
        {"no task", provisional.sidecar.get(), "", 1, identity},
        {"the bound sidecar again", bound.sidecar.get(), "pub-1", 1, identity},
        {"no staged paths", empty.sidecar.get(), "pub-1", 1, identity},
        {"a binding of another task", &otherTaskBinding, "pub-1", 7, "provisional binding status is invalid"},
        {"a binding already confirmed", &confirmedBinding, "pub-1", 7, "provisional binding status is invalid"},
    };
    for (const Case& c : cases) {
        const SidecarResult result = LayoutBusinessSidecarV2::validateProvisionalBinding(*c.sidecar, c.task);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_EQ(result.sidecar, nullptr) << c.name;
    }
    // A bound sidecar cannot take writer rows again.
    EXPECT_EQ(LayoutBusinessSidecarV2::validateWriterRows(*bound.sidecar, "pub-1", rows(), rows()).status, 1);
}

// The checks and the confirmation of a hundred thousand rows tell how far
// they got, rising to the end, and give what they give unwatched; a built
// sidecar never falls back to the whole sort.
TEST(LayoutBusinessSidecar, ChecksAndConfirmationOfManyRowsTellHowFarTheyGot) {
    // Two occurrences for each shape make 100000 rows, enough for progress to be reported several
    // times along the way.
    constexpr std::uint64_t kShapes = 50000;
    LayoutBusinessSidecarV2 d({"/w/chip.gds", "chip.gds", 1234, 1e-6, 1e-9, "gds-reader:r1"}, {"task-1", "r1", "TOP"},
                              2, "TOP");
    ASSERT_TRUE(d.addCellIdentity({1, "A", false}));
    ASSERT_TRUE(d.addCellIdentity({2, "TOP", true}));
    std::vector<std::uint64_t> ids;
    std::vector<GdsCandidateBinding> writerRows;
    for (std::uint64_t i = 1; i <= kShapes; ++i) {
        // The shape ids rise but each shape lists A[1] before A[0], so there is sorting to do
        // inside every shape while the sort of all occurrences at once is still not needed.
        ASSERT_TRUE(d.addLocalShape(shape(i, "A", i - 1, {{"TOP", "TOP/A[1]", 1}, {"TOP", "TOP/A[0]", 0}})));
        ids.push_back(i);
        // Row ids 2i and 2i + 1 keep the rows apart: shape 1 gets 2 and 3, shape 2 gets 4 and 5,
        // and none is 0.
        writerRows.push_back(row(i, "TOP/A[1]", static_cast<std::int64_t>(2 * i), "/s/a.db"));
        writerRows.push_back(row(i, "TOP/A[0]", static_cast<std::int64_t>(2 * i + 1), "/s/a.db"));
    }
    const SidecarResult base = buildLayoutBusinessSidecar(std::move(d), ids);
    ASSERT_TRUE(base.ok()) << base.message;
    const std::uint64_t fallbacks = LayoutBusinessSidecarV2::occurrenceSortFallbacks();

    // The reference without a progress callback; the watched check below must make an equal
    // sidecar from the same rows.
    const SidecarResult unwatched = LayoutBusinessSidecarV2::validateWriterRows(*base.sidecar, "pub-1", writerRows, writerRows);
    ASSERT_TRUE(unwatched.ok()) << unwatched.message;
    std::deque<GdsCandidateBinding> staged(writerRows.begin(), writerRows.end());
    std::vector<double> checking;
    const SidecarResult provisional = LayoutBusinessSidecarV2::validateStagedRows(
        *base.sidecar, "pub-1", std::move(staged), [&](double done) { checking.push_back(done); });
    ASSERT_TRUE(provisional.ok()) << provisional.message;
    EXPECT_EQ(*provisional.sidecar, *unwatched.sidecar);
    EXPECT_EQ(LayoutBusinessSidecarV2::occurrenceSortFallbacks(), fallbacks);
    EXPECT_GE(checking.size(), 5u);
    // is_sorted accepts equal neighbours, so the same value may be reported twice, but progress
    // may not step back.
    EXPECT_TRUE(std::is_sorted(checking.begin(), checking.end()));

    std::vector<double> confirming;
    const SidecarResult bound = LayoutBusinessSidecarV2::validateProvisionalBinding(
        *provisional.sidecar, "pub-1", [&](double done) { confirming.push_back(done); });
    ASSERT_TRUE(bound.ok()) << bound.message;
    EXPECT_EQ(*bound.sidecar, *LayoutBusinessSidecarV2::validateProvisionalBinding(*provisional.sidecar, "pub-1").sidecar);
    // ASSERT, because front() and back() below must not be called on an empty vector.
    ASSERT_GE(confirming.size(), 3u) << "the copy of the bindings moves";
    EXPECT_TRUE(std::is_sorted(confirming.begin(), confirming.end()));
    // The first report must come before the work is over and the last must be exactly 1.0, with no
    // tolerance for rounding.
    EXPECT_LT(confirming.front(), 1.0);
    EXPECT_EQ(confirming.back(), 1.0);
}

// Reads a file with two polygons, then offers the reader sidecars that do not fit it. Each must be
// refused with its message and must leave the index installed before in place.
TEST(LayoutBusinessSidecar, IdentityIndexNamesOnlyParsedPolygons) {
    tvtest::TempDir dir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string());
    const std::vector<tvtest::GdsPoint> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    tvtest::writeGdsFile(dir / "in.gds",
                         tvtest::GdsTestWriter().beginStructure("TOP").boundary(1, 0, square).boundary(2, 0, square)
                             .endStructure().finish());
    RecordingProgress progress;
    const std::unique_ptr<GDSReader> reader = GDSReader::create((dir / "in.gds").wstring().c_str(), &progress, {});
    ASSERT_EQ(reader->prepareNativeLayout("t", "r", 1, "TOP").code, 0);
    // Kept to compare with later: after each refusal the reader must still hold this very index.
    const auto installed = reader->sidecarIdentityIndex;
    const std::shared_ptr<const LayoutBusinessSidecarV2> native = reader->nativeSidecar;
    ASSERT_NE(installed, nullptr);
    // The second boundary of TOP: kind 0, ordinal 1, no optional ordinal, auxiliary value 0, layer
    // 2, datatype 0. It gets id 2, as ids here follow the order in the file.
    GdsShapeSourceKey second{"TOP", 0, 1, std::nullopt, 0, 2, 0};
    EXPECT_EQ(installed->idOf(second, native.get()), 2u);
    // Equal in content but another object. The index answers 0, its "not found", for any sidecar
    // other than the one it was built from.
    LayoutBusinessSidecarV2 copy = *native;
    EXPECT_EQ(installed->idOf(second, &copy), 0u) << "only for the sidecar it was built from";

    const auto variant = [&native](const std::function<void(LayoutBusinessSidecarV2&)>& change) {
        auto s = std::make_shared<LayoutBusinessSidecarV2>(*native);
        change(*s);
        return std::shared_ptr<const LayoutBusinessSidecarV2>(s);
    };
    struct Case {
        const char* name;
        std::shared_ptr<const LayoutBusinessSidecarV2> sidecar;
        bool cancel;
        const char* message;
    };
    // The polygons have ordinals 0 and 1 on layers 1 and 2, so ordinal 5 and layer 3 make keys
    // that name nothing parsed. The cancelled case uses the valid sidecar, so that only the
    // cancellation can stop it.
    const Case cases[] = {
        {"no sidecar", nullptr, false, "source identity index requires display and sidecar inputs"},
        {"zero id", variant([](auto& s) { s.localShapes[0].localShapeId = 0; }), false,
         "source identity index contains a zero id or duplicate full key"},
        {"one key twice", variant([](auto& s) { s.localShapes[1].sourceKey = s.localShapes[0].sourceKey; }), false,
         "source identity index contains a zero id or duplicate full key"},
        {"an ordinal the cell does not have", variant([](auto& s) { s.localShapes[1].sourceKey.sourceShapeOrdinal = 5; }),
         false, "source identity index contains a key absent from parsed geometry"},
        {"a layer the polygon is not on", variant([](auto& s) { s.localShapes[1].sourceKey.layer = 3; }), false,
         "source identity index contains a key absent from parsed geometry"},
        {"cancelled", native, true, "source identity index build cancelled"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, yet is still set on the reader after the last case,
        // which is why the callback is cleared before the reader is used again.
        RecordingProgress cancel(1);
        reader->setProgressCallback(c.cancel ? &cancel : nullptr);
        std::string message;
        bool cancelled = false;
        EXPECT_FALSE(reader->buildSidecarIdentityIndex(c.sidecar, message, cancelled)) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(cancelled, c.cancel) << c.name;
        EXPECT_EQ(reader->sidecarIdentityIndex, installed) << c.name;
    }

    // A display index rebuilt drops the sidecar index.
    reader->setProgressCallback(nullptr);
    std::string message;
    ASSERT_TRUE(reader->buildDisplayIdentityIndex(message)) << message;
    EXPECT_EQ(reader->sidecarIdentityIndex, nullptr);
}

// A native build's sidecar lists its shapes cell by cell and is indexed by
// its cells; the same shapes listed otherwise go through the table. Both
// answer every key alike.
TEST(LayoutBusinessSidecar, IdentityIndexByCellsAnswersAsItsTable) {
    tvtest::TempDir dir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string());
    const std::vector<tvtest::GdsPoint> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // A holds three polygons, the first two alike in layer and shape so that only the ordinal
    // separates them. In TOP a reference stands between the two polygons; it takes no ordinal, so
    // the polygon on layer 4 is number 1 there.
    tvtest::writeGdsFile(dir / "in.gds", tvtest::GdsTestWriter()
                                             .beginStructure("A")
                                             .boundary(1, 0, square)
                                             .boundary(1, 0, square)
                                             .boundary(2, 3, square)
                                             .endStructure()
                                             .beginStructure("TOP")
                                             .boundary(1, 0, square)
                                             .sref("A", {0, 0})
                                             .boundary(4, 0, square)
                                             .endStructure()
                                             .finish());
    const std::unique_ptr<GDSReader> reader = GDSReader::create((dir / "in.gds").wstring().c_str(), nullptr, {});
    ASSERT_EQ(reader->prepareNativeLayout("t", "r", 1, "TOP").code, 0);
    const std::shared_ptr<const LayoutBusinessSidecarV2> native = reader->nativeSidecar;
    // Three polygons in A and two in TOP. Local shapes are counted per cell and not per placement.
    ASSERT_EQ(native->localShapes.size(), 5u);
    auto mixed = std::make_shared<LayoutBusinessSidecarV2>(*native);
    // The ids move with their shapes and now read 1, 4, 3, 2, 5, so the keys must give the same
    // ids as before whichever way the index is built.
    std::swap(mixed->localShapes[1], mixed->localShapes[3]);  // A's shapes no longer side by side

    struct Key {
        const char* name;
        GdsShapeSourceKey key;
        std::uint64_t id;
    };
    // The misses change a known key by as little as possible: polygon 2 of A is on datatype 3 and
    // is asked for with 0, ordinal 3 is one past the last, and an optional ordinal of 0 is not the
    // same as having none. Id 0 means not found.
    const Key keys[] = {
        {"A #0", {"A", 0, 0, std::nullopt, 0, 1, 0}, 1},
        {"A #1", {"A", 0, 1, std::nullopt, 0, 1, 0}, 2},
        {"A #2", {"A", 0, 2, std::nullopt, 0, 2, 3}, 3},
        {"TOP #0", {"TOP", 0, 0, std::nullopt, 0, 1, 0}, 4},
        {"TOP #1", {"TOP", 0, 1, std::nullopt, 0, 4, 0}, 5},
        {"another datatype", {"A", 0, 2, std::nullopt, 0, 2, 0}, 0},
        {"an ordinal past the cell's", {"A", 0, 3, std::nullopt, 0, 1, 0}, 0},
        {"another kind", {"A", 1, 0, std::nullopt, 0, 1, 0}, 0},
        {"an optional ordinal", {"A", 0, 0, 0, 0, 1, 0}, 0},
        {"an auxiliary value", {"TOP", 0, 0, std::nullopt, 1, 1, 0}, 0},
        {"a cell without shapes there", {"B", 0, 0, std::nullopt, 0, 1, 0}, 0},
        {"no cell name", {"", 0, 0, std::nullopt, 0, 1, 0}, 0},
    };
    for (const auto& sidecar : {native, std::shared_ptr<const LayoutBusinessSidecarV2>(mixed)}) {
        const bool byCells = sidecar == native;
        std::string message;
        bool cancelled = false;
        ASSERT_TRUE(reader->buildSidecarIdentityIndex(sidecar, message, cancelled)) << message;
        const GDSReader::SidecarIdentityIndex& index = *reader->sidecarIdentityIndex;
        // Exactly one of the two structures is filled, which shows which way this index was built;
        // otherwise both passes could test the same path.
        EXPECT_EQ(index.cellRuns.empty(), !byCells);
        EXPECT_EQ(index.table.empty(), byCells);
        for (const Key& k : keys) {
            EXPECT_EQ(index.idOf(k.key, sidecar.get()), k.id) << k.name << (byCells ? " by cells" : " by table");
            // A packed key must find the same id as the plain one.
            EXPECT_EQ(index.idOf(SidecarShapeKey(k.key), sidecar.get()), k.id) << k.name;
        }
    }
}

// Occurrence lists are shared between copies (a build gives every shape of a
// cell the same one); a change through one copy reaches no other.
TEST(LayoutBusinessSidecar, AnOccurrenceListChangesAloneWhateverItShares) {
    const std::vector<SidecarSourceOccurrence> two = {{"TOP", "TOP/A[0]", 0}, {"TOP", "TOP/A[1]", 1}};
    const SidecarOccurrenceList held(two);
    SidecarOccurrenceList copy = held;
    // edit() is the way to write to a list that may be shared; it and push_back must first give
    // this copy a list of its own, or `held` would change with it.
    copy.edit()[0].instancePath = "TOP/B[0]";
    copy.push_back({"TOP", "TOP/A[2]", 2});
    EXPECT_TRUE(held == two);
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[0].instancePath, "TOP/B[0]");
    // Emptying a copy of the changed list must not reach back either: `copy` keeps its three
    // entries.
    SidecarOccurrenceList emptied = copy;
    emptied.clear();
    EXPECT_TRUE(emptied.empty());
    EXPECT_EQ(copy.size(), 3u);

    tvtest::TempDir dir;
    tvtest::ScopedEnv log("TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string());
    const std::vector<tvtest::GdsPoint> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // Two polygons in A and two references to it, so both shapes have the same two occurrences and
    // the build can give them one list.
    tvtest::writeGdsFile(dir / "in.gds", tvtest::GdsTestWriter()
                                             .beginStructure("A").boundary(1, 0, square).boundary(2, 0, square).endStructure()
                                             .beginStructure("TOP").sref("A", {0, 0}).sref("A", {100, 0}).endStructure()
                                             .finish());
    const std::unique_ptr<GDSReader> reader = GDSReader::create((dir / "in.gds").wstring().c_str(), nullptr, {});
    ASSERT_EQ(reader->prepareNativeLayout("t", "r", 1, "TOP").code, 0);
    const std::shared_ptr<const LayoutBusinessSidecarV2> native = reader->nativeSidecar;
    ASSERT_EQ(native->localShapes.size(), 2u);
    const SidecarOccurrenceList& first = native->localShapes[0].occurrences;
    // Shows that the list really is in its shared form; without this the checks below could pass
    // on lists that were separate from the start.
    ASSERT_NE(first.sharedTree(), nullptr);
    EXPECT_TRUE(first == native->localShapes[1].occurrences);
    // Writes the shared list out as a plain vector, to compare with after the change.
    const std::vector<SidecarSourceOccurrence> listed(first.begin(), first.end());
    ASSERT_EQ(listed.size(), 2u);
    LayoutBusinessSidecarV2 changed = *native;
    // Changes one entry of one shape in a copied sidecar. Three others shared that list and must
    // stay as they were: the sibling shape in the copy and both shapes of the original.
    changed.localShapes[1].occurrences.edit()[1].instancePath = "moved";
    // The written list has left the shared form and now holds entries of its own; the one that was
    // not edited must have come along unchanged.
    EXPECT_EQ(changed.localShapes[1].occurrences.sharedTree(), nullptr);
    EXPECT_EQ(changed.localShapes[1].occurrences[0], listed[0]);
    EXPECT_EQ(changed.localShapes[1].occurrences[1].instancePath, "moved");
    EXPECT_TRUE(changed.localShapes[0].occurrences == listed);
    EXPECT_TRUE(native->localShapes[1].occurrences == listed) << "the built sidecar is never changed";
    EXPECT_FALSE(changed == *native);
}

}  // namespace
