// Reads one source asset of a content folder into the record a bundle stores.
#pragma once
#include <filesystem>
#include <string>

#include "packer/BuildDescription.h"
#include "platform/engine/BundleFormat.h"

namespace packer {

// The name of an asset inside its bundle: the asset path after its last "/"
// and before its last "." ("AppRes/Entry/Entry.prefab" -> "Entry").
std::string AssetNameOf(const std::string& assetPath);

// Throws PackError naming the source file and what is wrong in it. `version` is
// the build's: modules are built at it, and a prebuilt hot-update module image
// of another version is refused.
plat::engine::bundle_format::AssetRecord LoadSourceAsset(const std::filesystem::path& sourceDir,
                                                         const AssetSpec& spec,
                                                         const std::string& version);

}  // namespace packer
