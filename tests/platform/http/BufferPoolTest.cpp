// Large response buffers are reused rather than faulted in afresh for every download.
#include <gtest/gtest.h>

#include "platform/http/BufferPool.h"

using namespace plat::http::detail;

namespace {

// The pool is shared by the whole process, so it is emptied on both sides of a test; leftover
// buffers would change the byte counts and the choice of buffer.
class BufferPoolTest : public ::testing::Test {
protected:
    void SetUp() override { ClearBufferPool(); }
    void TearDown() override { ClearBufferPool(); }
};

TEST_F(BufferPoolTest, ReturnedLargeBufferIsHandedOutAgainEmpty) {
    std::vector<uint8_t> b = TakeBuffer(4u << 20);
    // 3 MiB fit into the 4 MiB capacity, so assign does not reallocate and storage remains
    // comparable later.
    b.assign(3u << 20, 7);
    const uint8_t* storage = b.data();
    ReturnBuffer(std::move(b));
    EXPECT_GE(PooledBytes(), 4u << 20);
    std::vector<uint8_t> again = TakeBuffer(2u << 20);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.data(), storage);
    // The request for 2 MiB took the whole 4 MiB buffer out of the pool; nothing is split.
    EXPECT_EQ(PooledBytes(), 0u);
}

TEST_F(BufferPoolTest, SmallAndTooSmallBuffersAreNotPooledOrUsed) {
    std::vector<uint8_t> small(1000);
    ReturnBuffer(std::move(small));
    EXPECT_EQ(PooledBytes(), 0u);
    ReturnBuffer(TakeBuffer(2u << 20));
    std::vector<uint8_t> bigger = TakeBuffer(8u << 20);  // the pooled one does not fit
    EXPECT_GE(bigger.capacity(), 8u << 20);
    EXPECT_GE(PooledBytes(), 2u << 20);
}

TEST_F(BufferPoolTest, PoolStaysWithinItsBounds) {
    // Offers 400 MiB in total, one buffer at a time, so the byte limit is tested under repeated
    // returns.
    for (int i = 0; i < 10; ++i) ReturnBuffer(TakeBuffer(40u << 20));
    EXPECT_LE(PooledBytes(), kMaxPooledBytes);
    for (size_t i = 0; i < kMaxPooledBuffers + 3; ++i) ReturnBuffer(TakeBuffer(1u << 20));
    EXPECT_LE(PooledBytes(), kMaxPooledBytes);
}

TEST_F(BufferPoolTest, SmallestFittingBufferIsChosen) {
    std::vector<uint8_t> a = TakeBuffer(16u << 20), b = TakeBuffer(2u << 20);
    const uint8_t* smaller = b.data();
    // The larger buffer goes back first, so taking the first one that fits would pick 16 MiB
    // instead of 2 MiB.
    ReturnBuffer(std::move(a));
    ReturnBuffer(std::move(b));
    EXPECT_EQ(TakeBuffer(1u << 20).data(), smaller);
}

}  // namespace
