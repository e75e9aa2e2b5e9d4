#include "versioning/RetryPolicy.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Game::RetryPolicy;
using Game::RetrySettings;

TEST(RetryPolicy, DoublesFromHalfASecondToTheCap) {
    // r = 0 gives the un-jittered wait.
    RetrySettings s;
    s.maxFailures = 100;
    RetryPolicy policy(s, [] { return 0.0; });
    std::vector<float> waits;
    for (int i = 0; i < 9; ++i) waits.push_back(*policy.OnFailure());
    EXPECT_EQ(waits, (std::vector<float>{0.5f, 1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(RetryPolicy, JitterShortensEachWaitByAtMostHalf) {
    RetrySettings s;
    s.maxFailures = 100;
    double r = 0.999999;
    RetryPolicy low(s, [&] { return r; });
    RetryPolicy mid(s, [] { return 0.5; });
    for (int k = 1; k <= 10; ++k) {
        float base = low.BaseDelay(k);
        float w = *low.OnFailure();
        EXPECT_GE(w, base * 0.5f - 1e-4f);
        EXPECT_LT(w, base);
        EXPECT_FLOAT_EQ(*mid.OnFailure(), base * 0.75f);
    }
}

TEST(RetryPolicy, BoundEndsRetriesAndSuccessStartsAgain) {
    RetryPolicy policy(RetrySettings{}, [] { return 0.0; });  // default bound: 5
    for (int i = 1; i <= 4; ++i) {
        EXPECT_TRUE(policy.OnFailure().has_value()) << i;
        EXPECT_FALSE(policy.exhausted());
    }
    EXPECT_FALSE(policy.OnFailure().has_value());
    EXPECT_TRUE(policy.exhausted());
    EXPECT_EQ(policy.failures(), 5);
    policy.OnSuccess();
    EXPECT_FALSE(policy.exhausted());
    EXPECT_EQ(*policy.OnFailure(), 0.5f);
}

TEST(RetryPolicy, BoundOfOneGivesUpAtTheFirstFailure) {
    RetrySettings s;
    s.maxFailures = 1;
    RetryPolicy policy(s, [] { return 0.0; });
    EXPECT_FALSE(policy.OnFailure().has_value());
}

TEST(RetryPolicy, DefaultSettingsAreTheSharedOnes) {
    auto saved = RetryPolicy::DefaultSettings();
    RetryPolicy::DefaultSettings().maxFailures = 2;
    RetryPolicy policy;
    EXPECT_EQ(policy.settings().maxFailures, 2);
    EXPECT_TRUE(policy.OnFailure().has_value());
    EXPECT_FALSE(policy.OnFailure().has_value());
    RetryPolicy::DefaultSettings() = saved;
    EXPECT_EQ(RetryPolicy().settings().maxFailures, 5);
}

}  // namespace
