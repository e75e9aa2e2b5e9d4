// The on-demand build against the update build's version list: both kinds of
// file land in the same persistent directory and the content server has one
// file per path, so a path belongs to one build only.
#pragma once
#include <filesystem>

#include "packer/BuildDescription.h"

namespace packer {

// Throws PackError (at `buildFile`, the build's build.json) when a file of the
// on-demand build `desc` (its manifest or a bundle file) has a path that the list
// at `updateList` names too, letter case aside (on a file system that ignores case
// they would be one file); the message names every such asset with its file. A
// file that is not a version list (a line without a comma, no version line) or
// cannot be read is refused as well.
void CheckAgainstUpdateList(const BuildDescription& desc, const std::filesystem::path& buildFile,
                            const std::filesystem::path& updateList);

}  // namespace packer
