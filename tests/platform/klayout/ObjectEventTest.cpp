/*
 * Checks how object lifetime and event delivery work together. Shared pointers keep a tl::Object
 * alive, weak pointers turn null when it goes, and an event drops the entries of receivers that
 * have died. The event cases fill an event, fire it once and compare both the calls made and the
 * entries left, including changes made by a handler during the firing.
 */
#include "platform/klayout/Events.h"
#include "platform/klayout/Manager.h"
#include "platform/klayout/Object.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Adds one to the test's counter in this constructor and takes one off on destruction, so a
// deletion shows even when no pointer is left. The counter must outlive the object.
struct Counted : tl::Object {
    explicit Counted(int* alive) : alive_(alive) { ++*alive_; }
    ~Counted() override { --*alive_; }
    int* alive_;
};

TEST(WeakOrSharedPtr, WeakTurnsNullSharedOwnsAndTheLastOwnerDeletes) {
    int alive = 0;
    auto* a = new Counted(&alive);
    tl::weak_ptr<Counted> weak(a);
    {
        tl::shared_ptr<Counted> s1(a);
        tl::shared_ptr<Counted> s2 = s1;
        tl::shared_ptr<Counted> s3;
        s3 = s2;
        // s2 and s3 still hold the object, so giving up this share must not delete it; that
        // happens when the block ends.
        s1.reset(nullptr);
        EXPECT_EQ(alive, 1);
        EXPECT_EQ(weak.get(), a);
        EXPECT_TRUE(s3.is_shared());
    }
    EXPECT_EQ(alive, 0) << "the last shared holder deletes the object";
    EXPECT_EQ(weak.get(), nullptr);

    auto* b = new Counted(&alive);
    tl::shared_ptr<Counted> owner(b);
    tl::weak_ptr<Counted> watcher(b);
    // A move hands over the share: the source turns null and the object is neither copied nor
    // deleted.
    tl::shared_ptr<Counted> moved(std::move(owner));
    EXPECT_EQ(owner.get(), nullptr);
    EXPECT_EQ(alive, 1);
    delete b;  // an explicit delete leaves every holder null, no double delete
    EXPECT_EQ(moved.get(), nullptr);
    EXPECT_EQ(watcher.get(), nullptr);
    EXPECT_EQ(alive, 0);

    // A copied object is a new object: pointers to the original stay there.
    Counted c(&alive);
    tl::weak_ptr<Counted> toC(&c);
    Counted d(c);
    EXPECT_EQ(toC.get(), &c);
}

// Logs each call as name and handler, so one log shared by several receivers shows who was called
// and in what order. The log pointer must be set before an event fires, as the handlers write
// through it unchecked.
struct Receiver : tl::Object {
    std::vector<std::string>* log = nullptr;
    std::string name;
    std::function<void()> onA;
    void a() {
        log->push_back(name + ".a");
        // Runs after the call is logged, which lets a case change the event in the middle of a
        // firing.
        if (onA) onA();
    }
    void b() { log->push_back(name + ".b"); }
};

TEST(Event, AddRemoveDeadReceiversAndRemovalWhileFiring) {
    // entriesAfter is the event's count after one firing, by which time the entries of dead
    // receivers must be gone.
    struct Case {
        const char* name;
        std::function<void(tl::event&, Receiver&, Receiver&, std::unique_ptr<Receiver>&)> setup;
        std::vector<std::string> fired;
        std::size_t entriesAfter;
    };
    const std::vector<Case> cases = {
        {"one entry per receiver and handler",
         [](tl::event& e, Receiver& x, Receiver&, std::unique_ptr<Receiver>&) {
             e.add(&x, &Receiver::a);
             e.add(&x, &Receiver::a);
             e.add(&x, &Receiver::b);
         },
         {"x.a", "x.b"}, 2},
        {"remove drops exactly that entry",
         [](tl::event& e, Receiver& x, Receiver& y, std::unique_ptr<Receiver>&) {
             e.add(&x, &Receiver::a);
             e.add(&x, &Receiver::b);
             e.add(&y, &Receiver::a);
             e.remove(&x, &Receiver::a);
             e.remove(&y, &Receiver::b);  // not there: nothing
         },
         {"x.b", "y.a"}, 2},
        {"a dead receiver is skipped and dropped",
         [](tl::event& e, Receiver& x, Receiver&, std::unique_ptr<Receiver>& z) {
             e.add(z.get(), &Receiver::a);
             e.add(&x, &Receiver::a);
             z.reset();
         },
         {"x.a"}, 1},
        {"an entry removed while firing is not called",
         [](tl::event& e, Receiver& x, Receiver& y, std::unique_ptr<Receiver>&) {
             // x was added first, so this runs before the firing reaches y, whose entry must then
             // be passed over.
             x.onA = [&e, &y] { e.remove(&y, &Receiver::a); };
             e.add(&x, &Receiver::a);
             e.add(&y, &Receiver::a);
         },
         {"x.a"}, 1},
        {"an entry added while firing waits for the next firing",
         [](tl::event& e, Receiver& x, Receiver& y, std::unique_ptr<Receiver>&) {
             // The new entry counts at once, giving 2 entries, but y.b stays out of this firing's
             // log.
             x.onA = [&e, &y] { e.add(&y, &Receiver::b); };
             e.add(&x, &Receiver::a);
         },
         {"x.a"}, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        tl::event e;
        // Locals go in reverse order: the receivers die before the event that still lists them,
        // and the log outlives both.
        Receiver x, y;
        x.log = y.log = &log;
        x.name = "x";
        y.name = "y";
        auto z = std::make_unique<Receiver>();
        z->log = &log;
        z->name = "z";
        c.setup(e, x, y, z);
        e();
        EXPECT_EQ(log, c.fired) << c.name;
        EXPECT_EQ(e.receivers(), c.entriesAfter) << c.name;
    }
}

TEST(Event, CopiesStartEmptyAndManagerKeepsItsFlag) {
    std::vector<std::string> log;
    Receiver x;
    x.log = &log;
    x.name = "x";
    tl::event e;
    e.add(&x, &Receiver::a);
    tl::event copy(e);
    copy();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(copy.receivers(), 0u);

    db::Manager on;
    db::Manager off(false);
    EXPECT_TRUE(on.is_enabled());
    EXPECT_FALSE(off.is_enabled());
}

}  // namespace
