// File helpers shared by every part that touches the persistent directory.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::engine {

using Bytes = std::vector<uint8_t>;

// Whole file; throws std::runtime_error naming the path when it cannot be read.
Bytes ReadFileBytes(const std::string& path);
std::string ReadFileText(const std::string& path);
bool FileExists(const std::string& path);

// Removes the file (or empty folder) at `path`. True when it is gone, also when there
// was none; false with the system's reason in `error`.
bool RemoveFile(const std::string& path, std::string* error = nullptr);
// Removes `path` only when it is a plain file: never a folder, never through a symbolic
// link. True when it was removed, with its size in `bytes`; false when there was no such
// file (`error` untouched) or it could not be removed (the system's reason in `error`).
bool RemovePlainFile(const std::string& path, uint64_t* bytes, std::string* error);

// Synced: the data and the rename are on disk when the call returns.
// Deferred: the same temporary file and rename, without the flushes; a process crash
// still leaves the old file or the new one, but after a power loss the file may be
// empty or stale until SyncFiles() has run over it. Writeback is started at once, so
// a later SyncFiles() has little left to wait for.
enum class Durability { Synced, Deferred };

// Writes to "<path>.tmp-<random>" in the same directory, flushes (fsync), then
// renames over `path`: a crash at any moment leaves the old file or the new one.
// Creates missing parent directories. Returns false (and the reason in `error`)
// on any failure; the target is then untouched.
bool WriteFileAtomic(const std::string& path, const void* data, size_t size,
                     std::string* error = nullptr, Durability durability = Durability::Synced);
inline bool WriteFileAtomic(const std::string& path, std::string_view text,
                            std::string* error = nullptr,
                            Durability durability = Durability::Synced) {
    return WriteFileAtomic(path, text.data(), text.size(), error, durability);
}

// Bytes an unprivileged writer may still write on the file system of `dir` (or of
// its nearest existing parent, for a folder not made yet); nullopt when the
// system cannot say.
std::optional<uint64_t> FreeBytes(const std::string& dir);
// Tests set what FreeBytes answers (a full disk is hard to make); empty: the system's.
void SetFreeBytesForTests(std::function<std::optional<uint64_t>(const std::string&)> query);
// Tests see each flush of a file or folder made here (its path, on the flushing thread,
// before the flush) to tell which thread waits for the disk; empty: none.
void SetFlushObserverForTests(std::function<void(const std::string& path)> observer);

// True for a file name of the form WriteFileAtomic gives its temporary files:
// "<name>.tmp-" followed by six letters or digits. One that is left on disk was
// abandoned by a killed process.
bool IsAtomicWriteTemporary(std::string_view fileName);

// Flushes each file and then each distinct directory holding one (so renames made
// with Durability::Deferred are durable). Stops at the first failure: false, the
// reason in `error`.
// With `directories` false only the files themselves are flushed.
bool SyncFiles(const std::vector<std::string>& paths, std::string* error = nullptr,
               bool directories = true);
// The same outcome as SyncFiles(paths, error, false) for many files at once: one
// write-out of each file system holding them (syncfs), then each file's own flush,
// which finds nothing left to write but still reports a write error of that file.
// Per-file flushes of thousands of small files cost one journal commit each, which
// stalls every other file operation of that file system meanwhile.
bool SyncFilesTogether(const std::vector<std::string>& paths, std::string* error = nullptr);
// Flushes a directory (the entries of renames into it).
bool SyncDirectory(const std::string& dir, std::string* error = nullptr);

// `name` below `dir`: one "/" between them (none added after a trailing one); `name`
// alone when `dir` is empty.
std::string JoinPath(const std::string& dir, const std::string& name);

// A path from outside (a version list, a server answer, script code) that may
// be joined under a root: relative, no "..", no empty segment, no backslash, no NUL.
bool IsSafeRelativePath(std::string_view path);

}  // namespace plat::engine
