#include "versioning/CopyCheck.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/Debug.h"
#include "platform/engine/Component.h"
#include "platform/engine/FileFinder.h"
#include "platform/engine/Files.h"
#include "versioning/DownloadConfig.h"
#include "versioning/DownloadedFile.h"
#include "versioning/ListFetch.h"
#include "versioning/VersionHelper.h"

namespace Game {

void CopyCheck::Reset() {
    toFetch_.clear();
    recorded_.clear();
    tableChanged_ = false;
}

void CopyCheck::Listed() {
    recorded_.clear();
    tableChanged_ = false;
}

void CopyCheck::Start(bool unvouchedOnly, std::function<void()> compared) {
    // The copies are hashed on every core while the frames go on; the comparison and
    // its bookkeeping then run here in list order, as if digested one by one.
    auto jobs = std::make_shared<Jobs>(HashCopies(unvouchedOnly));
    plat::engine::FrameTask task =
        CompareWhenHashed(std::move(jobs), unvouchedOnly, std::move(compared));
    if (!task.Done()) context_.Host().StartCoroutine(std::move(task));
}

CopyCheck::Jobs CopyCheck::HashCopies(bool unvouchedOnly) {
    const std::vector<ResItem>& listFile = lists_.listFile();
    Jobs found;
    found.jobs.resize(listFile.size());
    found.looked.resize(listFile.size());
    found.packaged.resize(listFile.size());
    std::vector<std::string> copies;  // handed to the pool together
    std::vector<size_t> at;           // their entries
    const std::string root = DownloadConfig::downLoadPath();
    plat::engine::FileFinder finder(root);
    for (size_t i = 0; i < listFile.size(); ++i) {
        const ResItem& e = listFile[i];
        const std::string& path = *e.res_path;
        const std::string* package = lists_.packageTable().Find(path);
        found.packaged[i] = PackageState(package, *e.res_md5);
        if (LookFor(found.packaged[i], downloaded_.Contains(path), unvouchedOnly) ==
            CopyLook::Nothing)
            continue;
        found.looked[i] = true;
        if (finder.Exists(path)) {
            copies.push_back(plat::engine::JoinPath(root, path));
            at.push_back(i);
        }
    }
    auto jobs = plat::engine::HashPool::Shared().HashFiles(std::move(copies));
    for (size_t j = 0; j < jobs.size(); ++j) found.jobs[at[j]] = std::move(jobs[j]);
    return found;
}

plat::engine::FrameTask CopyCheck::CompareWhenHashed(std::shared_ptr<Jobs> jobs, bool unvouchedOnly,
                                                     std::function<void()> compared) {
    auto watch = context_.Watch(Step::Lists, "the digest of the stored copies");
    const auto live = context_.Live();
    size_t waitingFrom = 0;  // the jobs before it are done
    auto hashed = [&] {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration<double>(context_.FrameWaitBudget());
        for (; waitingFrom < jobs->jobs.size(); ++waitingFrom) {
            const auto& job = jobs->jobs[waitingFrom];
            if (!job) continue;
            const double left =
                std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
            if (!job->WaitFor(std::max(0.0, left))) return false;
        }
        return true;
    };
    while (!hashed()) co_await plat::engine::NextFrame{};
    watch->done = true;
    if (!live()) co_return;
    Compare(unvouchedOnly, jobs.get());
    if (compared) compared();
}

void CopyCheck::Record(bool all, std::function<void(bool released)> then) {
    if (tableChanged_ && recorded_.size() > kCopiesFlushedInFrame) {
        // Each flush costs a trip to the disk even for a copy that is on it already:
        // thousands of them would hold one frame for seconds. They go to the flusher's
        // threads and the frames go on; the list and the callback follow.
        plat::engine::FrameTask task = RecordWhenFlushed(all, std::move(then));
        if (!task.Done()) context_.Host().StartCoroutine(std::move(task));
        return;
    }
    const bool released = RecordNow(all, /*flushed=*/false);
    if (then) then(released);
}

plat::engine::FrameTask CopyCheck::RecordWhenFlushed(bool all, std::function<void(bool)> then) {
    auto watch = context_.Watch(Step::Lists, "the flush of the copies the comparison recorded");
    const auto live = context_.Live();
    for (const std::string& copy : recorded_) flusher_.Add(copy);
    while (!flusher_.WaitFor(context_.FrameWaitBudget())) co_await plat::engine::NextFrame{};
    watch->done = true;
    if (!live()) co_return;
    std::string error;
    bool released = false;
    if (!flusher_.Wait(&error))
        Debug::LogError(DownloadedFile::StoreFailureLine(error));
    else
        released = RecordNow(all, /*flushed=*/true);
    if (then) then(released);
}

bool CopyCheck::RecordNow(bool all, bool flushed) {
    // Nothing is left to fetch, so no download end will list what the comparison found:
    // list it now, or every later launch digests those copies again.
    if (!tableChanged_) return false;
    std::string error;
    // After a full comparison every server-list file is current: the list takes the
    // server's version. Otherwise it keeps its own.
    const std::string version =
        all ? lists_.serverVersion().value_or("")
            : lists_.listVersion().value_or(lists_.downloadedVersion().value_or(""));
    if (all) lists_.KeepOnlyTheRelease();
    if ((!flushed && !plat::engine::SyncFiles(recorded_, &error)) ||
        !lists_.WriteDownloadedList(version, &error)) {
        // The table serves this run; the next launch compares the copies again.
        Debug::LogError(DownloadedFile::StoreFailureLine(error));
        return false;
    }
    Listed();
    return all;  // the update completed without a download
}

void CopyCheck::Compare(bool unvouchedOnly, const Jobs* digests) {
    toFetch_.clear();
    recorded_.clear();
    tableChanged_ = false;
    const std::vector<ResItem>& listFile = lists_.listFile();
    const Table& packageTable = lists_.packageTable();
    if (listFile.empty()) return;
    if (digests && digests->jobs.size() != listFile.size()) digests = nullptr;
    // The path of a downloaded copy: one buffer, the root kept, the path replaced.
    std::string local = DownloadConfig::downLoadPath() + "/";
    const size_t rootLength = local.size();
    auto localPath = [&](const std::string& path) -> const std::string& {
        local.resize(rootLength);
        local += path;
        return local;
    };
    // Whether entry `i` has a stored copy at `local` (found before the digests when it was
    // looked at then).
    auto copyExists = [&](size_t i) {
        if (digests && digests->looked[i]) return digests->jobs[i] != nullptr;
        return plat::engine::FileExists(local);
    };
    // The digest of the stored copy at `local`; a copy that cannot be read counts as
    // needing the update (the rewrite replaces it), never as an end of the check.
    auto storedDigest = [&](size_t i, const std::string& path) -> std::optional<std::string> {
        auto readError = [&](const std::string& what) -> std::optional<std::string> {
            Debug::LogError("Read stored copy error: " + path + " " + what +
                            "; it is fetched again");
            return std::nullopt;
        };
        if (digests) {
            if (const auto& job = digests->jobs[i]; job && job->done()) {
                if (!job->digest()) return readError(job->error());
                return plat::engine::ToLowerHex(*job->digest());
            }
        }
        try {
            return VersionHelper::GetMd5Val(local);
        } catch (const std::exception& e) {
            return readError(e.what());
        }
    };
    // The package copy is current again: it serves, whatever an older download left.
    std::unordered_set<std::string> servedByPackage;
    size_t looked = 0;
    for (size_t i = 0; i < listFile.size(); ++i) {
        const ResItem& e = listFile[i];
        const std::string& path = *e.res_path;
        const std::string& md5 = *e.res_md5;
        CopyFacts facts;
        facts.path = path;
        facts.listed = md5;
        const std::string* package = nullptr;
        facts.packaged = digests ? digests->packaged[i] : Packaged::Unknown;
        if (facts.packaged == Packaged::Unknown) {
            package = packageTable.Find(path);
            facts.packaged = PackageState(package, md5);
        }
        const std::string* recorded = downloaded_.Find(path);
        if (recorded) facts.recorded = *recorded;
        std::optional<std::string> digest;
        if (LookFor(facts.packaged, recorded != nullptr, unvouchedOnly) == CopyLook::Copy) {
            localPath(path);
            facts.stored = copyExists(i);
            if (facts.stored) {
                digest = storedDigest(i, path);
                if (digest) facts.digest = *digest;
            }
        }
        const CopyDecision decision = DecideCopy(facts, unvouchedOnly);
        if (decision.action == CopyAction::Skip) continue;
        ++looked;
        if (Debug::EnableLog) {
            // The package digest itself is only needed for the trace.
            if (!package && facts.packaged != Packaged::Absent) package = packageTable.Find(path);
            if (package) facts.package = *package;
            for (const std::string& line : TraceLines(facts, decision)) Debug::Log(line);
        }
        if (decision.forget) servedByPackage.insert(path);
        if (decision.record) {
            downloaded_.Set(path, md5);
            recorded_.push_back(local);
            tableChanged_ = true;
        }
        if (decision.action == CopyAction::Fetch) toFetch_.push_back(e);
    }
    if (!servedByPackage.empty()) {
        // One rebuild instead of one removal per path: removals shift the table.
        Table kept;
        for (auto& [path, md5] : downloaded_)
            if (!servedByPackage.count(path)) kept.TryAdd(path, md5);
        downloaded_ = std::move(kept);
        tableChanged_ = true;
    }
    if (auto count = CountLine(unvouchedOnly, looked, toFetch_.size())) Debug::Log(*count);
}

}  // namespace Game
