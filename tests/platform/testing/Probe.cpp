// Suites for TestMainTest: each ends its run in one of the ways a real suite can.
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// As a fixture does when the reference server cannot start.
class ThrowingSetUp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { throw std::runtime_error("cannot start the server"); }
};
TEST_F(ThrowingSetUp, NeedsTheServer) {}

class FailingSetUp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GTEST_FAIL() << "set-up refused"; }
};
TEST_F(FailingSetUp, NeedsTheSetUp) {}

TEST(SkipsOnPurpose, WithoutTheFacility) {
    GTEST_SKIP() << "no such facility here";
}

TEST(Passes, Plainly) {
    EXPECT_EQ(1 + 1, 2);
}

}  // namespace
