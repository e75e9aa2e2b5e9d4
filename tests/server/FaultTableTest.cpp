// The fault table's stall: it ends at the first clear after its fault was taken, also
// when that clear came before the stall began (a test that releases held answers may
// clear while a request is between taking its fault and stalling).
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "FaultTable.h"

namespace {

using namespace refserver;

TEST(FaultTableTest, AStallEndsAtTheFirstClearAfterItsFaultWasTaken) {
    struct Case {
        const char* name;
        bool clearBeforeStall;
    };
    for (const Case& c :
         {Case{"cleared before the stall began", true}, Case{"cleared while it stalls", false}}) {
        SCOPED_TRACE(c.name);
        FaultTable table;
        table.Clear();  // as between two tests: the count of clears is not where it began
        table.Add(ParseFaultSpec("/res/a=stall,seconds=600"));
        std::optional<Fault> fault = table.Take("/res/a");
        ASSERT_TRUE(fault);
        if (c.clearBeforeStall) table.Clear();
        auto stalled = std::async(std::launch::async, [&] { table.Stall(*fault); });
        if (!c.clearBeforeStall) table.Clear();
        // The bound only keeps a broken build from hanging for the fault's 600 s.
        EXPECT_EQ(stalled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        if (stalled.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            table.Clear();  // a broken stall waits for a later clear; let it go
            stalled.wait();
        }
    }
}

// A clear before the fault was taken does not end its stall (it is not one of the
// answers the clear released).
TEST(FaultTableTest, AClearBeforeTheFaultWasTakenLeavesItsStallWhole) {
    FaultTable table;
    table.Clear();
    table.Add(ParseFaultSpec("/res/a=stall,seconds=0.2"));
    std::optional<Fault> fault = table.Take("/res/a");
    ASSERT_TRUE(fault);
    auto start = std::chrono::steady_clock::now();
    table.Stall(*fault);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

}  // namespace
