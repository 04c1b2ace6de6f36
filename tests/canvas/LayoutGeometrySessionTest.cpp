// The layout geometry session on a real host with layouts from the native
// GDS build; the test plays the database manager panel.

#include "canvas/LayoutGeometrySession.h"

#include <gtest/gtest.h>

#include <QImage>

#include <thread>

#include "CanvasHostTestSupport.h"
#include "GDS/GDSReader.h"
#include "GdsTestWriter.h"
#include "TestSupport.h"
#include "platform/klayout/view/FaultSwitch.h"

using hosttest::HostPtr;
using P = CanvasHostProbe;
using lay::FaultSwitch;
using Sidecar = std::shared_ptr<const LayoutBusinessSidecarV2>;

namespace {

// TOP: a square on layer 1 and two placements of A; A: a square on layer 2.
std::string hierarchyStream(std::int32_t side) {
    // With side 10000, TOP has its own square at x 0 to 10000 and the two placements of A at 20000
    // to 30000 and 40000 to 50000, so no squares touch. That gives two shapes but three
    // occurrences, which the sidecar rows depend on.
    const std::vector<tvtest::GdsPoint> square = {{0, 0}, {side, 0}, {side, side}, {0, side}};
    return tvtest::GdsTestWriter()
        .beginStructure("A")
        .boundary(2, 0, square)
        .endStructure()
        .beginStructure("TOP")
        .boundary(1, 0, square)
        .sref("A", {2 * side, 0})
        .sref("A", {4 * side, 0})
        .endStructure()
        .finish();
}

// Carries one host and one session through install, promotion and completion. The helpers build on
// each other: prepared() feeds the installs, provisional() makes the staged sidecar that promote()
// hands over, and bound() turns that staged sidecar into the confirmed one a completion takes.
// Sidecars are mostly compared by pointer, so a check such as slot(1) == staged asks for the same
// object, not for equal content.
class Session : public ::testing::Test {
public:  // the case tables drive the fixture
    // Also called by hand at the start of each table case, so it must work repeatedly on one
    // fixture. It replaces the host but not the session; a caller that loops has to renew the
    // session itself.
    void SetUp() override {
        FaultSwitch::clear();
        tvtest::writeGdsFile(dir / "chip.gds", hierarchyStream(10000));
        host = hosttest::shownHost();
    }
    // Faults are armed through static calls and outlive the test body, so an armed fault that was
    // never hit must not reach the next case.
    void TearDown() override { FaultSwitch::clear(); }

    // The native build of the file for `generation`, as an import prepares it.
    std::unique_ptr<PreparedLayoutGeometry> prepared(std::uint64_t generation) {
        // The reader lives only for this call; the prepared geometry is moved out of it and is
        // used after the reader is gone. The file is read anew each time, so a test can rewrite
        // chip.gds between two calls to get a different layout.
        const std::unique_ptr<GDSReader> reader = GDSReader::create((dir / "chip.gds").wstring().c_str(), nullptr, {});
        const NativeLayoutResult built = reader->prepareNativeLayout("task-1", "reader-1", generation, "TOP");
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void. The same goes for the other helpers that return a value.
        EXPECT_EQ(built.code, 0) << built.message;
        return reader->takePreparedNativeLayout();
    }

    // The staging's rows: one per occurrence of every shape.
    static Sidecar provisional(const Sidecar& candidate, std::int64_t firstRow = 1) {
        // Row ids run on across shapes and occurrences. For the TOP hierarchy with firstRow 1 they
        // are 1, 2 and 3: one for the square in TOP and two for the square in A, which is placed
        // twice.
        std::vector<GdsCandidateBinding> rows;
        std::int64_t row = firstRow;
        for (const SidecarLocalShape& shape : candidate->localShapes) {
            for (const SidecarSourceOccurrence& o : shape.occurrences) {
                rows.push_back({shape.localShapeId, o.topCellName, o.instancePath, "/stage/chip.db", "chip",
                                "Orig_Layer_1", row++, "pub-1", false});
            }
        }
        // The same list is passed for both row arguments, so the two cannot disagree here; cases
        // that need a mismatch edit a copy of the sidecar afterwards.
        const SidecarResult made = LayoutBusinessSidecarV2::validateWriterRows(*candidate, "pub-1", rows, rows);
        EXPECT_TRUE(made.ok()) << made.message;
        return made.sidecar;
    }
    // Expects a sidecar that came from provisional(), as the publish task id has to be the one its
    // rows were written with.
    static Sidecar bound(const Sidecar& provisionalSidecar) {
        const SidecarResult made = LayoutBusinessSidecarV2::validateProvisionalBinding(provisionalSidecar, "pub-1");
        EXPECT_TRUE(made.ok()) << made.message;
        return made.sidecar;
    }
    // Slot 1 holds the candidate and slot 2 the baseline; slot 0 is the active one, equal to slot
    // 2 once a baseline stands without a candidate. The result code is dropped on purpose: a
    // refused slot leaves s null, and tests use that null to say that the slot is empty.
    Sidecar slot(int which) const {
        Sidecar s;
        session->slotSnapshot(which, &s);
        return s;
    }

    LayoutSessionResult installFirst(std::uint64_t generation = 1) {
        return session->installFirst(prepared(generation), host.get());
    }
    // Needs a candidate in slot 1, since its generation is read through the pointer. Afterwards
    // slot 1 holds the staged sidecar instead of the one the install brought, and the session
    // stays in publication until the ticket is completed or aborted.
    PromotionTicket promote() {
        PromotionTicket ticket;
        const LayoutSessionResult r = session->preparePromotion(provisional(slot(1)), slot(1)->generation, &ticket);
        EXPECT_EQ(r.code, 0);
        return ticket;
    }
    // First install, promotion and completion: the layout is the baseline.
    void publish(std::uint64_t generation = 1) {
        ASSERT_EQ(installFirst(generation).code, 0);
        const PromotionTicket ticket = promote();
        // slot(1) is already the staged sidecar here, because promote() put it there; bound()
        // would not get provisional rows from the candidate as installed.
        ASSERT_EQ(session->completePromotion(ticket, bound(slot(1))).code, 0);
    }

    // Declared first because the initializer of log reads it.
    tvtest::TempDir dir;
    tvtest::ScopedEnv log{"TARVELO_IMPORT_LOG_FILE", (dir / "import.log").string()};
    HostPtr host;
    // Declared after the host so that it is destroyed before it: the session's destructor takes
    // its layout off the host, which must still exist then.
    std::unique_ptr<LayoutGeometrySession> session = std::make_unique<LayoutGeometrySession>();
};

}  // namespace

TEST_F(Session, PreparedGeometryValidity) {
    // Shows that the untouched geometry is valid, so that each refusal below comes from the one
    // change made to it.
    const std::unique_ptr<PreparedLayoutGeometry> good = prepared(1);
    ASSERT_TRUE(good->isValid());
    // The sidecar is held through a pointer to const, so the change goes into a copy that then
    // replaces it. The inner lambda captures change by value, as the reference parameter is gone
    // by the time the table runs.
    const auto withSidecar = [](const std::function<void(LayoutBusinessSidecarV2&)>& change) {
        return [change](PreparedLayoutGeometry& p) {
            auto s = std::make_shared<LayoutBusinessSidecarV2>(*p.sidecar);
            change(*s);
            p.sidecar = s;
        };
    };
    const std::vector<std::pair<const char*, std::function<void(PreparedLayoutGeometry&)>>> breaks = {
        {"no layout", [](auto& p) { p.layout.reset(); }},
        {"no sidecar", [](auto& p) { p.sidecar.reset(); }},
        {"generation 0", [](auto& p) { p.generation = 0; }},
        {"no root name", [](auto& p) { p.rootCellName.clear(); }},
        {"no task id", [](auto& p) { p.task.taskId.clear(); }},
        {"sidecar bound", withSidecar([](auto& s) { s.publishState.publishConfirmed = true; })},
        {"sidecar generation", withSidecar([](auto& s) { s.generation = 9; })},
        {"sidecar root", withSidecar([](auto& s) { s.activeRootName = "A"; })},
        {"source identity", [](auto& p) { p.source.sourceFileSize += 1; }},
        {"source units", [](auto& p) { p.source.databaseUnitMetres *= 2; }},
        {"task identity", [](auto& p) { p.task.readerIdentity = "other"; }},
        {"root not the top cell", [](auto& p) { p.topCell = p.layout->cell_by_name("A").second; }},
        {"root missing in the layout", [](auto& p) {
             // The name is changed in the geometry and in the sidecar alike. The two still agree,
             // so the refusal has to come from looking the cell up in the layout and not from the
             // comparison that the "sidecar root" case covers.
             p.rootCellName = "GONE";
             auto s = std::make_shared<LayoutBusinessSidecarV2>(*p.sidecar);
             s->activeRootName = "GONE";
             p.sidecar = s;
         }},
    };
    for (const auto& [name, change] : breaks) {
        SCOPED_TRACE(name);
        std::unique_ptr<PreparedLayoutGeometry> p = prepared(1);
        change(*p);
        EXPECT_FALSE(p->isValid());
        // One session serves the whole table: a refused geometry must leave it empty and the host
        // without a cellview, which the check after the loop confirms.
        const LayoutSessionResult r = session->installFirst(std::move(p), host.get());
        EXPECT_EQ(r.code, 6);
        EXPECT_EQ(r.message, "prepared native layout identity is invalid");
    }
    EXPECT_EQ(host->view()->cellviews(), 0u);
}

TEST_F(Session, OperationsAnswerByStateTicketAndInput) {
    // run does the steps leading up to the operation and returns the answer of the last one; code
    // and message are compared exactly, so an empty message means that the operation gives none.
    struct Case {
        const char* name;
        std::function<LayoutSessionResult(Session&)> run;
        int code;
        std::string message;
    };
    // Builds the ticket instead of keeping the one promote() returned. The id is right because
    // each case has a fresh session, whose first ticket has number 1. Slot 1 must hold a
    // candidate, or the generation is read through null.
    const auto ticketOf = [](Session& s) {
        return PromotionTicket{s.slot(1)->generation, "layout-promotion-1"};
    };
    const Case cases[] = {
        {"installFirst with a candidate", [](Session& s) { s.installFirst(); return s.installFirst(); }, 5,
         "first install requires an empty session"},
        {"installFirst rolled back by the host",
         [](Session& s) {
             FaultSwitch::arm("select_cell", 1, FaultSwitch::Action::Throw);
             return s.installFirst();
         },
         7, "injected fault in select_cell"},
        {"installFirst whose host rollback fails",
         [](Session& s) {
             FaultSwitch::arm("select_cell", 1, FaultSwitch::Action::Throw);
             // The second fault hits the undoing of the first. The code goes from 7, rolled back,
             // to 8, but the message still names the fault that started it.
             FaultSwitch::arm("erase_cellview", 1, FaultSwitch::Action::Throw);
             return s.installFirst();
         },
         8, "injected fault in select_cell"},
        {"installReplacement without baseline", [](Session& s) { return s.session->installReplacement(s.prepared(2), s.host.get()); },
         4, "published baseline is unavailable"},
        {"installReplacement not newer",
         [](Session& s) { s.publish(2); return s.session->installReplacement(s.prepared(2), s.host.get()); }, 3,
         "replacement generation is not newer than baseline"},
        {"installReplacement into another host",
         [](Session& s) {
             s.publish();
             // A valid host, but not the one showing the baseline. A replacement must go where the
             // baseline is, so it is refused like invalid input.
             HostPtr other = hosttest::makeHost();
             return s.session->installReplacement(s.prepared(2), other.get());
         },
         6, "prepared layout or persistent host is invalid"},
        {"installReplacement while a candidate is shown",
         [](Session& s) {
             s.publish();
             s.session->installReplacement(s.prepared(2), s.host.get());
             // Generation 3 is newer than both the baseline's 1 and the candidate's 2, so only the
             // occupied candidate slot can be the reason for the refusal.
             return s.session->installReplacement(s.prepared(3), s.host.get());
         },
         5, "candidate slot or active slot is unavailable"},
        {"installs during a publication",
         [](Session& s) { s.installFirst(); s.promote(); return s.installFirst(); }, 10, "layout publication is in flight"},
        {"preparePromotion without candidate",
         [](Session& s) { return s.session->preparePromotion(nullptr, 1, nullptr); }, 4, ""},
        {"preparePromotion of another generation",
         [](Session& s) { s.installFirst(); return s.session->preparePromotion(s.provisional(s.slot(1)), 2, nullptr); },
         3, ""},
        {"preparePromotion with a ticket engaged",
         [](Session& s) {
             s.installFirst();
             s.promote();
             // The generation is right, so code 10 comes from the ticket still held and not from
             // the generation check.
             return s.session->preparePromotion(s.slot(1), 1, nullptr);
         },
         10, ""},
        {"preparePromotion of a sidecar that is not content-equal",
         [](Session& s) {
             s.installFirst();
             // The rows are made for the changed copy and are valid for it. Only the comparison
             // with the installed candidate, whose dose differs, can refuse it.
             auto changed = std::make_shared<LayoutBusinessSidecarV2>(*s.slot(1));
             changed->localShapes[0].dose = 2.0;
             return s.session->preparePromotion(s.provisional(changed), 1, nullptr);
         },
         9, ""},
        {"preparePromotion of the unstaged candidate",
         [](Session& s) { s.installFirst(); return s.session->preparePromotion(s.slot(1), 1, nullptr); }, 9, ""},
        {"completePromotion with another id",
         [ticketOf](Session& s) {
             s.installFirst();
             s.promote();
             PromotionTicket wrong = ticketOf(s);
             wrong.id = "layout-promotion-7";
             const LayoutSessionResult r = s.session->completePromotion(wrong, s.bound(s.slot(1)));
             // A completion with a wrong id must not use up the ticket: the right one still
             // completes afterwards. The answer returned to the table is that of the wrong
             // attempt.
             EXPECT_EQ(s.session->completePromotion(ticketOf(s), s.bound(s.slot(1))).code, 0) << "ticket kept";
             return r;
         },
         3, ""},
        {"completePromotion with a sidecar not fully equal",
         [ticketOf](Session& s) {
             s.installFirst();
             s.promote();
             // before is the staged sidecar itself, whose rows are not confirmed yet. Handing it
             // back as the final one is refused, and the candidate stays staged for another
             // attempt.
             const Sidecar before = s.slot(1);
             const LayoutSessionResult r = s.session->completePromotion(ticketOf(s), before);
             EXPECT_EQ(s.slot(1), before);
             EXPECT_EQ(s.slot(2), nullptr) << "no baseline yet";
             return r;
         },
         9, ""},
        {"completePromotion without final sidecar",
         [ticketOf](Session& s) { s.installFirst(); s.promote(); return s.session->completePromotion(ticketOf(s), nullptr); },
         9, ""},
        {"abortPromotion restores the candidate's sidecar",
         [ticketOf](Session& s) {
             s.installFirst();
             // Kept from before the promotion, as promote() replaces the sidecar in slot 1. The
             // abort must bring back this very object.
             const Sidecar original = s.slot(1);
             s.promote();
             const LayoutSessionResult r = s.session->abortPromotion(ticketOf(s));
             EXPECT_EQ(s.slot(1), original);
             return r;
         },
         0, ""},
        {"abortPromotion without ticket", [ticketOf](Session& s) { s.installFirst(); return s.session->abortPromotion(ticketOf(s)); },
         3, ""},
        {"rollbackCandidate without baseline", [](Session& s) { s.installFirst(); return s.session->rollbackCandidate(1); },
         5, ""},
        {"rollbackCandidate of another generation",
         [](Session& s) {
             s.publish();
             s.session->installReplacement(s.prepared(2), s.host.get());
             return s.session->rollbackCandidate(3);
         },
         3, ""},
        {"rollbackCandidate whose restore fails",
         [](Session& s) {
             s.publish();
             s.session->installReplacement(s.prepared(2), s.host.get());
             // Armed only after the replacement is in, so that the fault meets the restoring of
             // the baseline and not the install.
             FaultSwitch::arm("set_layout", 1, FaultSwitch::Action::Throw);
             return s.session->rollbackCandidate(2);
         },
         8, "native layout rollback failed"},
        {"rollbackCandidate with the host gone",
         [](Session& s) {
             s.publish();
             s.session->installReplacement(s.prepared(2), s.host.get());
             // The host is destroyed while the session still has a candidate on it. The session
             // must notice this and answer 8 instead of using the host.
             s.host.reset();
             return s.session->rollbackCandidate(2);
         },
         8, ""},
        {"close during a publication", [](Session& s) { s.installFirst(); s.promote(); return s.session->close(nullptr); },
         10, ""},
        {"slotSnapshot(0) of an empty session", [](Session& s) { return s.session->slotSnapshot(0, nullptr); }, 4, ""},
        {"slotSnapshot(1) without candidate", [](Session& s) { s.publish(); return s.session->slotSnapshot(1, nullptr); }, 5,
         ""},
        {"snapshot of a closed session", [](Session& s) { s.session->close(nullptr); return s.session->snapshot(nullptr); },
         2, ""},
        {"install into a closed session", [](Session& s) { s.session->close(nullptr); return s.installFirst(); }, 2,
         "layout session is closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already called SetUp for the first case; the second call gives that
        // case a new host like all the others.
        SetUp();
        const LayoutSessionResult r = c.run(*this);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        // Faults are cleared before the session is replaced, because the old session's destructor
        // works on the host and would run into a fault still armed.
        TearDown();
        session = std::make_unique<LayoutGeometrySession>();
    }
}

TEST_F(Session, RefusalsChangeNothing) {
    publish();
    LayoutSessionSnapshot before;
    // Taken after publish(), so an unchanged state below means Published with generation 1 as
    // baseline.
    ASSERT_EQ(session->snapshot(&before).code, 0);
    const Sidecar baseline = slot(2);

    // Every operation from a worker thread.
    std::vector<int> codes;
    std::thread worker([&] {
        const PromotionTicket t{1, "layout-promotion-1"};
        // Null geometry and null outputs are passed on purpose: all nine calls still answer 1, so
        // the thread is checked before the input. That includes the two snapshot calls, which
        // change nothing.
        codes = {session->installFirst(nullptr, host.get()).code, session->installReplacement(nullptr, host.get()).code,
                 session->preparePromotion(baseline, 1, nullptr).code, session->completePromotion(t, baseline).code,
                 session->abortPromotion(t).code, session->rollbackCandidate(1).code, session->close(nullptr).code,
                 session->slotSnapshot(0, nullptr).code, session->snapshot(nullptr).code};
    });
    worker.join();
    // Parentheses matter here: this is nine ones, while braces would make a vector of the two
    // elements 9 and 1. Reading codes without a lock is fine because join() has ended the worker.
    EXPECT_EQ(codes, std::vector<int>(9, 1));

    // A host install that was rolled back.
    FaultSwitch::arm("select_cell", 1, FaultSwitch::Action::Throw);
    EXPECT_EQ(session->installReplacement(prepared(2), host.get()).code, 7);
    LayoutSessionSnapshot after;
    ASSERT_EQ(session->snapshot(&after).code, 0);
    EXPECT_EQ(after.state, before.state);
    EXPECT_FALSE(after.candidate);
    EXPECT_EQ(slot(2), baseline);
    EXPECT_EQ(host->view()->cellviews(), 1u);
}

// The checks a promotion makes, made ahead on a worker: the session takes
// the answer once and ends as it does when it checks itself, refusals too.
// Rows the check that made the staged sidecar accepted are not checked again,
// nor bindings confirmed again where the final sidecar confirms that sidecar.
TEST_F(Session, ChecksMadeAheadOnAWorkerAnswerAsTheSessionWould) {
    struct Case {
        const char* name;
        std::function<Sidecar(const Sidecar& candidate)> staged;    // handed to preparePromotion
        std::function<Sidecar(const Sidecar& staged)> confirmed;    // handed to completePromotion
        int prepareCode;
        int completeCode;  // when the preparation went through
        // Passes over the rows the preparation's check makes, and the
        // completion's confirmations made again: none where each takes the
        // answer of the check that made the sidecar it is given.
        std::uint64_t rowChecks;
        std::uint64_t confirmedAgain;
    };
    // Clears the rows in a copy of an accepted sidecar. The copy is not the object the writer
    // check accepted, so its rows are checked again, which is the 1 in rowChecks.
    const auto dropped = [](const Sidecar& candidate) {
        auto changed = std::make_shared<LayoutBusinessSidecarV2>(*provisional(candidate));
        changed->localShapes[1].bindings.clear();
        return Sidecar(changed);
    };
    // Here the dose is changed before the rows are made, so the staged sidecar is one the writer
    // check accepted. It is refused with 9 for its content, without another pass over the rows.
    const auto redosed = [](const Sidecar& candidate) {
        auto changed = std::make_shared<LayoutBusinessSidecarV2>(*candidate);
        changed->localShapes[0].dose = 2.0;
        return provisional(changed);
    };
    const auto same = [](const Sidecar& candidate) { return provisional(candidate); };
    const Case cases[] = {
        {"matching rows, confirmed", same, bound, 0, 0, 0, 0},
        {"a shape without its rows", dropped, bound, 9, 0, 1, 0},
        {"another dose", redosed, bound, 9, 0, 0, 0},
        {"the unstaged candidate", [](const Sidecar& c) { return c; }, bound, 9, 0, 0, 0},
        {"completed with the unconfirmed rows", same, [](const Sidecar& s) { return s; }, 0, 9, 0, 1},
        {"completed with an equal copy", same,
         [](const Sidecar& s) { return Sidecar(std::make_shared<LayoutBusinessSidecarV2>(*bound(s))); }, 0, 0, 0, 1},
        {"completed with one row changed", same,
         [](const Sidecar& s) {
             auto changed = std::make_shared<LayoutBusinessSidecarV2>(*bound(s));
             changed->localShapes[0].bindings.front().rowId += 1;
             return Sidecar(changed);
         },
         0, 9, 0, 1},
    };
    for (const Case& c : cases) {
        // Both ways must give the same codes, slots and counts; only the thread that does the
        // checking differs.
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (ahead ? ", checked ahead" : ", checked by the session"));
            SetUp();
            session = std::make_unique<LayoutGeometrySession>();
            ASSERT_EQ(installFirst().code, 0);
            const Sidecar candidate = slot(1);
            const Sidecar staged = c.staged(candidate);
            // The counters are static and only grow, so differences are compared. They are read
            // after c.staged() has run, as making the sidecar checks rows too, but before the
            // worker starts. For the shape without its rows the difference is therefore 1 both
            // ways; a session that ignored the worker's answer and checked again would make it 2.
            const std::uint64_t checks = LayoutBusinessSidecarV2::writerRowChecks();
            const std::uint64_t fallbacks = LayoutBusinessSidecarV2::provisionalCheckFallbacks();
            if (ahead) {
                std::thread([&] { LayoutGeometrySession::checkPreparationAhead(candidate, staged); }).join();
                EXPECT_TRUE(LayoutGeometrySession::hasAnswerAhead(candidate, staged));
            }
            PromotionTicket ticket;
            const LayoutSessionResult prepared = session->preparePromotion(staged, 1, &ticket);
            EXPECT_EQ(prepared.code, c.prepareCode);
            EXPECT_EQ(prepared.message, "");
            EXPECT_EQ(LayoutBusinessSidecarV2::writerRowChecks() - checks, c.rowChecks);
            EXPECT_EQ(LayoutBusinessSidecarV2::provisionalCheckFallbacks() - fallbacks, c.rowChecks);
            // Holds for a refused preparation too: an answer is used up whether it was yes or no.
            EXPECT_FALSE(LayoutGeometrySession::hasAnswerAhead(candidate, staged)) << "taken once";
            if (prepared.ok()) {
                const Sidecar confirmed = c.confirmed(staged);
                // Read after c.confirmed(), so that the confirmations made while building the
                // final sidecar do not count.
                const std::uint64_t confirmations = LayoutBusinessSidecarV2::bindingCheckFallbacks();
                if (ahead) std::thread([&] { LayoutGeometrySession::checkCompletionAhead(staged, confirmed); }).join();
                const LayoutSessionResult completed = session->completePromotion(ticket, confirmed);
                EXPECT_EQ(completed.code, c.completeCode);
                EXPECT_EQ(LayoutBusinessSidecarV2::bindingCheckFallbacks() - confirmations, c.confirmedAgain);
                EXPECT_FALSE(LayoutGeometrySession::hasAnswerAhead(staged, confirmed));
                // The case starts without a baseline, so after a refused completion slot 2 is null
                // and slot 1 still has the staged sidecar.
                EXPECT_EQ(slot(2), completed.ok() ? confirmed : nullptr);
                EXPECT_EQ(slot(1), completed.ok() ? nullptr : staged);
            } else {
                EXPECT_EQ(slot(1), candidate);
            }
            // Reset before TearDown and the next SetUp, while the host is still there. Where the
            // completion was refused the publication is still running, so the layout stays on the
            // host until SetUp replaces it.
            session.reset();
            TearDown();
        }
    }
    session = std::make_unique<LayoutGeometrySession>();

    // An answer is for the two sidecars it was made of, not for equal copies.
    ASSERT_EQ(installFirst().code, 0);
    const Sidecar candidate = slot(1);
    const Sidecar staged = provisional(candidate);
    LayoutGeometrySession::checkPreparationAhead(candidate, staged);
    const Sidecar copy = std::make_shared<LayoutBusinessSidecarV2>(*staged);
    EXPECT_FALSE(LayoutGeometrySession::hasAnswerAhead(candidate, copy));
    // The session finds no answer for the copy and checks it itself, with the same result. It must
    // not take the answer waiting for staged, although the content is equal.
    EXPECT_EQ(session->preparePromotion(copy, 1, nullptr).code, 0);
    EXPECT_TRUE(LayoutGeometrySession::hasAnswerAhead(candidate, staged)) << "still waiting for its own pair";
}

TEST_F(Session, TicketsCountPerSession) {
    ASSERT_EQ(installFirst().code, 0);
    PromotionTicket first = promote();
    EXPECT_EQ(first.id, "layout-promotion-1");
    EXPECT_EQ(first.generation, 1u);
    ASSERT_EQ(session->abortPromotion(first).code, 0);
    // An aborted ticket does not give its number back, so an old ticket can never match a later
    // publication of the same candidate.
    EXPECT_EQ(promote().id, "layout-promotion-2");
}

TEST_F(Session, CloseAndFatal) {
    publish();
    // Armed after publish(), so that it is the close that fails to take the layout off the host.
    FaultSwitch::arm("erase_cellview", 1, FaultSwitch::Action::Throw);
    host->setDocumentActive(true);
    // Starts as true so that the false below proves that close() wrote it even though it failed.
    bool alreadyClosed = true;
    EXPECT_EQ(session->close(&alreadyClosed).code, 8);
    EXPECT_FALSE(alreadyClosed);
    EXPECT_EQ(host->checkSelectionAvailable().code, 1);
    EXPECT_FALSE(P::documentActive(*host));

    // Fatal: every change is refused, snapshots still answer.
    const PromotionTicket t{1, "layout-promotion-1"};
    EXPECT_EQ(session->installReplacement(prepared(2), host.get()).message, "layout session is fatal");
    for (int code : {session->installFirst(prepared(3), host.get()).code, session->preparePromotion(slot(2), 1, nullptr).code,
                     session->completePromotion(t, slot(2)).code, session->abortPromotion(t).code,
                     session->rollbackCandidate(1).code, session->close(nullptr).code}) {
        // Close is among the refused calls, so a fatal session cannot be closed later; the
        // snapshot below shows fatal set and closed not set.
        EXPECT_EQ(code, 8);
    }
    LayoutSessionSnapshot snap;
    ASSERT_EQ(session->snapshot(&snap).code, 0);
    EXPECT_TRUE(snap.fatal);
    EXPECT_FALSE(snap.closed);
    ASSERT_TRUE(snap.baseline);
    EXPECT_TRUE(snap.baseline->publishConfirmed);
    EXPECT_EQ(slot(0), slot(2));

    // A healthy session closes once.
    FaultSwitch::clear();
    LayoutGeometrySession fresh;
    EXPECT_EQ(fresh.close(&alreadyClosed).code, 0);
    EXPECT_FALSE(alreadyClosed);
    EXPECT_EQ(fresh.close(&alreadyClosed).code, 0);
    EXPECT_TRUE(alreadyClosed);
}

// Two endings of the same install: without a ticket the host is emptied, with a ticket still held
// the layout stays on the view.
TEST_F(Session, TheDestructorReleasesTheShownLayoutUnlessAPublicationRuns) {
    ASSERT_EQ(installFirst().code, 0);
    EXPECT_TRUE(P::preparedNativeMode(*host));
    session.reset();
    EXPECT_EQ(host->view()->cellviews(), 0u);
    EXPECT_FALSE(P::preparedNativeMode(*host));

    session = std::make_unique<LayoutGeometrySession>();
    ASSERT_EQ(installFirst().code, 0);
    promote();
    session.reset();
    EXPECT_EQ(host->view()->cellviews(), 1u);
}

// A re-ingest from a tab opened from the list: the tab's canvas shows the
// layout it read itself, and the first candidate goes in over it. A rollback
// shows that very layout again and leaves the session empty, ready for the
// next first install; a completion makes the candidate the baseline.
TEST_F(Session, FirstInstallOverTheTabsOwnLayout) {
    lay::LayoutViewBase* v = host->view();
    hosttest::addSquareLayout(v);
    ASSERT_EQ(v->cellviews(), 1u);
    // Only compared as an address, never used as an object: the rollback must show this same
    // handle again and not a fresh load of the layout.
    lay::LayoutHandle* own = v->cellview(0).handle();
    host->setDocumentActive(true);
    ASSERT_TRUE(host->zoomToBoxPm({0, 0, 30'000'000, 20'000'000}));
    // Read back after the zoom, so the later comparison does not depend on the view showing
    // exactly the box asked for.
    const CanvasPmBox box = host->viewBoxPm();
    const lay::LayerPropertiesList layers = v->get_properties();

    ASSERT_EQ(installFirst(1).code, 0);
    EXPECT_NE(v->cellview(0).handle(), own);
    EXPECT_TRUE(P::preparedNativeMode(*host));
    EXPECT_EQ(session->rollbackCandidate(2).code, 3) << "another generation";
    // Works without a baseline because the host had a layout of its own to return to. On a host
    // that was empty before the install the same call is refused with 5.
    ASSERT_EQ(session->rollbackCandidate(1).code, 0);
    EXPECT_EQ(v->cellviews(), 1u);
    EXPECT_EQ(v->cellview(0).handle(), own);
    EXPECT_EQ(v->get_properties(), layers);
    EXPECT_EQ(host->viewBoxPm(), box);
    EXPECT_FALSE(P::preparedNativeMode(*host));
    LayoutSessionSnapshot snap;
    ASSERT_EQ(session->snapshot(&snap).code, 0);
    EXPECT_EQ(snap.state, LayoutGeometrySession::Empty);
    EXPECT_FALSE(snap.candidate);
    EXPECT_FALSE(snap.baseline);

    // Asked again, and this time published.
    publish(2);
    ASSERT_EQ(session->snapshot(&snap).code, 0);
    EXPECT_EQ(snap.state, LayoutGeometrySession::Published);
    EXPECT_NE(v->cellview(0).handle(), own);
    EXPECT_EQ(v->cellviews(), 1u);
}

TEST_F(Session, PromotionEndToEnd) {
    ASSERT_EQ(installFirst().code, 0);
    lay::LayoutViewBase* v = host->view();
    ASSERT_EQ(v->cellviews(), 1u);
    EXPECT_EQ(v->cellview(0).layout()->cell_name(v->cellview(0).cell_index()), std::string("TOP"));
    const Sidecar candidate = slot(1);
    // Two shapes and not three: the square in A is stored once and its two placements are
    // occurrences of it.
    ASSERT_EQ(candidate->localShapes.size(), 2u);

    // The staging changed one occurrence: the rows no longer match.
    auto drifted = std::make_shared<LayoutBusinessSidecarV2>(*provisional(candidate));
    // The rows keep the old instance path while the occurrence gets a new one, so the two no
    // longer fit together. This refusal takes no ticket number: the tickets issued below are still
    // 1 and 2.
    drifted->localShapes[1].occurrences.edit()[0].instancePath += "x";
    EXPECT_EQ(session->preparePromotion(drifted, 1, nullptr).code, 9);

    const Sidecar staged = provisional(candidate);
    PromotionTicket ticket;
    ASSERT_EQ(session->preparePromotion(staged, 1, &ticket).code, 0);
    EXPECT_EQ(slot(1), staged);
    ASSERT_EQ(session->completePromotion(ticket, bound(staged)).code, 0);
    LayoutSessionSnapshot snap;
    ASSERT_EQ(session->snapshot(&snap).code, 0);
    EXPECT_EQ(snap.state, LayoutGeometrySession::Published);
    ASSERT_TRUE(snap.baseline);
    EXPECT_EQ(snap.baseline->publishTaskId, "pub-1");
    EXPECT_EQ(snap.baseline->stagedDatabasePaths, std::vector<std::string>{"/stage/chip.db"});

    // What the baseline shows, then a re-ingest that is given up.
    lay::LayoutHandle* baselineHandle = v->cellview(0).handle();
    // Styled before the layer properties are saved, so the rollback has to bring back a change
    // made after the install and not just the defaults.
    ASSERT_TRUE(host->setLayerStyle(1, 0, QColor(0xff, 0, 0)).ok);
    host->setDocumentActive(true);
    ASSERT_TRUE(host->zoomToBoxPm({0, 0, 20'000'000, 15'000'000}));
    const CanvasPmBox box = host->viewBoxPm();
    const lay::LayerPropertiesList layers = v->get_properties();
    // Twice the size, so TOP now reaches x 100000 instead of 50000 and the candidate really
    // differs from the baseline in geometry. The baseline shown is not read from this file again.
    tvtest::writeGdsFile(dir / "chip.gds", hierarchyStream(20000));
    ASSERT_EQ(session->installReplacement(prepared(2), host.get()).code, 0);
    EXPECT_NE(v->cellview(0).handle(), baselineHandle);
    const PromotionTicket second = promote();
    EXPECT_EQ(second.id, "layout-promotion-2");
    ASSERT_EQ(session->abortPromotion(second).code, 0);
    ASSERT_EQ(session->rollbackCandidate(2).code, 0);

    EXPECT_EQ(v->cellviews(), 1u);
    EXPECT_EQ(v->cellview(0).handle(), baselineHandle);
    EXPECT_EQ(v->get_properties(), layers);
    EXPECT_EQ(host->viewBoxPm(), box);
    v->redraw();
    // Drawing goes on after redraw() returns, so the image is grabbed only when the canvas reports
    // that it is done.
    ASSERT_TRUE(hosttest::spinUntil([&] { return !host->canvas()->is_drawing(); }));
    hosttest::spin(30);
    const QImage image = host->canvasWidget()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int red = 0;
    for (int y = 0; y < image.height(); ++y) {
        // Adds 1 for each pure red pixel. An RGB32 pixel reads as 0xffff0000 for red; the mask
        // drops the alpha byte and leaves 0xff0000.
        for (int x = 0; x < image.width(); ++x) red += (image.pixel(x, y) & 0xffffffu) == 0xff0000u;
    }
    EXPECT_GT(red, 0) << "the baseline's layer 1 is drawn in its style";
    // With the candidate gone the active slot is the baseline's again, the same object.
    EXPECT_EQ(slot(0), slot(2));
}
