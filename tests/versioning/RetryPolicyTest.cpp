/*
 * Checks the retry policy without a clock: the tests report failures through OnFailure and compare
 * the returned wait, where an empty optional means giving up. Random sources are passed in as
 * lambdas, so jittered waits come out as exact numbers. The last two tests change settings and a
 * random source shared by the whole process, so they save the old values first and put them back.
 */
#include "versioning/RetryPolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using Game::RetryPolicy;
using Game::RetrySettings;

TEST(RetryPolicy, DoublesFromHalfASecondToTheCap) {
    // r = 0 gives the un-jittered wait.
    RetrySettings s;
    // The default bound of 5 would return an empty optional before the ninth call, and the loop
    // dereferences each result.
    s.maxFailures = 100;
    RetryPolicy policy(s, [] { return 0.0; });
    std::vector<float> waits;
    for (int i = 0; i < 9; ++i) waits.push_back(*policy.OnFailure());
    EXPECT_EQ(waits, (std::vector<float>{0.5f, 1, 2, 4, 8, 16, 30, 30, 30}));
}

// The wait is the base shortened by up to half in proportion to the draw: a draw of 0.5 leaves
// 0.75 of the base, one near 1 leaves just over half.
TEST(RetryPolicy, JitterShortensEachWaitByAtMostHalf) {
    RetrySettings s;
    s.maxFailures = 100;
    double r = 0.999999;
    RetryPolicy low(s, [&] { return r; });
    RetryPolicy mid(s, [] { return 0.5; });
    for (int k = 1; k <= 10; ++k) {
        // BaseDelay counts failures from 1, so k names the failure that the next OnFailure call
        // reports.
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

TEST(RetryPolicy, WhatTheAnswerSaidDecidesWhetherAndWhenToAskAgain) {
    using Game::AttemptFailure;
    struct Case {
        const char* name;
        AttemptFailure failure;
        std::optional<float> wait;  // after a first failure; jitter off
    };
    // The wait is the longer of backoff and Retry-After, the latter capped at 300 s: 0.1 against
    // 0.5 gives 0.5. Of the 4xx rows, only 408 and 429 are retried.
    const Case cases[] = {
        {"no answer", {0, std::nullopt}, 0.5f},
        {"server error", {500, std::nullopt}, 0.5f},
        {"busy, come back in 20 s", {503, 20.0}, 20.0f},
        {"too many requests", {429, 12.0}, 12.0f},
        {"a shorter Retry-After than the backoff", {503, 0.1}, 0.5f},
        {"a day is capped at maxRetryAfter", {429, 86400.0}, 300.0f},
        {"request timeout", {408, std::nullopt}, 0.5f},
        {"not found is final", {404, std::nullopt}, std::nullopt},
        {"forbidden is final", {403, std::nullopt}, std::nullopt},
        {"a final status ignores Retry-After", {410, 5.0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RetrySettings s;
        s.jitter = 0;
        RetryPolicy policy(s);
        EXPECT_EQ(policy.OnFailure(c.failure), c.wait);
        // A final status exhausts the policy at its first failure, well before the bound of 5.
        EXPECT_EQ(policy.exhausted(), !c.wait.has_value());
    }
}

TEST(RetryPolicy, RetryAfterKeepsTheBoundAndTheJitterOfLongerBackoffs) {
    RetrySettings s;
    s.maxFailures = 3;
    RetryPolicy policy(s, [] { return 0.5; });
    EXPECT_EQ(policy.OnFailure({503, 1.0}), 1.0f);    // backoff 0.5 * 0.75 < 1
    EXPECT_EQ(policy.OnFailure({503, 0.2}), 0.75f);   // backoff 1 * 0.75 > 0.2
    EXPECT_EQ(policy.OnFailure({503, 1.0}), std::nullopt);  // the bound of 3
}

TEST(RetryPolicy, DefaultSettingsAreTheSharedOnes) {
    // auto drops the reference, so this is a copy that the change below cannot reach.
    auto saved = RetryPolicy::DefaultSettings();
    RetryPolicy::DefaultSettings().maxFailures = 2;
    RetryPolicy policy;
    EXPECT_EQ(policy.settings().maxFailures, 2);
    EXPECT_TRUE(policy.OnFailure().has_value());
    EXPECT_FALSE(policy.OnFailure().has_value());
    RetryPolicy::DefaultSettings() = saved;
    EXPECT_EQ(RetryPolicy().settings().maxFailures, 5);
}

TEST(RetryPolicy, PoliciesWithoutASourceDrawFromTheOneOfTheProcess) {
    auto saved = RetryPolicy::DefaultRandom();
    RetryPolicy a, b;  // no source of their own: they draw when they fail
    int draws = 0;
    RetryPolicy::DefaultRandom() = [&] {
        ++draws;
        return 1.0;  // the shortest wait: half the base
    };
    EXPECT_EQ(*a.OnFailure(), 0.25f);
    EXPECT_EQ(*b.OnFailure(), 0.25f);
    EXPECT_EQ(draws, 2);
    // The lambda refers to the local draws, so it must not stay installed after this test returns.
    RetryPolicy::DefaultRandom() = saved;
    // The process's own source gives waits within the jittered range.
    RetryPolicy c;
    float w = *c.OnFailure();
    EXPECT_GE(w, 0.25f);
    EXPECT_LE(w, 0.5f);
}

}  // namespace
