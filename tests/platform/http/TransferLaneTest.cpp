// The lane's growing limit, on a scripted transport and clock: the transfers it carries
// at once grow while the bytes per second grow, and stay once they do not.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "platform/http/Transfer.h"
#include "platform/http/TransferLane.h"
#include "platform/http/Transport.h"

using namespace plat::http;
using Clock = TransferLane::Clock;

namespace {

class HeldTransport : public Transport {
public:
    void Start(std::shared_ptr<Transfer> transfer) override { carried.push_back(transfer); }
    void Cancel(const std::shared_ptr<Transfer>&) override {}
    std::deque<std::shared_ptr<Transfer>> carried;  // oldest first
};

TEST(TransferLane, TheLimitGrowsWhileTheThroughputGrows) {
    struct Case {
        const char* name;
        int limit, ceiling;
        // How long one completion takes with `limit` carried: a link a few transfers do
        // not fill (each takes 100 ms, so more at once carry more), or a full one.
        bool linkFull;
        std::vector<int> limits;  // the limit after each window
    };
    const Case cases[] = {
        {"long round trip", 2, 16, false, {2, 4, 8, 16}},
        {"up to the ceiling, not past it", 3, 8, false, {3, 6, 8}},
        {"full link: the first step only", 2, 8, true, {2, 4}},
        {"no ceiling above the limit", 4, 4, false, {4}},
        {"a ceiling below the limit", 4, 2, false, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::time_point now{std::chrono::hours(1)};
        auto transport = std::make_shared<HeldTransport>();
        auto lane = std::make_shared<TransferLane>(c.limit, c.ceiling, [&] { return now; });
        for (int i = 0; i < 400; ++i)
            lane->Submit(transport, std::make_shared<Transfer>(TransferRequest{}));
        std::vector<int> limits{lane->limit()};
        while (!transport->carried.empty()) {
            const int limit = lane->limit();
            // Every place is taken while requests wait, new places at once.
            if (lane->waiting() > 0) {
                ASSERT_EQ(transport->carried.size(), static_cast<size_t>(limit));
            }
            now +=
                c.linkFull ? std::chrono::milliseconds(25) : std::chrono::milliseconds(100) / limit;
            auto t = transport->carried.front();
            transport->carried.pop_front();
            t->bytesDone.store(16384);
            lane->Completed(*t);
            if (lane->limit() != limit) limits.push_back(lane->limit());
        }
        EXPECT_EQ(limits, c.limits);
        EXPECT_EQ(lane->carried(), 0u);
        EXPECT_EQ(lane->waiting(), 0u);
    }
}

}  // namespace
