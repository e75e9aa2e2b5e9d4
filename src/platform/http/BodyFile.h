// A response body written straight into a file beside its target, by the transport's
// worker, while the hashing pool digests the same bytes (see WebRequest::StreamBodyToFile).
//
// Files, all in the target's directory:
//  - resumable (an expected digest is given): "<target>.<md5>.part", kept when a transfer
//    breaks off, so the next attempt asks for the rest; beside it "<target>.<md5>.part.meta"
//    with the validators (ETag, Last-Modified) and the length of the answer the bytes came
//    from. The digest in the name keeps bytes of two versions of a file from ever joining.
//    A whole body keeps its meta until its owner stores it or lets it go, so a process
//    ended in between finds a partial that says it is whole.
//  - otherwise a private "<target>.tmp-XXXXXX", removed when the transfer fails.
// A partial file is locked while a transfer writes it and, once whole, until its owner
// stored it or let it go; a second transfer for the same target and digest meanwhile
// writes a private file instead. The validators are written only for bodies from
// kValidatedMin bytes on: a smaller kept body is resumed without If-Range (its digest
// still decides, and little is lost when it fails), which spares a download of many
// small files one file operation each.
// A kept partial as long as the body is known to be (the owner's known length, else the
// length its meta recorded) is the whole body: it is digested from disk and no request
// is made at all.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engine/HashPool.h"

namespace plat::http {

using Header = std::pair<std::string, std::string>;

struct BodyFileRequest {
    std::string target;       // where the body goes once its owner has checked it
    std::string expectedMd5;  // lowercase hex; empty: no resume
    bool resume = true;
    // The body's length as its owner knows it (a list's sizes); -1: unknown.
    int64_t knownLength = -1;
    // A whole body with the expected digest has its data flushed to disk by the transport
    // before the transfer completes (see WebRequest::FlushBodyFileBeforeDone).
    bool flushWhenWhole = false;
};

// Bodies announced shorter than this keep no validators beside their partial file.
constexpr uint64_t kValidatedMin = 64 * 1024;

// A whole body under its partial file's name, held open (and so locked) until the last
// owner lets go; with the meta file beside it ("" when none), which its owner removes
// (RemoveMeta) while it still holds the lock, before the body leaves the partial's name.
struct BodyFileLock {
    BodyFileLock(int fd, std::string metaPath) : fd(fd), metaPath(std::move(metaPath)) {}
    ~BodyFileLock();
    BodyFileLock(const BodyFileLock&) = delete;
    BodyFileLock& operator=(const BodyFileLock&) = delete;
    void RemoveMeta();
    int fd = -1;
    std::string metaPath;
};

// A partial file's suffix, and the suffix of its validators file beside it.
constexpr std::string_view kPartialSuffix = ".part", kPartialMetaSuffix = ".meta";

// "<target>.<md5>.part"
std::string PartialPathFor(const std::string& target, const std::string& md5);

// A Content-Range value read strictly: "bytes FIRST-LAST/TOTAL" with decimal digits
// only, LAST >= FIRST and TOTAL > LAST; or "bytes */TOTAL" (the answer to a range past
// the end), where `satisfied` is false and FIRST and LAST are 0. Anything else: nullopt.
struct ContentRange {
    bool satisfied = true;
    uint64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);
// A validator (ETag, Last-Modified) that may be stored and sent back in If-Range: not
// empty and free of control characters, which would break the header block it goes into.
bool UsableValidator(std::string_view value);
// The value of header `name` (case-insensitive) in `headers`, "" when absent.
std::string HeaderValue(const std::vector<Header>& headers, const std::string& name);

namespace detail {

class BodyFileSink {
public:
    // `reserveBytes`: the free space of the target's file system the body may not take
    // (HttpSettings::storageReserveBytes).
    explicit BodyFileSink(BodyFileRequest request, uint64_t reserveBytes = 0);
    // Closes the file; a private file that was not handed over is removed, a partial kept.
    ~BodyFileSink();
    BodyFileSink(const BodyFileSink&) = delete;
    BodyFileSink& operator=(const BodyFileSink&) = delete;

    // Creates or opens the file. False with the reason when it cannot be made.
    bool Open(std::string* error);
    // Bytes kept from an earlier attempt that may be asked for with a Range (0: none),
    // and the validator for If-Range ("" when none is known).
    uint64_t resumeOffset() const { return resumeOffset_; }
    // The kept bytes are as long as the body is known to be (the request's knownLength,
    // else the length the meta recorded): all of it, so no request is needed. The owner
    // calls KeepAsWhole and goes on as after a transfer.
    bool WholeOnDisk() const;
    // The server says the file is as long as the kept bytes (a 416 whose total equals
    // them): they are the whole body. Its digest then comes as after a transfer (Seal,
    // Finish), with no body asked for; the owner compares it as always.
    void KeepAsWhole();
    std::string ifRange() const;
    // Forget the kept bytes: the next Begin writes from the start.
    void DropResume();

    enum class Start { Fresh, Continue, Restart };
    // At the end of the headers of a 2xx answer. Fresh: the bytes start at 0 (a 200, or a
    // 206 of an unasked range from 0); Continue: a 206 that carries on the kept bytes with
    // the same validators; Restart: the answer cannot continue them (changed validator,
    // another offset): the transfer must be made again without a range.
    // `announced`: the answer's body length, -1 when unknown.
    Start Begin(long status, const std::vector<Header>& headers, int64_t announced,
                std::string* error);
    bool Write(const char* data, size_t size, std::string* error);
    uint64_t length() const { return written_; }

    // After the last byte: hands the file over (the sink no longer removes it); returns
    // its path. A partial file stays locked through `lock` until its owner drops it, so
    // no later transfer can start over in it before it is stored.
    const std::string& Seal(std::shared_ptr<BodyFileLock>* lock);
    // Then: the digest of the whole file arrives through `done` (on a pool thread).
    void Finish(std::function<void(std::optional<plat::engine::Md5Digest>, std::string)> done);
    // The transfer failed: a partial with bytes stays for the next attempt (unless `keep`
    // is false, or the file system ran out of room), a private file goes.
    void Fail(bool keep);
    const std::string& path() const { return path_; }

private:
    void StopFollowing();
    int64_t KnownLength() const;
    // False (with the reason) when the file system has less free space than the reserve
    // plus `more` bytes.
    bool Room(uint64_t more, std::string* error);
    BodyFileRequest request_;
    uint64_t reserve_ = 0;
    bool noRoom_ = false;
    uint64_t roomCheckedAt_ = 0;  // written_ at the last look at the free space
    static constexpr uint64_t kRoomCheckStep = 1u << 20;
    std::string path_, metaPath_;
    bool resumable_ = false;  // a locked partial file (else a private one)
    bool metaWritten_ = false;
    int64_t metaLength_ = -1;  // the length the meta recorded, -1: none
    int fd_ = -1;
    uint64_t resumeOffset_ = 0, written_ = 0;
    uint64_t writebackFrom_ = 0;  // bytes before this were handed to the disk already
    static constexpr uint64_t kWritebackStep = 8u << 20;
    std::string etag_, lastModified_;  // of the kept bytes
    std::shared_ptr<plat::engine::HashPool::StreamJob> follow_;
    bool released_ = false;
};

}  // namespace detail
}  // namespace plat::http
