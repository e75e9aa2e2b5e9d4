// What interrupted downloads leave on disk, and their safe removal: the partial files
// a body file keeps for resuming ("<target>.<md5>.part" and its ".part.meta", see
// BodyFile.h) and the temporaries of atomic writes (plat::engine::WriteFileAtomic).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace plat::http {

// A partial download kept beside its target to be resumed.
struct PartialDownload {
    std::string file;    // full path of the ".part" file (it may be gone, its meta left)
    std::string target;  // the target's path below the directory searched, "/" between
    std::string md5;     // the digest the bytes were fetched for
};

// 32 lowercase hex digits: a digest a partial file may be named with.
bool IsPartialDigest(std::string_view text);

// "<name>.<md5>.part": the name and the digest, or false.
bool SplitPartialName(std::string_view fileName, std::string_view* target, std::string_view* md5);

// What interrupted runs may have left below a directory.
struct Leftovers {
    std::vector<std::string> temporaries;   // of the form of an atomic write's temporary
    std::vector<PartialDownload> partials;  // partial downloads, each once (by ".part" name)
};
// Walks `dir` and lists the temporary files of atomic writes (plat::engine::
// IsAtomicWriteTemporary) and the partial downloads anywhere below it (a meta file
// whose ".part" is gone counts too). Reads only, so any thread may run it while
// others write there. A directory that cannot be read gives what was found so far.
Leftovers FindLeftovers(const std::string& dir);

enum class PartialRemoval {
    Removed,  // the ".part" or its meta file (or both) went
    Held,     // a transfer holds the partial (it is locked while written): both stay
    Absent,   // neither was there
};
// Removes a partial file and its meta file unless a transfer holds it. The lock is held
// while both names go, so no transfer can begin in the file meanwhile.
PartialRemoval RemovePartial(const std::string& partFile);

}  // namespace plat::http
