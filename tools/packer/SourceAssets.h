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

// Throws PackError naming the source file and what is wrong in it.
plat::engine::bundle_format::AssetRecord LoadSourceAsset(const std::filesystem::path& sourceDir,
                                                         const AssetSpec& spec);

}  // namespace packer
