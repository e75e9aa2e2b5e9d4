#include "platform/http/BodyFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/engine/Files.h"
#include "platform/http/PartialFiles.h"

namespace plat::http {

namespace fs = std::filesystem;

namespace {

// The casts matter because tolower is undefined for negative char values.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string Reason(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Decimal digits into `out`, none other and no overflow.
bool Digits(std::string_view s, uint64_t* out) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

// A weak ETag ("W/...") cannot be used to ask for a byte range.
bool StrongETag(const std::string& etag) {
    return !etag.empty() && etag.rfind("W/", 0) != 0;
}

std::string Usable(std::string value) {
    return UsableValidator(value) ? value : std::string();
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (value.substr(0, unit.size()) != unit) return std::nullopt;
    value.remove_prefix(unit.size());
    const size_t slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    ContentRange r;
    if (!Digits(value.substr(slash + 1), &r.total)) return std::nullopt;
    std::string_view span = value.substr(0, slash);
    if (span == "*") {
        r.satisfied = false;
        return r;
    }
    const size_t dash = span.find('-');
    if (dash == std::string_view::npos || !Digits(span.substr(0, dash), &r.first) ||
        !Digits(span.substr(dash + 1), &r.last) || r.last < r.first || r.total <= r.last)
        return std::nullopt;
    return r;
}

bool UsableValidator(std::string_view value) {
    return !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

BodyFileLock::~BodyFileLock() {
    // The flock goes with the descriptor, so this close is what lets another transfer take the
    // partial.
    if (fd >= 0) ::close(fd);
}

void BodyFileLock::RemoveMeta() {
    if (!metaPath.empty()) ::unlink(metaPath.c_str());
    metaPath.clear();
}

std::string PartialPathFor(const std::string& target, const std::string& md5) {
    return target + "." + md5 + std::string(kPartialSuffix);
}

std::string HeaderValue(const std::vector<Header>& headers, const std::string& name) {
    // The first match wins when a header is repeated.
    for (const auto& [n, v] : headers)
        if (SameName(n, name)) return v;
    return {};
}

namespace detail {

BodyFileSink::BodyFileSink(BodyFileRequest request, uint64_t reserveBytes)
    : request_(std::move(request)), reserve_(reserveBytes) {}

bool BodyFileSink::Room(uint64_t more, std::string* error) {
    struct statvfs vfs {};
    if (::fstatvfs(fd_, &vfs) != 0) return true;  // unknown: the writes themselves tell
    const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free >= reserve_ && free - reserve_ >= more) return true;
    noRoom_ = true;
    const std::string dir = fs::path(request_.target).parent_path().string();
    *error = "no room for " + request_.target + ": " +
             (more > 0 ? "the answer needs " + std::to_string(more) + " bytes, " : std::string()) +
             std::to_string(free) + " bytes are free in " + dir + " and " +
             std::to_string(reserve_) + " are kept free";
    return false;
}

BodyFileSink::~BodyFileSink() {
    StopFollowing();
    // A partial without a byte (a transfer given up before its body) keeps nothing.
    if (!released_ && resumable_ && written_ == 0 && resumeOffset_ == 0) {
        ::unlink(path_.c_str());
        ::unlink(metaPath_.c_str());
    }
    // For a sealed partial fd_ is already -1, so the descriptor now owned by the BodyFileLock is
    // not closed here.
    if (fd_ >= 0) ::close(fd_);
    if (!released_ && !resumable_ && !path_.empty()) ::unlink(path_.c_str());
}

void BodyFileSink::StopFollowing() {
    if (follow_) follow_->Abandon();
    follow_.reset();
}

bool BodyFileSink::Open(std::string* error) {
    fs::path target(request_.target);
    if (target.filename().empty()) {
        *error = "not a file path: " + request_.target;
        return false;
    }
    std::error_code ec;
    if (!target.parent_path().empty()) fs::create_directories(target.parent_path(), ec);
    if (ec) {
        *error = "cannot create directory " + target.parent_path().string() + ": " + ec.message();
        return false;
    }
    if (request_.resume && IsPartialDigest(request_.expectedMd5)) {
        std::string partial = PartialPathFor(request_.target, request_.expectedMd5);
        int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            path_ = partial;
            metaPath_ = partial + std::string(kPartialMetaSuffix);
            resumable_ = true;
            struct stat st {};
            if (::fstat(fd_, &st) == 0 && st.st_size > 0)
                resumeOffset_ = static_cast<uint64_t>(st.st_size);
            if (resumeOffset_ == 0) return true;  // a new partial has no validators yet
            std::ifstream meta(metaPath_);
            metaWritten_ = meta.is_open();
            std::string line;
            while (std::getline(meta, line)) {
                // A file written before validators were checked may hold an unusable one.
                if (line.rfind("ETag: ", 0) == 0) etag_ = Usable(line.substr(6));
                if (line.rfind("Last-Modified: ", 0) == 0) lastModified_ = Usable(line.substr(15));
                uint64_t length = 0;
                if (line.rfind("Length: ", 0) == 0 && Digits(line.substr(8), &length) &&
                    length <= static_cast<uint64_t>(INT64_MAX))
                    metaLength_ = static_cast<int64_t>(length);
            }
            // Longer than the body is known to be: they cannot be of it.
            if (KnownLength() >= 0 && resumeOffset_ > static_cast<uint64_t>(KnownLength()))
                DropResume();
            return true;
        }
        if (fd >= 0) ::close(fd);  // another transfer writes it: go on privately
    }
    std::string tmp = request_.target + ".tmp-XXXXXX";
    fd_ = ::mkstemp(tmp.data());
    if (fd_ < 0) {
        *error = Reason("cannot create temporary file", tmp);
        return false;
    }
    ::fchmod(fd_, 0644);
    path_ = tmp;
    return true;
}

int64_t BodyFileSink::KnownLength() const {
    return request_.knownLength >= 0 ? request_.knownLength : metaLength_;
}

bool BodyFileSink::WholeOnDisk() const {
    return resumable_ && resumeOffset_ > 0 && KnownLength() >= 0 &&
           resumeOffset_ == static_cast<uint64_t>(KnownLength());
}

std::string BodyFileSink::ifRange() const {
    // Falls back to the date for a weak or missing ETag; the result is empty when neither is
    // known.
    if (StrongETag(etag_)) return etag_;
    return lastModified_;
}

void BodyFileSink::DropResume() {
    resumeOffset_ = 0;
    etag_.clear();
    lastModified_.clear();
    metaLength_ = -1;
    if (fd_ >= 0) (void)::ftruncate(fd_, 0);
    if (!metaPath_.empty()) ::unlink(metaPath_.c_str());
    metaWritten_ = false;
}

BodyFileSink::Start BodyFileSink::Begin(long status, const std::vector<Header>& headers,
                                        int64_t announced, std::string* error) {
    StopFollowing();
    // An unusable validator is as good as none: the bytes may still be resumed, without it.
    std::string etag = Usable(HeaderValue(headers, "ETag"));
    std::string lastModified = Usable(HeaderValue(headers, "Last-Modified"));
    if (status == 206) {
        // Only the rest of the file, from the first byte not kept, to its end.
        auto range = ParseContentRange(HeaderValue(headers, "Content-Range"));
        bool continues = range && range->satisfied && resumeOffset_ > 0 &&
                         range->first == resumeOffset_ && range->last + 1 == range->total &&
                         (announced < 0 ||
                          static_cast<uint64_t>(announced) == range->total - range->first) &&
                         (KnownLength() < 0 ||
                          range->total == static_cast<uint64_t>(KnownLength()));
        bool changed = (!etag_.empty() && !etag.empty() && etag != etag_) ||
                       (!lastModified_.empty() && !lastModified.empty() &&
                        lastModified != lastModified_);
        if (!continues || changed) return Start::Restart;
        written_ = writebackFrom_ = resumeOffset_;
    } else {
        // Only a file with bytes is cut back: on ext4 a truncation to 0 makes the last
        // close write the whole file out at once (its guard for rewritten files), which
        // would stall whoever closes it.
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || (st.st_size > 0 && ::ftruncate(fd_, 0) != 0)) {
            *error = Reason("cannot write", path_);
            return Start::Restart;
        }
        written_ = writebackFrom_ = 0;
        etag_ = etag;
        lastModified_ = lastModified;
        if (resumable_) {
            // Before any byte, so kept bytes always have the validators of their answer.
            // Written in place: a torn file only makes the next attempt start over.
            std::string meta;
            if (!etag.empty()) meta += "ETag: " + etag + "\n";
            if (!lastModified.empty()) meta += "Last-Modified: " + lastModified + "\n";
            metaLength_ = -1;
            if (announced >= 0) meta += "Length: " + std::to_string(announced) + "\n";
            const bool small = announced >= 0 && static_cast<uint64_t>(announced) < kValidatedMin;
            if (meta.empty() || small) {
                if (metaWritten_) ::unlink(metaPath_.c_str());
                metaWritten_ = false;
            } else {
                int fd = ::open(metaPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                bool ok = fd >= 0 && ::write(fd, meta.data(), meta.size()) ==
                                         static_cast<ssize_t>(meta.size());
                if (fd >= 0) ::close(fd);
                if (!ok) {
                    *error = Reason("cannot write", metaPath_);
                    return Start::Restart;
                }
                metaWritten_ = true;
            }
        }
    }
    roomCheckedAt_ = written_;
    if (!Room(announced > 0 ? static_cast<uint64_t>(announced) : 0, error))
        return Start::Restart;
    try {
        follow_ = plat::engine::HashPool::Shared().Follow(path_);
    } catch (const std::exception& e) {
        *error = e.what();
        return Start::Restart;
    }
    follow_->Publish(written_);
    return written_ > 0 ? Start::Continue : Start::Fresh;
}

void BodyFileSink::KeepAsWhole() {
    written_ = writebackFrom_ = resumeOffset_;
    StopFollowing();
}

bool BodyFileSink::Write(const char* data, size_t size, std::string* error) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(written_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = Reason("cannot write", path_);
            return false;
        }
        written_ += static_cast<uint64_t>(n);
        data += n;
        size -= static_cast<size_t>(n);
    }
    if (follow_) follow_->Publish(written_);
    // A body of unknown length (or one longer than announced, or several at once) must
    // not take the last of the space either.
    if (written_ - roomCheckedAt_ >= kRoomCheckStep) {
        roomCheckedAt_ = written_;
        if (!Room(0, error)) return false;
    }
#ifdef __linux__
    // Start writing the bytes out while more arrive, so the flush that makes the stored
    // file durable finds little left to do (it would otherwise write a large file out at
    // once, after its last byte).
    if (written_ - writebackFrom_ >= kWritebackStep) {
        (void)::sync_file_range(fd_, static_cast<off_t>(writebackFrom_),
                                static_cast<off_t>(written_ - writebackFrom_),
                                SYNC_FILE_RANGE_WRITE);
        writebackFrom_ = written_;
    }
#endif
    return true;
}

const std::string& BodyFileSink::Seal(std::shared_ptr<BodyFileLock>* lock) {
    if (resumable_) {
        // Whole, and the lock stays with the file. So does the meta, whose length tells a
        // later process that the bytes are all of the body, should this one end before
        // its owner stored them.
        *lock = std::make_shared<BodyFileLock>(fd_, metaWritten_ ? metaPath_ : std::string());
        fd_ = -1;
    }
    released_ = true;
    return path_;
}

void BodyFileSink::Finish(
    std::function<void(std::optional<plat::engine::Md5Digest>, std::string)> done) {
    if (!follow_) {
        try {
            follow_ = plat::engine::HashPool::Shared().Follow(path_);
            follow_->Publish(written_);
        } catch (const std::exception& e) {
            done(std::nullopt, e.what());
            return;
        }
    }
    auto follow = std::move(follow_);
    follow_.reset();
    follow->FinishThen(std::move(done));
}

void BodyFileSink::Fail(bool keep) {
    StopFollowing();
    struct stat st {};
    bool hasBytes = fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size > 0;
    if (resumable_ && (!keep || !hasBytes || noRoom_)) {
        ::unlink(path_.c_str());
        ::unlink(metaPath_.c_str());
    }
}

}  // namespace detail
}  // namespace plat::http
