// The net folder's part of the shell's process state: the signing clock (the device's
// clock unless a test pinned it) and the correction learnt from a server that said the
// device's clock is off (NetUrl::CorrectClock).
//
// Who makes it: one per process (Process()), made on first use; NetUrl's static clock
// names reach it. The launch's ShellContext resets it with the parts of the other
// folders.
//
// Threads: main thread only, like everything that signs.
#pragma once
#include <cstdint>
#include <functional>

namespace Kavri::Url {

struct NetContext {
    static NetContext& Process();
    // The device's clock again, no correction.
    void Reset() { *this = NetContext(); }

    std::function<int64_t()> clock;  // empty: the system clock
    int64_t clockOffset = 0;         // seconds added to the device's clock
};

}  // namespace Kavri::Url
