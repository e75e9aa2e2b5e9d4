/*
 * Reads the three lists of the launch check in a chain: the server list, its signature verdict,
 * the package list, then the downloaded list, after which the callback given to Start runs. Each
 * link starts the next from its completion callback, and a link that cannot go on calls
 * StepContext::Fail, so the later links and the callback do not run. The sizes file is fetched
 * beside the chain and joins it only through WhenSizesIn and SizesToUse. The remaining methods
 * work on what the chain stored: the version floor, the signed digests, and the downloaded list,
 * whose on-disk version line is mirrored in memory.
 */
#include "versioning/ListFetch.h"

#include <cctype>
#include <exception>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "platform/engine/Component.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/ListStatement.h"
#include "platform/http/WebRequest.h"
#include "versioning/DownloadConfig.h"
#include "versioning/DownloadedFile.h"
#include "versioning/ListSignatureCheck.h"
#include "versioning/ResourceList.h"
#include "versioning/VersionString.h"

namespace Game {

namespace {

using plat::http::WebRequest;

// The package directory is a plain folder on the desktop and a "jar:file://"
// URL on the phone; the web request reads both once the folder is a file URL.
std::string PackageUrl(const std::string& path) {
    if (path.find("://") != std::string::npos) return path;
    return "file://" + path;
}

// Strips trailing whitespace only, so the newline KeepVersionFloor writes after a version is gone
// when it is read back. The cast is needed because isspace is undefined for negative char values.
std::string Trimmed(std::string v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    return v;
}

}  // namespace

// Plain concatenation with no separator added: the base has to carry its own trailing slash. The
// same holds for the entry URLs built in ReadServerList.
std::string ListFetch::ServerListUrl() {
    return GameDefine::ResURL + kServerList;
}

// Entry point for the first attempt and for a retry. The signed flag drops at once, so while a new
// attempt is under way ServesSignedRelease answers false instead of relying on the previous
// attempt's verdict.
void ListFetch::Start(std::function<void()> read) {
    read_ = std::move(read);
    signedList_ = false;
    plat::engine::Component& host = context_.Host();
    std::string url = ServerListUrl();
    // Asked for beside the list, so they are in by the time a download starts.
    FetchSizes(SizesUrlOf(url));
    host.StartCoroutine(FetchServerListText(
        url, Guard(context_, [this, url](const std::optional<std::string>& text,
                                         std::optional<KeptServerList> keep, bool fromKept) {
            // The list decides what is fetched and trusted: with a list key in the
            // build it is used only once its signature holds (a kept copy too).
            context_.Host().StartCoroutine(CheckListSignature(
                url, text.value_or(""), ListRole::Update,
                Guard(context_, [this, text, keep, fromKept](
                                    const std::optional<std::string>& refusal,
                                    const plat::engine::ListStatement* statement) {
                    // A refusal ends the chain here: the fetched text is neither saved nor parsed,
                    // and what an earlier attempt stored in the tables stays as it was.
                    if (refusal) {
                        // A kept copy that fails is dropped: the retry fetches the list.
                        if (fromKept) plat::engine::RemoveFile(KeptServerList::Path());
                        context_.Fail(StepFailure::Of(Step::Lists, FailureKind::ServerContent,
                                                      *refusal, *refusal));
                        return;
                    }
                    // No refusal together with a null statement means the build has no list key,
                    // so the list is used but counts as unsigned. The statement belongs to the
                    // signature task and is valid only during this call, which is why the digest
                    // is copied out of it.
                    signedList_ = statement != nullptr;
                    // The signed statement names the digest of the sizes beside the list.
                    sizesSha256_ = statement ? statement->Field("sizes-sha256") : std::nullopt;
                    // The copy is saved only after the verdict, so a refused list never becomes
                    // the kept copy. `keep` is empty when the text already came from the kept
                    // copy. A failed save costs only the next launch's shortcut and does not stop
                    // this one.
                    std::string error;
                    if (keep && !keep->Save(&error))
                        Debug::LogError("The server list is not kept for the next launch: " +
                                        error);
                    ReadServerList(text);
                })));
        })));
}

plat::engine::FrameTask ListFetch::FetchText(std::string url, TextCallback callBack, bool isHead) {
    auto watch = context_.Watch(Step::Lists, "the fetch of " + url, false);
    Debug::Log(url);
    auto request = WebRequest::Get(url);
    request->SetMaxBodyBytes(GameDefine::MaxListBytes());
    // Despite its name, the flag only adds this header; the request stays a GET and its body is
    // still delivered.
    if (isHead) request->SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    co_await request->SendWebRequest();
    if (RequestFailed(*request)) {
        // The cause and message are read from the request, so the failure is built before Dispose.
        // Step::None and Halt::None keep it from counting against the list step. `callBack` is not
        // run on this path, so a caller learns nothing from it when the fetch fails.
        StepFailure failure{Step::None, RequestFailureCause(*request, url, "MaxListBytes"),
                            "Connect Error:" + request->error(), StepFailure::Halt::None};
        request->Dispose();
        context_.Fail(std::move(failure));
        co_return;
    }
    std::optional<std::string> text = request->text();
    Debug::Log(*text);
    if (callBack) callBack(text);
    request->Dispose();
}

plat::engine::FrameTask ListFetch::FetchServerListText(
    std::string url,
    std::function<void(const std::optional<std::string>&, std::optional<KeptServerList>, bool)>
        done) {
    auto watch = context_.Watch(Step::Lists, "the fetch of " + url);
    Debug::Log(url);
    std::optional<KeptServerList> kept = KeptServerList::Load();
    // An ETag describes one URL's content. Sent for another URL, it could draw a 304 that would
    // pair this server with the text of a different list.
    if (kept && kept->url != url) kept.reset();
    auto request = WebRequest::Get(url);
    request->SetMaxBodyBytes(GameDefine::MaxListBytes());
    if (kept) request->SetRequestHeader("If-None-Match", kept->etag);
    co_await request->SendWebRequest();
    if (RequestFailed(*request)) {
        StepFailure failure{Step::Lists, RequestFailureCause(*request, url, "MaxListBytes"),
                            "Connect Error:" + request->error()};
        request->Dispose();
        context_.Fail(std::move(failure));
        co_return;
    }
    // A 304 has no list body, so the stored text stands in for it. It is handed on with the flag
    // set to true, which sends it through the same signature check and lets a refusal delete the
    // stored file.
    if (kept && request->responseCode() == 304) {
        Debug::Log("The server list is unchanged (304): the kept copy is used");
        request->Dispose();
        done(kept->text, std::nullopt, true);
        co_return;
    }
    std::optional<std::string> text = request->text();
    Debug::Log(*text);
    std::optional<KeptServerList> keep;
    // Without an ETag, or with one that is empty or spans lines, `keep` stays empty: this launch
    // uses the text as usual, but nothing new is stored for a later conditional request.
    if (auto etag = request->GetResponseHeader("ETag");
        etag && !etag->empty() && etag->find('\n') == std::string::npos)
        keep = KeptServerList{url, *etag, *text};
    request->Dispose();
    done(text, std::move(keep), false);
}

// The sizes beside the list: what an update costs, known before it starts. A
// download that starts before they are in waits for them.
void ListFetch::FetchSizes(const std::string& sizesUrl) {
    sizesText_.reset();
    // Set before the task starts, so that a callback arriving within the start itself would not
    // have its `false` overwritten.
    sizesPending_ = true;
    context_.Host().StartCoroutine(
        FetchListSizes(sizesUrl, Guard(context_, [this](std::optional<std::string> text) {
                           sizesText_ = std::move(text);
                           sizesPending_ = false;
                           // The flag is already cleared when the waiter runs, so a waiter that
                           // calls WhenSizesIn again gets true and does not queue itself. The
                           // exchange empties the slot first, so the waiter runs once.
                           if (auto then = std::exchange(afterSizes_, {})) then();
                       })));
}

// On true, `then` is dropped without being called and the caller carries on by itself; on false,
// it is stored. There is one slot, so a second waiter replaces the first.
bool ListFetch::WhenSizesIn(std::function<void()> then) {
    if (!sizesPending_) return true;
    afterSizes_ = std::move(then);
    return false;
}

std::optional<ListSizes> ListFetch::SizesToUse() const {
    if (!sizesText_) return std::nullopt;
    const std::string url = SizesUrlOf(ServerListUrl());
    // A signed list's statement vouches for its sizes by their digest.
    std::optional<std::string> refusal;
    // The digest is optional: when a signed statement names none, the comparison is unequal as
    // well, and the sizes are refused just like sizes with a wrong digest. For an unsigned list no
    // digest is asked for.
    if (signedList_ && sizesSha256_ != plat::engine::Sha256Hex(*sizesText_))
        refusal =
            url + ": the sizes are not those the list's signed statement names; they are not used";
    return UsableSizes(url, *sizesText_, refusal);
}

// Parses before it stores anything, so a malformed list leaves the entries and version of an
// earlier read untouched. The bar steps through 0.23, 0.28 and 0.33 as the three lists are
// reached.
void ListFetch::ReadServerList(const std::optional<std::string>& text) {
    context_.SetBar(0.23f);
    ResourceList list = ResourceList::Parse(text.value_or(""), ResourceList::Digest::Cleaned);
    if (!list.ok()) {
        context_.Fail(
            StepFailure::Of(Step::Lists, FailureKind::ServerContent,
                            LaunchFailures::PlainUrl(ServerListUrl()) + ": " + *list.error,
                            "ReadResFiles Error: " + ServerListUrl() + " " + *list.error));
        return;
    }
    // A repeated read (retry) replaces what an earlier one stored.
    listFile_.clear();
    serverVersion_ = list.version;
    // Without a version line the global keeps its earlier value, while serverVersion_ becomes
    // absent; KeepVersionFloor and ServesSignedRelease go by the latter.
    if (list.version) GameDefine::resVersion = *list.version;
    const std::string& base = GameDefine::ResURL;
    for (auto& entry : list.entries) {
        std::string& url = entry.res_url.emplace();
        url.reserve(base.size() + entry.res_path->size());
        url.append(base).append(*entry.res_path);
    }
    listFile_ = std::move(list.entries);
    // Cleared for unsigned lists too, otherwise SignedDigestOf would still answer from an earlier
    // signed list. The table is filled from listFile_ because the parsed entries have been moved
    // there.
    signedDigests_.Clear();
    if (signedList_) {
        signedDigests_.Reserve(listFile_.size());
        for (const ResItem& e : listFile_) signedDigests_.TryAdd(*e.res_path, *e.res_md5);
    }
    ReadPackageList();
}

void ListFetch::ReadPackageList() {
    context_.SetBar(0.28f);
    std::string path = plat::engine::JoinPath(plat::engine::Engine::Current().streamingAssetsPath(),
                                              "VersionFile/Version.txt");
    Debug::Log("packageResPath: " + path);
    plat::engine::Component& host = context_.Host();
    host.StartCoroutine(
        ReadPackageListText(path, Guard(context_, [this] { ReadDownloadedList(); })));
}

// Goes through a web request and not a file read because the package folder may lie inside an
// archive URL. Failures are reported as FailureKind::Package, apart from server trouble, since the
// list ships with the app.
plat::engine::FrameTask ListFetch::ReadPackageListText(std::string path,
                                                       std::function<void()> endCallBack) {
    auto watch = context_.Watch(Step::Lists, "the read of the package list");
    Debug::Log("ReadFileFromAndroid");
    auto request = WebRequest::Get(PackageUrl(path));
    request->SetMaxBodyBytes(GameDefine::MaxListBytes());
    co_await request->SendWebRequest();
    if (request->result() != WebRequest::Result::Success) {
        StepFailure failure =
            StepFailure::Of(Step::Lists, FailureKind::Package, path + ": " + request->error(),
                            "ReadFileFromAndroid Error: " + request->error() + " ");
        request->Dispose();
        context_.Fail(std::move(failure));
        co_return;
    }
    std::string text = request->text();
    request->Dispose();
    ResourceList list = ResourceList::Parse(text, ResourceList::Digest::Cleaned);
    if (!list.ok()) {
        context_.Fail(StepFailure::Of(Step::Lists, FailureKind::Package, path + ": " + *list.error,
                                      "ReadFileFromAndroid Error: " + path + " " + *list.error));
        co_return;
    }
    // Cleared only after the new text has parsed, and needed because a retry reads the package
    // list again into the same table.
    package_.Clear();
    packageVersion_ = list.version;
    if (list.version) GameDefine::baseVersion = *list.version;
    package_.Reserve(list.entries.size());
    for (auto& entry : list.entries)
        package_.TryAdd(std::move(*entry.res_path), std::move(*entry.res_md5));
    if (endCallBack) endCallBack();
}

// Last link of the chain. A missing file is normal and gives an empty table; a broken one is
// logged, deleted and treated as missing, so this step does not fail the launch.
void ListFetch::ReadDownloadedList() {
    context_.SetBar(0.33f);
    std::string path = DownloadConfig::StoredPath(kDownloadedList);
    ResourceList list;
    if (plat::engine::FileExists(path)) {
        // The downloaded list is our own bookkeeping: when it cannot be read, a retry
        // would meet the same bytes forever. Drop it and start from no downloads; the
        // digest comparison finds every good copy again and the next rewrite records them.
        std::string problem;
        try {
            list = ResourceList::Parse(plat::engine::ReadFileText(path),
                                       ResourceList::Digest::Unchanged);
            if (!list.ok()) {
                problem = *list.error;
            } else if (list.version && !list.version->empty()) {
                std::string why;
                if (!VersionString::TryParse(*list.version, &why)) problem = "version line: " + why;
            }
        } catch (const std::exception& e) {
            problem = e.what();
        }
        if (!problem.empty()) {
            Debug::LogError("Read downloaded list error: " + path + " " + problem +
                            "; the list is dropped and every copy is checked by digest");
            plat::engine::RemoveFile(path);
            list = ResourceList{};
        }
    }
    downloaded_.Clear();
    downloadedVersion_ = list.version;
    // Tells three cases apart: no file gives absent, a file without a version line gives an empty
    // string, and a file with one gives its value. The file is looked up again because the branch
    // above may just have removed it.
    listVersion_ =
        plat::engine::FileExists(path) ? list.version.value_or("") : std::optional<std::string>();
    downloaded_.Reserve(list.entries.size());
    listedAtRead_.clear();
    listedAtRead_.reserve(list.entries.size());
    for (auto& entry : list.entries) {
        // The path is copied here before the next line moves it into the table; in the opposite
        // order the recorded path would be a moved-from string.
        listedAtRead_.push_back(*entry.res_path);
        downloaded_.TryAdd(std::move(*entry.res_path), std::move(*entry.res_md5));
    }
    if (read_) read_();
}

// Needs the versions from all three lists, so it belongs after the read callback. Say the stored
// floor is 5, the package 3 and the downloads 2: installed is 3 and the floor 5, so a server list
// of 4 is refused. With downloads at 5, installed equals the floor and the same list passes
// without lowering the stored value.
std::optional<StepFailure> ListFetch::KeepVersionFloor() {
    const std::string path = DownloadConfig::downLoadPath() + "/" + kVersionFloor;
    std::optional<std::string> stored;
    if (plat::engine::FileExists(path)) {
        std::string why;
        try {
            std::string text = Trimmed(plat::engine::ReadFileText(path));
            if (VersionString::TryParse(text, &why)) stored = text;
        } catch (const std::exception& e) {
            why = e.what();
        }
        // Rewritten below from the versions this install holds.
        if (!stored) Debug::LogError("Read version floor error: " + path + " " + why);
    }
    // The higher of two versions that parse (a version that does not parse is the
    // comparison's to report).
    auto higher = [](const std::optional<std::string>& a,
                     const std::optional<std::string>& b) -> std::optional<std::string> {
        const bool aOk = a && VersionString::TryParse(*a);
        const bool bOk = b && VersionString::TryParse(*b);
        // An absent or unparsable version loses to one that parses, and two such versions give
        // absent. This also keeps Compare from being handed text that does not parse.
        if (!aOk) return bOk ? b : std::nullopt;
        if (!bOk) return a;
        return VersionString::Compare(*a, *b) >= 0 ? a : b;
    };
    std::optional<std::string> local = downloadedVersion_;
    if (local && local->empty()) local.reset();
    // What is installed whole, and the highest release ever accepted (a fresh install's
    // is its package's).
    const std::optional<std::string> installed = higher(packageVersion_, local);
    const std::optional<std::string> floor = higher(stored, installed);
    // Without a readable server version or any floor there is nothing to compare, so the list is
    // not refused here and no floor is written.
    if (!serverVersion_ || !VersionString::TryParse(*serverVersion_) || !floor) return std::nullopt;
    const std::string cdn = Trimmed(*serverVersion_);
    if (VersionString::Compare(cdn, *floor) < 0) {
        // An older release than one this install accepted: a rollback, or a list kept
        // and served again. When that newer release is what is installed, the older list
        // fetches nothing (the decision says so); when it is not installed whole, the
        // older one must not take its place.
        if (installed && VersionString::Compare(*installed, *floor) >= 0) return std::nullopt;
        const std::string why = LaunchFailures::PlainUrl(ServerListUrl()) + ": version " + cdn +
                                " is below " + Trimmed(*floor) +
                                ", the highest release this install accepted; the list is not used";
        return StepFailure::Of(Step::Lists, FailureKind::ServerContent, why, why);
    }
    // Reached only when the server version is at or above the floor. An equal stored value is not
    // rewritten, and a missing or unreadable one is replaced. A failed write is logged and the
    // launch goes on with the old floor.
    if (!stored || VersionString::Compare(cdn, *stored) > 0) {
        std::string error;
        if (!plat::engine::WriteFileAtomic(path, cdn + "\n", &error))
            Debug::LogError(DownloadedFile::StoreFailureLine(error));
    }
    return std::nullopt;
}

// Compares against listVersion_, the line on disk, and not downloadedVersion_, the line as first
// read. The answer therefore turns true once WriteDownloadedList has recorded the server's
// release. A version that cannot be parsed counts as not served.
bool ListFetch::ServesSignedRelease() const {
    if (!signedList_ || !listVersion_ || !serverVersion_) return false;
    try {
        return VersionString::Compare(*listVersion_, *serverVersion_) == 0;
    } catch (const VersionFormatError&) {
        return false;
    }
}

// Absent means no objection, which includes the case where no signed release is being served and
// nothing was compared. The digests are compared as exact text, so `md5` must be in the same form
// as the list's entries.
std::optional<std::string> ListFetch::SignedListRefuses(const std::string& path,
                                                        const std::string& md5) const {
    if (!ServesSignedRelease()) return std::nullopt;
    const std::string* listed = SignedDigestOf(path);
    if (!listed) return "is not vouched for: the signed server list does not name " + path;
    if (*listed != md5)
        return "does not match the signed server list: the copy has MD5 " + md5 +
               ", the server list records " + *listed;
    return std::nullopt;
}

bool ListFetch::WriteDownloadedList(const std::string& version, std::string* error) {
    std::string text = ResourceList::WriteMap(version, downloaded_);
    if (!plat::engine::WriteFileAtomic(DownloadConfig::StoredPath(kDownloadedList), text, error))
        return false;
    // Updated only after the write succeeded, so listVersion_ keeps matching the file; on failure
    // the old file's version stays in force for ServesSignedRelease.
    listVersion_ = version;
    return true;
}

// Removes the file and forgets its version line, but leaves the downloaded table in memory as it
// is.
bool ListFetch::DeleteDownloadedList(std::string* error) {
    if (!plat::engine::RemoveFile(DownloadConfig::StoredPath(kDownloadedList), error)) return false;
    listVersion_.reset();
    return true;
}

// With a release naming a and b and a table of a, b and c, the table becomes a and b. Only memory
// changes: WriteDownloadedList has to follow for the file to agree. An empty server list would
// empty the table.
void ListFetch::KeepOnlyTheRelease() {
    std::unordered_set<std::string_view> released;
    released.reserve(listFile_.size());
    // The set holds views into the strings of listFile_, which must not change while the set is in
    // use.
    for (const ResItem& e : listFile_) released.insert(*e.res_path);
    bool dropped = false;
    Table kept;
    kept.Reserve(downloaded_.size());
    for (auto& [path, md5] : downloaded_) {
        if (released.count(path))
            kept.TryAdd(path, md5);
        else
            dropped = true;
    }
    if (dropped) downloaded_ = std::move(kept);
}

}  // namespace Game
