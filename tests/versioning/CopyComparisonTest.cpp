#include "versioning/CopyComparison.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Game::CopyAction;
using Game::CopyFacts;
using Game::CopyLook;
using Game::CopyTrace;
using Game::Packaged;

constexpr std::string_view kListed = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOther = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kUpper = "0123456789ABCDEF0123456789ABCDEF";

struct Case {
    const char* name;
    Packaged packaged;
    std::optional<std::string_view> recorded;
    bool stored;
    std::optional<std::string_view> digest;  // none: unreadable (or no copy)
    bool unvouchedOnly;
    // expected
    CopyLook look;
    CopyAction action;
    bool forget;
    bool record;
    std::vector<std::string> trace;
};

std::vector<Case> Cases() {
    const std::string pack = "pack:" + std::string(kOther);
    const std::string down = "Down:" + std::string(kListed) + " res:" + std::string(kListed) + " ";
    const std::string wrong = "Down:" + std::string(kOther) + " res:" + std::string(kListed) + " ";
    const std::string noCopy = "res:|" + std::string(kListed) + "| pack:|" + std::string(kOther) + "|";
    const std::string fetch = "NeedUpdate:a/b.bundle";
    return {
        // The package serves a current copy; a record of an older download goes.
        {"PackageCurrent", Packaged::Current, {}, false, {}, false,
         CopyLook::Nothing, CopyAction::Package, false, false, {}},
        {"PackageCurrentForgetsRecord", Packaged::Current, kOther, true, kOther, false,
         CopyLook::Nothing, CopyAction::Package, true, false, {}},
        // The package's copy is of another digest: the stored copy decides, traced.
        {"ChangedGoodCopyRecorded", Packaged::Changed, {}, true, kListed, false,
         CopyLook::Copy, CopyAction::Keep, false, true, {"a/b.bundle", down + pack}},
        {"ChangedGoodCopyAlreadyRecorded", Packaged::Changed, kListed, true, kListed, false,
         CopyLook::Copy, CopyAction::Keep, false, false, {"a/b.bundle", down + pack}},
        {"ChangedGoodCopyRecordOfOtherDigest", Packaged::Changed, kOther, true, kListed, false,
         CopyLook::Copy, CopyAction::Keep, false, true, {"a/b.bundle", down + pack}},
        {"ChangedWrongCopy", Packaged::Changed, {}, true, kOther, false,
         CopyLook::Copy, CopyAction::Fetch, false, false, {"a/b.bundle", wrong + pack, fetch}},
        {"ChangedUnreadableCopy", Packaged::Changed, kListed, true, {}, false,
         CopyLook::Copy, CopyAction::Fetch, false, false,
         {"a/b.bundle", "Down: res:" + std::string(kListed) + " " + pack, fetch}},
        {"ChangedNoCopy", Packaged::Changed, kListed, false, {}, false,
         CopyLook::Copy, CopyAction::Fetch, false, false, {"a/b.bundle", noCopy, fetch}},
        // Digests compare as exact text.
        {"ChangedUppercaseDigest", Packaged::Changed, {}, true, kUpper, false,
         CopyLook::Copy, CopyAction::Fetch, false, false,
         {"a/b.bundle", "Down:" + std::string(kUpper) + " res:" + std::string(kListed) + " " + pack,
          fetch}},
        // A file the package lacks: only the fetch is traced.
        {"AbsentGoodCopyRecorded", Packaged::Absent, {}, true, kListed, false,
         CopyLook::Copy, CopyAction::Keep, false, true, {}},
        {"AbsentGoodCopyAlreadyRecorded", Packaged::Absent, kListed, true, kListed, false,
         CopyLook::Copy, CopyAction::Keep, false, false, {}},
        {"AbsentWrongCopy", Packaged::Absent, kListed, true, kOther, false,
         CopyLook::Copy, CopyAction::Fetch, false, false, {fetch}},
        {"AbsentUnreadableCopy", Packaged::Absent, {}, true, {}, false,
         CopyLook::Copy, CopyAction::Fetch, false, false, {fetch}},
        {"AbsentNoCopy", Packaged::Absent, {}, false, {}, false,
         CopyLook::Copy, CopyAction::Fetch, false, false, {fetch}},
        // Unvouched only: what either list vouches for is left unread and untraced.
        {"UnvouchedPackageCurrent", Packaged::Current, kOther, true, kOther, true,
         CopyLook::Nothing, CopyAction::Skip, false, false, {}},
        {"UnvouchedRecorded", Packaged::Changed, kOther, true, kOther, true,
         CopyLook::Nothing, CopyAction::Skip, false, false, {}},
        {"UnvouchedRecordedAbsent", Packaged::Absent, kListed, false, {}, true,
         CopyLook::Nothing, CopyAction::Skip, false, false, {}},
        {"UnvouchedUnrecordedGoodCopy", Packaged::Absent, {}, true, kListed, true,
         CopyLook::Copy, CopyAction::Keep, false, true, {}},
        {"UnvouchedUnrecordedNoCopy", Packaged::Changed, {}, false, {}, true,
         CopyLook::Copy, CopyAction::Fetch, false, false, {"a/b.bundle", noCopy, fetch}},
    };
}

TEST(CopyComparison, DecidesEachEntryFromTheListsAndTheStoredCopy) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        CopyFacts facts;
        facts.path = "a/b.bundle";
        facts.listed = kListed;
        facts.packaged = c.packaged;
        if (c.packaged != Packaged::Absent) facts.package = kOther;
        if (c.packaged == Packaged::Current) facts.package = kListed;
        facts.recorded = c.recorded;
        facts.stored = c.stored;
        facts.digest = c.digest;
        EXPECT_EQ(Game::LookFor(c.packaged, c.recorded.has_value(), c.unvouchedOnly), c.look);
        const Game::CopyDecision d = Game::DecideCopy(facts, c.unvouchedOnly);
        EXPECT_EQ(d.action, c.action);
        EXPECT_EQ(d.forget, c.forget);
        EXPECT_EQ(d.record, c.record);
        EXPECT_EQ(Game::TraceLines(facts, d), c.trace);
    }
}

TEST(CopyComparison, PackageStateComparesTheDigestAsText) {
    const std::string listed(kListed), upper(kUpper);
    EXPECT_EQ(Game::PackageState(nullptr, kListed), Packaged::Absent);
    EXPECT_EQ(Game::PackageState(&listed, kListed), Packaged::Current);
    EXPECT_EQ(Game::PackageState(&upper, kListed), Packaged::Changed);
}

TEST(CopyComparison, CountLineIsLeftOutOnlyWhenAnUnvouchedCheckLookedAtNothing) {
    EXPECT_EQ(Game::CountLine(false, 0, 0), "listNeedUpdate Count:0");
    EXPECT_EQ(Game::CountLine(false, 3, 2), "listNeedUpdate Count:2");
    EXPECT_EQ(Game::CountLine(true, 1, 1), "listNeedUpdate Count:1");
    EXPECT_EQ(Game::CountLine(true, 0, 0), std::nullopt);
}

}  // namespace
