// Keeps a few large response buffers for reuse. A fresh multi-megabyte buffer costs a
// page fault and a zeroed page per 4 KiB on first touch, which for large downloads
// weighs as much as the transfer itself; a released buffer is handed to the next large
// response instead. Bounded (a few buffers, at most kMaxPooledBytes in all) and emptied
// of buffers unused for kMaxIdleSeconds. Thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace plat::http::detail {

inline constexpr size_t kMinPooledCapacity = size_t{1} << 20;
inline constexpr size_t kMaxPooledBytes = size_t{128} << 20;
inline constexpr size_t kMaxPooledBuffers = 4;
inline constexpr double kMaxIdleSeconds = 30;

// An empty buffer with at least `capacity` bytes reserved (a pooled one when it fits).
std::vector<uint8_t> TakeBuffer(size_t capacity);
// Gives a buffer back (its content is dropped). Small buffers are simply freed.
void ReturnBuffer(std::vector<uint8_t>&& buffer);
// Frees buffers idle for longer than kMaxIdleSeconds; cheap, never blocks (the frame
// delivery calls it every frame).
void TrimIdleBuffers();
// Bytes held by the pool now (tests).
size_t PooledBytes();
// Frees every pooled buffer (tests).
void ClearBufferPool();

}  // namespace plat::http::detail
