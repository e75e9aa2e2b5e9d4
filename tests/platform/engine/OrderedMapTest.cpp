/*
 * Checks a map that iterates in the order keys were first added and still finds entries by key.
 * Adding, replacing and removing are mixed, because a removal moves later entries and the lookup
 * has to follow them.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/engine/OrderedMap.h"

using namespace plat::engine;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the entries into a vector, so one comparison covers keys, values and order.
Pairs Items(const OrderedMap<std::string, std::string>& m) {
    return Pairs(m.begin(), m.end());
}

TEST(OrderedMap, KeepsInsertionOrderThroughReplaceAndRemove) {
    OrderedMap<std::string, std::string> m;
    EXPECT_TRUE(m.TryAdd("z", "1"));
    EXPECT_TRUE(m.TryAdd("a", "2"));
    m.Set("m", "3");
    // TryAdd leaves an existing value alone, whereas Set overwrites it.
    EXPECT_FALSE(m.TryAdd("a", "changed"));
    EXPECT_EQ(Items(m), (Pairs{{"z", "1"}, {"a", "2"}, {"m", "3"}}));
    m.Set("z", "9");  // a replaced key keeps its place
    EXPECT_EQ(Items(m), (Pairs{{"z", "9"}, {"a", "2"}, {"m", "3"}}));
    EXPECT_TRUE(m.Remove("z"));
    EXPECT_FALSE(m.Remove("z"));
    EXPECT_EQ(Items(m), (Pairs{{"a", "2"}, {"m", "3"}}));
    // Indexes after a removal still find the moved entries.
    EXPECT_EQ(m.At("m"), "3");
    // A missing key is created by operator[] and goes to the end.
    m["n"] = "4";
    m.Set("a", "5");
    EXPECT_EQ(Items(m), (Pairs{{"a", "5"}, {"m", "3"}, {"n", "4"}}));
    EXPECT_EQ(m.size(), 3u);
}

TEST(OrderedMap, LookupsAreExactAndMissingKeysThrowOrGiveNull) {
    OrderedMap<std::string, std::string> m;
    m.Set("Android", "x");
    EXPECT_TRUE(m.Contains("Android"));
    EXPECT_FALSE(m.Contains("android"));
    EXPECT_EQ(m.Find("android"), nullptr);
    ASSERT_NE(m.Find("Android"), nullptr);
    *m.Find("Android") = "y";
    EXPECT_EQ(m.At("Android"), "y");
    // At throws for a missing key where Find returns null, so the result of Find must be checked
    // before use.
    EXPECT_THROW(m.At("missing"), std::out_of_range);
    m.Clear();
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(m.Contains("Android"));
}

}  // namespace
