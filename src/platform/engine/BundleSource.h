// Where bundle bytes come from: a plain file, or an entry of the app's zip
// package named by a "jar:file://<package file>!/<entry>" URL, read in place
// (the package is never extracted). Opened packages stay open for the process
// and are reopened when their file changes.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "platform/engine/BundleFormat.h"
#include "platform/engine/Files.h"

namespace plat::engine {

inline constexpr std::string_view kPackageUrlPrefix = "jar:file://";

bool IsPackageUrl(std::string_view path);

// Throws BundleError(Io) naming the path when it cannot be opened. A plain
// path may also be given as "file://" + path.
std::unique_ptr<BundleByteSource> OpenBundleByteSource(const std::string& path);

// The whole file or entry, read the way bundles are read (benchmarks compare
// against it; tools use it to copy package entries).
Bytes ReadBundleSourceBytes(const std::string& path);

// Closes every cached package (tests that rewrite a package in place).
void ClosePackageFiles();

}  // namespace plat::engine
