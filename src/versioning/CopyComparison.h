// What the version check does with one entry of the server list, decided from the three
// lists (server, package, downloaded) and the stored copy: no I/O, no logging. The version
// manager gathers the facts (looking at the disk only where LookFor says so), asks
// DecideCopy and applies the answer; the texts it logs come from TraceLines/CountLine.
//
//  - The package's copy is current (same digest as the server list): the package serves
//    the file; a downloaded record of it is forgotten, so no older copy is loaded.
//  - Otherwise the stored copy decides: its digest equal to the server list's (exact,
//    case-sensitive text) makes it good, and it is recorded in the downloaded list (a
//    change only when the record was missing or of another digest); a missing copy, an
//    unreadable one or one of another digest is fetched.
//  - Unvouched only (a check after a list that the package or the downloaded list
//    already vouched for): entries the package serves or the downloaded list records are
//    left as they are, unread and untraced.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Game {

// What the package list says of an entry. Unknown: not looked up yet.
enum class Packaged : uint8_t { Unknown, Absent, Current, Changed };

// `package` is the package list's digest of the entry, or none when it lacks it.
Packaged PackageState(const std::string* package, std::string_view listed);

// What the comparison needs of an entry before its decision.
enum class CopyLook : uint8_t {
    Nothing,  // skipped, or served by the package: the stored copy is not read
    Copy,     // whether a copy is stored, and (when one is) its digest
};
CopyLook LookFor(Packaged packaged, bool recorded, bool unvouchedOnly);

struct CopyFacts {
    std::string_view path;    // the entry's path
    std::string_view listed;  // the server list's digest
    Packaged packaged = Packaged::Absent;
    std::optional<std::string_view> package;   // the package list's digest, when it has one
    std::optional<std::string_view> recorded;  // the downloaded list's digest, when it has one
    bool stored = false;                       // a copy is stored (looked at: CopyLook::Copy)
    std::optional<std::string_view> digest;    // the stored copy's digest; none: unreadable
};

enum class CopyAction : uint8_t {
    Skip,     // unvouched only: left as it is, not counted as looked at
    Package,  // the package serves it
    Keep,     // the stored copy is good
    Fetch,    // it goes into the update
};

// Which lines the entry's trace carries (before the fetch line of a fetched entry).
enum class CopyTrace : uint8_t {
    None,
    Compared,  // the path and "Down:<digest> res:<listed> pack:<package>"
    NoCopy,    // the path and "res:|<listed>| pack:|<package>|"
};

struct CopyDecision {
    CopyAction action = CopyAction::Skip;
    bool forget = false;  // Package: the downloaded list's record of it goes
    bool record = false;  // Keep: the downloaded list takes the listed digest (new or changed)
    CopyTrace trace = CopyTrace::None;
};

CopyDecision DecideCopy(const CopyFacts& facts, bool unvouchedOnly);

// The lines logged for the entry when tracing is on, in order ("NeedUpdate:<path>" last
// for a fetched entry).
std::vector<std::string> TraceLines(const CopyFacts& facts, const CopyDecision& decision);

// The summary of a comparison that fetches `fetched` entries, or none when it logs none
// (unvouched only, and no entry looked at).
std::optional<std::string> CountLine(bool unvouchedOnly, size_t looked, size_t fetched);

}  // namespace Game
