#include "platform/klayout/Properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/klayout/Exception.h"
#include "platform/klayout/Variant.h"

namespace {

using tl::Variant;

TEST(Variant, ConvertsOrRefuses) {
    struct Case {
        std::string name;
        Variant value;
        bool toLongLong;
        long long asLongLong;
        bool toULongLong;
    };
    const std::vector<Case> cases = {
        {"signed", Variant(-5), true, -5, false},
        {"unsigned max", Variant(18446744073709551615ull), false, 0, true},
        {"whole double", Variant(42.0), true, 42, true},
        {"fractional double", Variant(1.5), false, 0, false},
        {"decimal text", Variant("123"), true, 123, true},
        {"negative text", Variant("-7"), true, -7, false},
        {"text with blank", Variant(" 1"), false, 0, false},
        {"text with sign", Variant("+1"), false, 0, false},
        {"empty text", Variant(""), false, 0, false},
        {"text out of range", Variant("18446744073709551616"), false, 0, false},
        {"nil", Variant(), false, 0, false},
    };
    for (const Case& c : cases) {
        if (c.toLongLong) {
            EXPECT_EQ(c.value.to_longlong(), c.asLongLong) << c.name;
        } else {
            EXPECT_THROW(c.value.to_longlong(), tl::Exception) << c.name;
        }
        if (c.toULongLong) {
            EXPECT_NO_THROW(c.value.to_ulonglong()) << c.name;
        } else {
            EXPECT_THROW(c.value.to_ulonglong(), tl::Exception) << c.name;
        }
    }
    EXPECT_THROW(Variant(3000000000ll).to_int(), tl::Exception);
    EXPECT_EQ(Variant(18446744073709551615ull).to_string(), "18446744073709551615");
    EXPECT_EQ(Variant(0.1).to_string(), "0.1");
    EXPECT_EQ(tl::to_string(1.0, 12), "1");
    bool flag = false;
    tl::from_string("true", flag);
    EXPECT_TRUE(flag);
    EXPECT_THROW(tl::from_string("yes", flag), tl::Exception);
    EXPECT_TRUE(flag);
}

TEST(Variant, NumbersCompareByValueAndKindsNeverMix) {
    // Equal values hash equally, whatever their kind.
    const std::vector<std::pair<Variant, Variant>> equal = {
        {Variant(5), Variant(5u)}, {Variant(5), Variant(5.0)}, {Variant(-3), Variant(-3.0)}, {Variant(0.0), Variant(-0.0)}};
    for (const auto& [a, b] : equal) {
        EXPECT_EQ(a, b) << a.to_string();
        EXPECT_EQ(a.hash(), b.hash()) << a.to_string();
    }
    EXPECT_NE(Variant(5), Variant("5"));
    EXPECT_NE(Variant(-1), Variant(18446744073709551615ull));
    EXPECT_LT(Variant(-1), Variant(0u));
    EXPECT_LT(Variant(), Variant(false));
    EXPECT_LT(Variant(true), Variant(0));
    EXPECT_LT(Variant(1e300), Variant(""));
}

db::PropertiesSet localShapeId(unsigned long long id) {
    db::PropertiesSet set;
    set.insert(Variant("tv.localShapeId"), Variant(id));
    return set;
}

TEST(PropertiesRepository, EqualSetsShareOneId) {
    db::PropertiesSet a;
    a.insert(Variant("tv.standard.display-id"), Variant("17"));
    a.insert(Variant("tv.standard.display-part"), Variant("0"));
    db::PropertiesSet b;  // the same pairs in the other order
    b.insert(Variant("tv.standard.display-part"), Variant("0"));
    b.insert(Variant("tv.standard.display-id"), Variant("17"));
    const db::properties_id_type id = db::properties_id(a);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(db::properties_id(b), id);
    EXPECT_EQ(db::properties(id), a);
    EXPECT_EQ(db::properties(id).value(Variant("tv.standard.display-id")), Variant("17"));

    b.erase(Variant("tv.standard.display-part"));
    EXPECT_NE(db::properties_id(b), id);
    EXPECT_EQ(db::properties_id(db::PropertiesSet()), 0u);
    EXPECT_TRUE(db::properties(0).empty());
    EXPECT_TRUE(db::properties(~0ull).empty());
}

// Eight threads allocate overlapping sets at once: every thread sees the same
// id for the same set, distinct sets get distinct ids, and a single thread
// asking afterwards gets the same answers.
TEST(PropertiesRepository, EightThreadsAgreeOnIds) {
    constexpr unsigned kSets = 2000;
    constexpr unsigned kThreads = 8;
    const unsigned long long base = 0x5eed000000ull;
    std::vector<std::vector<db::properties_id_type>> ids(kThreads, std::vector<db::properties_id_type>(kSets));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned k = 0; k < kSets; ++k) {
                const unsigned i = (k * 7919u + t * 331u) % kSets;  // a permutation, shifted per thread
                ids[t][i] = db::properties_id(localShapeId(base + i));
            }
        });
    }
    for (std::thread& th : threads) th.join();
    std::vector<db::properties_id_type> sorted;
    for (unsigned i = 0; i < kSets; ++i) {
        const db::properties_id_type single = db::properties_id(localShapeId(base + i));
        for (unsigned t = 0; t < kThreads; ++t) ASSERT_EQ(ids[t][i], single) << "set " << i << " thread " << t;
        ASSERT_EQ(db::properties(single), localShapeId(base + i));
        sorted.push_back(single);
    }
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

// Sets of one text name and one integer are held compactly: equal sets still
// share one id whichever way they are asked for and whatever kind of number
// holds the value, and the set read back is the one first seen.
TEST(PropertiesRepository, OnePairSetsMeetTheirEqualsAndReadBackAsFirstSeen) {
    const std::string name = "tv.pair." + std::to_string(reinterpret_cast<std::uintptr_t>(&name));
    const auto set = [&name](const Variant& value) {
        db::PropertiesSet s;
        s.insert(Variant(name), value);
        return s;
    };
    struct Case {
        Variant first;
        std::vector<Variant> equal;
    };
    const std::vector<Case> cases = {
        {Variant(5ull), {Variant(5), Variant(5.0), Variant(5ll)}},
        {Variant(-7), {Variant(-7.0), Variant(-7ll)}},
        {Variant(0.0), {Variant(-0.0), Variant(0), Variant(0u)}},
        {Variant(9007199254740993ll), {Variant(9007199254740993ull)}},
        {Variant(9007199254740992.0), {Variant(9007199254740992ll)}},
        {Variant(18446744073709551615ull), {}},
        {Variant(-9223372036854775807ll - 1), {Variant(-9223372036854775808.0)}},
        {Variant(2.5), {}},
        {Variant("5"), {}},
    };
    std::vector<db::properties_id_type> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first.to_string());
        const db::properties_id_type id = db::properties_id(Variant(name), c.first);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(db::properties_id(set(c.first)), id);
        for (const Variant& v : c.equal) {
            EXPECT_EQ(db::properties_id(set(v)), id) << v.to_string();
            EXPECT_EQ(db::properties_id(Variant(name), v), id) << v.to_string();
        }
        const db::PropertiesSet& read = db::properties(id);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read.begin()->first.to_string(), name);
        EXPECT_EQ(read.begin()->second.type(), c.first.type());
        EXPECT_EQ(read.begin()->second.to_string(), c.first.to_string());
        EXPECT_EQ(&db::properties(id), &read) << "a set handed out never moves";
        ids.push_back(id);
    }
    std::vector<db::properties_id_type> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "different values, different ids";

    db::PropertiesSet two = set(Variant(5ull));
    two.insert(Variant(name), Variant(6ull));
    EXPECT_NE(db::properties_id(two), ids[0]);
    EXPECT_NE(db::properties_id(Variant(name + "x"), Variant(5ull)), ids[0]);
    EXPECT_NE(db::properties_id(Variant(5), Variant(5ull)), ids[0]) << "a numeric name is no text";
}

// Readers spell out pair sets while writers add more.
TEST(PropertiesRepository, PairSetsReadWhileOthersAreAdded) {
    constexpr unsigned kSets = 3000;
    const unsigned long long base = 0x7a1e000000ull;
    std::vector<db::properties_id_type> ids(kSets);
    for (unsigned i = 0; i < kSets; ++i) ids[i] = db::properties_id(Variant("tv.localShapeId"), Variant(base + i));
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned k = 0; k < kSets; ++k) {
                const unsigned i = (k * 7919u + t * 331u) % kSets;
                if (t % 2 == 0) {
                    if (db::properties(ids[i]) != localShapeId(base + i)) ++wrong[t];
                } else if (db::properties_id(localShapeId(base + kSets + i)) == 0) {
                    ++wrong[t];
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (unsigned t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    for (unsigned i = 0; i < kSets; ++i) {
        ASSERT_EQ(db::properties(db::properties_id(localShapeId(base + kSets + i))), localShapeId(base + kSets + i));
    }
}

// A layout numbers its shapes 1, 2, 3, ... and asks for one pair per shape in
// that order; such pairs are kept together. Every pair still gets the id a
// pair of its own would get (the next free one, in the order asked), meets its
// equals of every number kind, and reads back as first seen, also at the ends
// of a sequence, where another name or a set cuts in, and at the top of the
// value range.
TEST(PropertiesRepository, PairsAskedInSequenceKeepTheirOwnIds) {
    const std::string tag = std::to_string(reinterpret_cast<std::uintptr_t>(&tag));
    const Variant n("tv.run.n." + tag);
    const Variant m("tv.run.m." + tag);
    const Variant p("tv.run.p." + tag);
    const Variant q("tv.run.q." + tag);
    constexpr unsigned long long kTop = 18446744073709551615ull;
    struct Ask {
        Variant name;
        Variant value;
    };
    std::vector<Ask> asks;
    for (unsigned long long v = 0; v < 10; ++v) asks.push_back({n, Variant(v)});
    for (long long v = 20; v < 24; ++v) {  // two names taking turns
        asks.push_back({n, Variant(v)});
        asks.push_back({m, Variant(v)});
    }
    asks.push_back({n, Variant(30u)});  // number kinds mixed along a sequence
    asks.push_back({n, Variant(31ll)});
    asks.push_back({n, Variant(32.0)});
    asks.push_back({n, Variant(33u)});
    asks.push_back({n, Variant(34u)});
    asks.push_back({n, Variant(35ll)});
    asks.push_back({n, Variant(-5)});  // negative values
    asks.push_back({n, Variant(-6)});
    asks.push_back({n, Variant(-4)});
    asks.push_back({p, Variant(kTop - 1)});  // the top of the range, then 0
    asks.push_back({p, Variant(kTop)});
    asks.push_back({p, Variant(0u)});
    asks.push_back({p, Variant(1u)});
    asks.push_back({q, Variant(kTop)});  // 0 after the top starts nothing
    asks.push_back({q, Variant(0u)});
    asks.push_back({n, Variant(100u)});
    asks.push_back({n, Variant(101u)});
    asks.push_back({n, Variant("not a number")});  // a set of its own cuts in
    asks.push_back({n, Variant(102u)});
    asks.push_back({n, Variant(103u)});
    asks.push_back({n, Variant(10u)});  // just past the first sequence, asked late
    asks.push_back({n, Variant(-1)});   // just before it
    asks.push_back({m, Variant(0u)});
    asks.push_back({m, Variant(1u)});

    std::vector<db::properties_id_type> ids;
    for (const Ask& a : asks) ids.push_back(db::properties_id(a.name, a.value));
    for (std::size_t i = 0; i < asks.size(); ++i) {
        SCOPED_TRACE(asks[i].name.to_string() + " " + asks[i].value.to_string());
        if (i > 0) {
            EXPECT_EQ(ids[i], ids[i - 1] + 1) << "fresh pairs take the next id";
        }
        EXPECT_EQ(db::properties_id(asks[i].name, asks[i].value), ids[i]);
        db::PropertiesSet set;
        set.insert(asks[i].name, asks[i].value);
        EXPECT_EQ(db::properties_id(set), ids[i]);
        if (asks[i].value.is_numeric() && std::abs(asks[i].value.to_double()) < 9007199254740992.0) {  // exact
            EXPECT_EQ(db::properties_id(asks[i].name, Variant(asks[i].value.to_double())), ids[i]);
        }
        const db::PropertiesSet& read = db::properties(ids[i]);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read.begin()->first, asks[i].name);
        EXPECT_EQ(read.begin()->second.type(), asks[i].value.type());
        EXPECT_EQ(read.begin()->second.to_string(), asks[i].value.to_string());
    }
    // Pairs never asked for are not found inside or beside the sequences.
    const db::properties_id_type next = db::properties_id(n, Variant(11u));
    EXPECT_EQ(next, ids.back() + 1);
    EXPECT_EQ(db::properties_id(p, Variant(2u)), next + 1);
    EXPECT_EQ(db::properties_id(m, Variant(24u)), next + 2);
    EXPECT_EQ(db::properties_id(Variant("tv.run.r." + tag), Variant(kTop)), next + 3) << "a name of no sequence";
}
// Sets of several pairs, or of a text value, as a display layout names its
// shape parts: a new set takes the next id in the order first seen, an equal
// set (pairs in another order, numbers of another kind) gets the same id back,
// and any other difference gives a new one. Then eight threads ask for
// thousands more at once, enough to grow the lookup several times over, and
// agree with each other and with what is read back.
TEST(PropertiesRepository, SetsOfSeveralPairsTakeIdsInOrderFirstSeen) {
    const std::string tag = std::to_string(reinterpret_cast<std::uintptr_t>(&tag));
    const Variant x("tv.set.x." + tag);
    const Variant y("tv.set.y." + tag);
    const auto set = [](std::vector<std::pair<Variant, Variant>> pairs) {
        db::PropertiesSet s;
        for (const auto& [name, value] : pairs) s.insert(name, value);
        return s;
    };
    struct Case {
        std::string what;
        db::PropertiesSet set;
        int sameAs;  // index of the earlier case it equals; -1: new
    };
    const std::vector<Case> cases = {
        {"two text pairs", set({{x, Variant("17")}, {y, Variant("0")}}), -1},
        {"the same pairs the other way round", set({{y, Variant("0")}, {x, Variant("17")}}), 0},
        {"one text pair", set({{x, Variant("17")}}), -1},
        {"another value", set({{x, Variant("18")}, {y, Variant("0")}}), -1},
        {"a number where there was text", set({{x, Variant("17")}, {y, Variant(0)}}), -1},
        {"the same number of another kind", set({{x, Variant("17")}, {y, Variant(0.0)}}), 4},
        {"two values under one name", set({{x, Variant("a")}, {x, Variant("b")}}), -1},
        {"those values the other way round", set({{x, Variant("b")}, {x, Variant("a")}}), 6},
        {"one value twice", set({{x, Variant("a")}, {x, Variant("a")}}), -1},
        {"a pair of text and number between", set({{y, Variant(5u)}}), -1},
        {"the first set again", set({{x, Variant("17")}, {y, Variant("0")}}), 0},
        {"a nil value", set({{x, Variant("17")}, {y, Variant()}}), -1},
    };
    std::vector<db::properties_id_type> ids;
    db::properties_id_type last = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const db::properties_id_type id = db::properties_id(c.set);
        if (c.sameAs < 0) {
            if (last != 0) {
                EXPECT_EQ(id, last + 1) << "a new set takes the next id";
            }
            last = id;
        } else {
            EXPECT_EQ(id, ids[c.sameAs]);
        }
        EXPECT_EQ(db::properties(id), c.set);
        ids.push_back(id);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(db::properties_id(cases[i].set), ids[i]) << cases[i].what;

    constexpr unsigned kSets = 3000;
    constexpr unsigned kThreads = 8;
    const Variant z("tv.set.z." + tag);
    const auto part = [&](unsigned i) { return set({{x, Variant(std::to_string(i))}, {z, Variant(std::to_string(i % 3))}}); };
    std::vector<std::vector<db::properties_id_type>> seen(kThreads, std::vector<db::properties_id_type>(kSets));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned k = 0; k < kSets; ++k) {
                const unsigned i = (k * 7919u + t * 331u) % kSets;
                seen[t][i] = db::properties_id(part(i));
            }
        });
    }
    for (std::thread& th : threads) th.join();
    std::vector<db::properties_id_type> sorted;
    for (unsigned i = 0; i < kSets; ++i) {
        const db::properties_id_type single = db::properties_id(part(i));
        for (unsigned t = 0; t < kThreads; ++t) ASSERT_EQ(seen[t][i], single) << "set " << i << " thread " << t;
        ASSERT_EQ(db::properties(single), part(i));
        ASSERT_GT(single, last);
        sorted.push_back(single);
    }
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(sorted.back() - sorted.front() + 1, kSets) << "no id skipped or given twice";
}
}  // namespace
