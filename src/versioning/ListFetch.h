// The lists of the check: the server list "Version.txt" from the download base (asked
// with the kept copy's validator: a 304 hands on the kept copy, KeptServerList.h), its
// signature and signed statement (ListSignatureCheck.h), the sizes beside it
// (UpdateCost.h), the package list "VersionFile/Version.txt" in the app package, and the
// downloaded list "version.txt" in the persistent directory; then the version floor.
//
// Owns: the server list's entries and version, whether its signature held and its digests
// by path, the versions of the package and downloaded lists, the downloaded list's version
// line as it is on disk and its paths as read, and the sizes. The package and downloaded
// lists' tables are the manager's (VersionMgr::dicPackagePath, dicDownLoadLocalPath): this
// unit fills them, and writes the downloaded one back (WriteDownloadedList).
// Threads: main thread; its fetches are frame tasks on the manager's host.
// Callbacks: `read` (Start) runs once, on the main thread, when all three lists are read;
// a list that cannot be used goes to StepContext::Fail as a Lists failure instead. A
// repeated Start (the retry) replaces what an earlier one read.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/FrameTask.h"
#include "platform/engine/OrderedMap.h"
#include "versioning/KeptServerList.h"
#include "versioning/ResItem.h"
#include "versioning/StepContext.h"
#include "versioning/StepFailure.h"
#include "versioning/UpdateCost.h"

namespace Game {

class ListFetch {
public:
    using Table = plat::engine::OrderedMap<std::string, std::string>;
    using TextCallback = std::function<void(const std::optional<std::string>&)>;

    // The server list's name below the download base.
    static constexpr const char* kServerList = "Version.txt";
    // The downloaded list in the persistent directory.
    static constexpr const char* kDownloadedList = "version.txt";
    // Beside the downloaded list: the highest release version this install accepted.
    static constexpr const char* kVersionFloor = "version-floor.txt";

    ListFetch(StepContext& context, Table& package, Table& downloaded)
        : context_(context), package_(package), downloaded_(downloaded) {}
    ListFetch(const ListFetch&) = delete;
    ListFetch& operator=(const ListFetch&) = delete;

    // Reads the three lists from GameDefine::ResURL on; `read` follows.
    void Start(std::function<void()> read);

    // Frame task of a plain text fetch (GET, capped like a list) for the hot-update code:
    // a failure logs its line and records its cause, and stops no step.
    plat::engine::FrameTask FetchText(std::string url, TextCallback callBack, bool isHead);

    // The version floor (kVersionFloor): a server list below the highest release this
    // install accepted (never below the package's or the downloaded list's version) is
    // refused, unless that release is installed whole, when the list fetches nothing; a
    // higher one raises the floor (written atomically).
    std::optional<StepFailure> KeepVersionFloor();

    // The fetched sizes when they may be used (parsed; vouched for by a signed list).
    std::optional<ListSizes> SizesToUse() const;
    // True when the sizes are in (or there are none); otherwise `then` runs once they are.
    bool WhenSizesIn(std::function<void()> then);

    // True when the server list held its signature and is the release the persistent
    // directory serves (see VersionMgr::ServesSignedRelease).
    bool ServesSignedRelease() const;
    const std::string* SignedDigestOf(const std::string& path) const {
        return signedDigests_.Find(path);
    }
    std::optional<std::string> SignedListRefuses(const std::string& path,
                                                 const std::string& md5) const;

    // Writes the downloaded table as the downloaded list with `version` (atomically).
    bool WriteDownloadedList(const std::string& version, std::string* error);
    // Removes the downloaded list (the package caught up with the downloads); the
    // system's reason in `error` when it could not.
    bool DeleteDownloadedList(std::string* error);
    // Once the server list's release is complete: the paths it no longer names leave the
    // downloaded table (their copies are of another release and must not be loaded).
    void KeepOnlyTheRelease();

    const std::vector<ResItem>& listFile() const { return listFile_; }
    const Table& packageTable() const { return package_; }
    const std::optional<std::string>& packageVersion() const { return packageVersion_; }
    const std::optional<std::string>& downloadedVersion() const { return downloadedVersion_; }
    const std::optional<std::string>& serverVersion() const { return serverVersion_; }
    // The version line of the downloaded list as it is on disk (absent: no list).
    const std::optional<std::string>& listVersion() const { return listVersion_; }
    // The paths of the downloaded list as it was read (before the check changed its table).
    const std::vector<std::string>& listedAtRead() const { return listedAtRead_; }
    // The server list's URL.
    static std::string ServerListUrl();

private:
    // The server list's text: asked with the kept copy's validator when the kept copy came
    // from `url`; a 304 hands on the kept text. `done` gets the text, for a fetched list the
    // copy to keep once the list is accepted, and whether the text is the kept copy.
    plat::engine::FrameTask FetchServerListText(
        std::string url,
        std::function<void(const std::optional<std::string>&, std::optional<KeptServerList>, bool)>
            done);
    void FetchSizes(const std::string& sizesUrl);
    void ReadServerList(const std::optional<std::string>& text);
    void ReadPackageList();
    plat::engine::FrameTask ReadPackageListText(std::string path,
                                                std::function<void()> endCallBack);
    void ReadDownloadedList();

    StepContext& context_;
    Table& package_;
    Table& downloaded_;
    std::function<void()> read_;
    std::vector<ResItem> listFile_;
    std::optional<std::string> packageVersion_;
    std::optional<std::string> downloadedVersion_;
    std::optional<std::string> serverVersion_;
    std::optional<std::string> listVersion_;
    std::vector<std::string> listedAtRead_;
    // The server list held its signature (the build has a list key), and its entries by path.
    bool signedList_ = false;
    Table signedDigests_;
    // The sizes beside the server list (none: an older release, or unusable).
    std::optional<std::string> sizesText_;
    std::optional<std::string> sizesSha256_;  // what the list's signed statement names
    bool sizesPending_ = false;
    std::function<void()> afterSizes_;  // what waits for them
};

}  // namespace Game
