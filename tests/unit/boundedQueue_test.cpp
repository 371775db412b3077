// BoundedQueue: order, the weighed capacity, close and stop.
#include "base/boundedQueue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace chainflow;

namespace {

// Capacity here counts characters, not items: "abc" takes up 3.
BoundedQueue<std::string> byLength(std::size_t capacity) {
    return BoundedQueue<std::string>(capacity, [](const std::string& s) { return s.size(); });
}

TEST(BoundedQueue, HandsItemsOnInOrderAndTryPopDoesNotWait) {
    // Without a weigher each item counts as one, so three pushes fit; a fourth would wait with no
    // one to pop.
    BoundedQueue<int> q(3);
    EXPECT_FALSE(q.tryPop());
    for (int i : {1, 2, 3}) EXPECT_TRUE(q.push(i));
    for (int i : {1, 2, 3}) EXPECT_EQ(q.pop(), i);
    EXPECT_FALSE(q.tryPop());
}

TEST(BoundedQueue, APushThatWouldPassTheCapacityWaitsForRoom) {
    auto q = byLength(5);
    ASSERT_TRUE(q.push("abc"));
    // The result is the same if the pop comes before the producer starts, as "defg" then finds an
    // empty queue.
    std::thread producer([&] { EXPECT_TRUE(q.push("defg")); });  // 3 + 4 > 5: waits
    EXPECT_EQ(q.pop(), "abc");
    producer.join();
    EXPECT_EQ(q.pop(), "defg");
}

TEST(BoundedQueue, AnEmptyQueueTakesAnItemHeavierThanItsCapacity) {
    auto q = byLength(2);
    // With 18 characters against a capacity of 2, no popping could make enough room, so waiting
    // would not end.
    EXPECT_TRUE(q.push("a much longer text"));
    EXPECT_EQ(q.tryPop(), "a much longer text");
}

TEST(BoundedQueue, CloseLetsTheItemsBeforeItBeTakenThenGivesNone) {
    BoundedQueue<int> q(4);
    ASSERT_TRUE(q.push(7));
    q.close();
    EXPECT_EQ(q.pop(), 7);
    EXPECT_FALSE(q.pop());
}

TEST(BoundedQueue, CloseWakesAWaitingPop) {
    BoundedQueue<int> q(1);
    // Closing before the thread reaches pop() gives the same answer.
    std::thread consumer([&] { EXPECT_FALSE(q.pop()); });
    q.close();
    consumer.join();
}

TEST(BoundedQueue, StopReleasesAWaitingPushAndDropsLaterOnes) {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.push(1));
    std::thread producer([&] { EXPECT_FALSE(q.push(2)); });  // full: waits until stopped
    // stop() must come before join(), since nothing else here frees the producer.
    q.stop();
    producer.join();
    EXPECT_FALSE(q.push(3));
    // Stopping keeps the item already queued.
    EXPECT_EQ(q.pop(), 1);
    EXPECT_FALSE(q.tryPop());
}

}  // namespace
