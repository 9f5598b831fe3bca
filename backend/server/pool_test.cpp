#include "pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace zelkin::backend {
namespace {

// No job here touches the database, so the sessions never connect.
TEST(DbPool, ClientsTakeTurnsAndEachQueueIsBounded) {
    DbPool pool("", "", /*queued_per_client=*/4, /*queued=*/6);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocking;
    std::mutex mu;
    std::vector<std::string> order;
    auto job = [&](std::string name) {
        return [&, name](DbSession&) {
            std::lock_guard lock(mu);
            order.push_back(name);
        };
    };
    pool.start(1);
    // The one worker is busy until released, so everything below waits in the queues.
    ASSERT_TRUE(pool.submit("busy", [&](DbSession&) {
        blocking.set_value();
        released.wait();
    }));
    blocking.get_future().wait();

    for (const char* name : {"a1", "a2", "a3", "a4"}) EXPECT_TRUE(pool.submit("flood", job(name)));
    EXPECT_FALSE(pool.submit("flood", job("a5"))) << "a client's queue is bounded";
    EXPECT_TRUE(pool.submit("laptop", job("b1")));
    EXPECT_TRUE(pool.submit("laptop", job("b2")));
    EXPECT_FALSE(pool.submit("phone", job("c1"))) << "and so is the total";

    release.set_value();
    pool.stop();
    const std::vector<std::string> want = {"a1", "b1", "a2", "b2", "a3", "a4"};
    EXPECT_EQ(order, want) << "one client's work never waits behind another's whole backlog";
}

}  // namespace
}  // namespace zelkin::backend
