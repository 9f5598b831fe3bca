/*
 * Tests of ConnectionBudget, which admits a connection for a client address only while that
 * address stays within its share and all addresses together stay within a total. It asks one
 * callback whether a held connection has ended and calls another for each connection it lets go.
 * The fixture builds a budget of two per address and three in all, and uses the addresses of plain
 * ints as connection handles. ended lists which handles the budget should treat as finished;
 * forgotten records each handle the budget dropped.
 */
#include "connections.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zelkin::backend {
namespace {

struct Fixture {
    std::set<int*> ended;
    // A multiset, so a connection dropped twice would show up twice.
    std::multiset<int*> forgotten;
    int a = 0, b = 0, c = 0, d = 0;
    ConnectionBudget budget{2, 3, [this](void* x) { return ended.count(static_cast<int*>(x)) > 0; },
                            [this](void* x) { forgotten.insert(static_cast<int*>(x)); }};
};

TEST(ConnectionBudget, PastItsShareAClientIsRefusedUntilOneOfItsConnectionsEnds) {
    Fixture f;
    EXPECT_TRUE(f.budget.admit("127.0.0.1", &f.a));
    EXPECT_TRUE(f.budget.admit("127.0.0.1", &f.b));
    EXPECT_FALSE(f.budget.admit("127.0.0.1", &f.c));
    EXPECT_EQ(f.budget.held("127.0.0.1"), 2u);  // a refused connection is not held
    EXPECT_TRUE(f.budget.admit("10.0.0.2", &f.d)) << "another address has its own share";

    f.ended.insert(&f.a);
    EXPECT_TRUE(f.budget.admit("127.0.0.1", &f.c));
    EXPECT_EQ(f.forgotten, std::multiset<int*>{&f.a});
    // a is refused because b and c now fill the address's two places, not because a was seen
    // before.
    EXPECT_FALSE(f.budget.admit("127.0.0.1", &f.a));
}

TEST(ConnectionBudget, EveryEndedConnectionIsForgottenOnceAndTheRestAtTheEnd) {
    std::multiset<int*> forgotten;
    int a = 0, b = 0, c = 0;
    {
        ConnectionBudget budget(2, 8, [&](void* x) { return x != &c; }, [&](void* x) { forgotten.insert(static_cast<int*>(x)); });
        EXPECT_TRUE(budget.admit("::1", &a));
        EXPECT_TRUE(budget.admit("::1", &b));
        EXPECT_TRUE(budget.admit("::1", &c));  // a and b have ended: both places come back
        EXPECT_EQ(budget.held("::1"), 1u);
        EXPECT_EQ(forgotten, (std::multiset<int*>{&a, &b}));
    }
    // c never ended, so the budget's destructor forgets it, while a and b are not forgotten a
    // second time.
    EXPECT_EQ(forgotten, (std::multiset<int*>{&a, &b, &c}));
}

TEST(ConnectionBudget, AllClientsTogetherStayWithinTheTotal) {
    Fixture f;  // two each, three in all
    int e = 0;
    EXPECT_TRUE(f.budget.admit("127.0.0.2", &f.a));
    EXPECT_TRUE(f.budget.admit("127.0.0.3", &f.b));
    EXPECT_TRUE(f.budget.admit("127.0.0.4", &f.c));
    EXPECT_FALSE(f.budget.admit("127.0.0.5", &f.d)) << "a new address within its share, past the total";
    EXPECT_FALSE(f.budget.admit("127.0.0.2", &f.d)) << "an address within its share, past the total";
    EXPECT_EQ(f.budget.held(), 3u);

    f.ended.insert(&f.b);
    EXPECT_TRUE(f.budget.admit("127.0.0.5", &f.d)) << "an ended connection of another address frees a place";
    EXPECT_EQ(f.forgotten, std::multiset<int*>{&f.b});
    // The address lost its only connection when b was dropped, yet e is refused, because a, c and
    // d fill the total of three.
    EXPECT_FALSE(f.budget.admit("127.0.0.3", &e));
    EXPECT_EQ(f.budget.held("127.0.0.3"), 0u);
}

}  // namespace
}  // namespace zelkin::backend
