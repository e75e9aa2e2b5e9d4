/*
 * Moves the storage of large vectors into one process-wide list and out again to later callers,
 * without copying bytes. One mutex guards the list; the helpers that walk it take no lock and rely
 * on the caller holding it. No timer runs: idle entries go when a buffer is taken, returned or
 * trimmed.
 */
#include "platform/http/BufferPool.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace plat::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

struct Pooled {
    std::vector<uint8_t> buffer;
    Clock::time_point since;
};

// Never destroyed: a transport thread may still give a buffer back while the process
// exits and its statics go.
std::mutex& g_mutex = *new std::mutex;
std::vector<Pooled>& Pool() {
    static auto* pool = new std::vector<Pooled>;
    return *pool;
}

void DropIdle(Clock::time_point now) {
    auto& pool = Pool();
    pool.erase(std::remove_if(pool.begin(), pool.end(),
                              [&](const Pooled& p) {
                                  return now - p.since >
                                         std::chrono::duration<double>(kMaxIdleSeconds);
                              }),
               pool.end());
}

size_t Held() {
    size_t n = 0;
    // Capacity, because pooled vectors are cleared and their size is 0.
    for (const auto& p : Pool()) n += p.buffer.capacity();
    return n;
}

}  // namespace

std::vector<uint8_t> TakeBuffer(size_t capacity) {
    std::vector<uint8_t> out;
    if (capacity >= kMinPooledCapacity) {
        std::lock_guard lock(g_mutex);
        DropIdle(Clock::now());
        auto& pool = Pool();
        auto best = pool.end();
        for (auto it = pool.begin(); it != pool.end(); ++it) {
            // Best fit: with 2, 8 and 32 MiB pooled, a request for 5 MiB gets the 8.
            if (it->buffer.capacity() >= capacity &&
                (best == pool.end() || it->buffer.capacity() < best->buffer.capacity()))
                best = it;
        }
        if (best != pool.end()) {
            out = std::move(best->buffer);
            pool.erase(best);
        }
    }
    out.clear();
    // Allocates only when no pooled buffer was found, and then outside the lock.
    out.reserve(capacity);
    return out;
}

void ReturnBuffer(std::vector<uint8_t>&& buffer) {
    // Declared before the lock, so a buffer refused below is freed after the mutex is released.
    std::vector<uint8_t> b = std::move(buffer);
    if (b.capacity() < kMinPooledCapacity || b.capacity() > kMaxPooledBytes) return;
    b.clear();
    std::lock_guard lock(g_mutex);
    auto now = Clock::now();
    DropIdle(now);
    auto& pool = Pool();
    // Make room by dropping the smallest buffers first.
    while (!pool.empty() &&
           (pool.size() >= kMaxPooledBuffers || Held() + b.capacity() > kMaxPooledBytes)) {
        auto smallest = std::min_element(pool.begin(), pool.end(), [](auto& x, auto& y) {
            return x.buffer.capacity() < y.buffer.capacity();
        });
        // With 64 and 40 MiB held, a returned 50 exceeds 128, so the 40 goes and 114 fits; a
        // returned 30 would be refused instead.
        if (smallest->buffer.capacity() > b.capacity()) return;  // keep the bigger ones
        pool.erase(smallest);
    }
    pool.push_back(Pooled{std::move(b), now});
}

void TrimIdleBuffers() {
    // If another thread holds the mutex, this trim is skipped and idle buffers wait for a later
    // call.
    std::unique_lock lock(g_mutex, std::try_to_lock);
    if (lock.owns_lock() && !Pool().empty()) DropIdle(Clock::now());
}

void ClearBufferPool() {
    std::lock_guard lock(g_mutex);
    Pool().clear();
}

size_t PooledBytes() {
    std::lock_guard lock(g_mutex);
    return Held();
}

}  // namespace plat::http::detail
