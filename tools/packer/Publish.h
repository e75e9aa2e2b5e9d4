// Publishing a release to a site folder the reference server serves:
//
//   <site>/releases/<version>/   one packed release per version (content/, app.apk)
//   <site>/current               a link to the release being served
//
// Publish packs into releases/<version> (a failed pack leaves nothing there) and
// then switches `current` to it in one step: a new link renamed over the old one,
// so the server (started with --release <site>/current) serves the new release
// without a restart, and never a half-written one. Older releases stay, so a
// launch that began on one finishes on it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "packer/Packer.h"

namespace packer {

inline constexpr const char* kSiteReleases = "releases";
inline constexpr const char* kSiteCurrent = "current";

struct PublishOptions {
    // What to pack (sourceDir, key, signKey, progress, ...); outDir is the site's.
    PackOptions pack;
    std::filesystem::path site;
};

struct PublishResult {
    PackResult pack;
    std::filesystem::path release;            // <site>/releases/<version>
    std::filesystem::path current;            // <site>/current
    std::optional<std::string> previous;      // the release `current` named before, if any
};

// Throws PackError: the version is published already (a release's files must never
// change under players that have them: raise the version), `current` is there but
// no link, or the pack or the switch failed.
PublishResult Publish(const PublishOptions& options);

// Points <site>/current at releases/<name> in one step (a relative link, so the
// site folder can move). Throws PackError.
void SwitchCurrentRelease(const std::filesystem::path& site, const std::string& name);

}  // namespace packer
