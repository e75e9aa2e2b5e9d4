/*
 * Packs a release into a temporary folder beside its final place, renames it in, and then moves
 * the site's link to it. The version in the build description names the release folder, so the
 * description is read before anything is written. The order matters: the checks on the link and
 * the version come first, then the pack, the rename and finally the switch, so the link is not
 * touched until the release is complete.
 */
#include "packer/Publish.h"

#include <unistd.h>

#include <system_error>

#include "packer/BuildDescription.h"

namespace packer {

namespace fs = std::filesystem;

void SwitchCurrentRelease(const fs::path& site, const std::string& name) {
    const fs::path current = site / kSiteCurrent;
    // The process id keeps two publishers on one machine from using the same temporary link. One
    // left behind under this name is removed first, since a link cannot be created over an
    // existing name.
    const fs::path fresh = site / (std::string(".") + kSiteCurrent + ".new-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove(fresh, ec);
    fs::create_directory_symlink(fs::path(kSiteReleases) / name, fresh, ec);
    if (ec) throw PackError(fresh.string(), "cannot make the link: " + ec.message());
    // rename(2) replaces the old link atomically: a reader sees the old release or the new.
    fs::rename(fresh, current, ec);
    if (ec) {
        // A second error code, so the cleanup does not overwrite the rename's error, which the
        // message below still needs.
        std::error_code ignored;
        fs::remove(fresh, ignored);
        throw PackError(current.string(), "cannot switch to " + name + ": " + ec.message());
    }
}

PublishResult Publish(const PublishOptions& options) {
    if (options.site.empty()) throw PackError("no site folder");
    const BuildDescription desc = ReadBuildDescription(options.pack.sourceDir);
    PublishResult r;
    r.current = options.site / kSiteCurrent;
    r.release = options.site / kSiteReleases / desc.version;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present.
    if (fs::exists(fs::symlink_status(r.current, ec))) {
        if (!fs::is_symlink(r.current, ec))
            throw PackError(r.current.string(),
                            "is not a link; publish switches a link to the release it serves");
        // The last part of the link's target is the release name: releases/1.4 gives 1.4.
        r.previous = fs::read_symlink(r.current, ec).filename().string();
    }
    if (fs::exists(r.release, ec))
        throw PackError(r.release.string(),
                        "release " + desc.version +
                            " is published already; raise the version in build.json (players "
                            "that have a version keep its files)");
    fs::create_directories(r.release.parent_path(), ec);
    if (ec) throw PackError(r.release.parent_path().string(), "cannot create the folder: " + ec.message());

    // Packed beside its place and renamed into it, so a failed pack publishes nothing.
    const fs::path staging =
        r.release.parent_path() / ("." + desc.version + ".packing-" + std::to_string(::getpid()));
    fs::remove_all(staging, ec);
    PackOptions pack = options.pack;
    pack.outDir = staging;
    if (pack.packagePath) pack.packagePath.reset();  // the release's own app.apk
    try {
        r.pack = Pack(pack);
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
    fs::rename(staging, r.release, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw PackError(r.release.string(), "cannot move the packed release in: " + ec.message());
    }
    // The result names the release's place, not the staging folder.
    auto moved = [&](const fs::path& p) { return r.release / fs::relative(p, staging); };
    // Each path keeps its part below the staging folder: <staging>/content/Version.txt becomes
    // <release>/content/Version.txt.
    r.pack.contentDir = moved(r.pack.contentDir);
    r.pack.listFile = moved(r.pack.listFile);
    r.pack.sizesFile = moved(r.pack.sizesFile);
    if (r.pack.package) r.pack.package = moved(*r.pack.package);
    if (r.pack.signatureFile) r.pack.signatureFile = moved(*r.pack.signatureFile);
    SwitchCurrentRelease(options.site, desc.version);
    return r;
}

}  // namespace packer
