#include "packer/Packer.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "packer/BuildDescription.h"
#include "packer/PackageWriter.h"
#include "packer/SourceAssets.h"
#include "platform/engine/Asset.h"
#include "platform/engine/BundleFormat.h"

namespace packer {
namespace {

namespace fs = std::filesystem;
namespace bf = plat::engine::bundle_format;
using plat::engine::Bytes;

[[noreturn]] void Fail(const std::string& what) {
    throw PackError(what);
}

std::string ReadText(const fs::path& file, const char* what) {
    std::ifstream in(file, std::ios::binary);
    if (!in) Fail(std::string("cannot read the ") + what + " " + file.string());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string CheckKey(std::string key, const std::string& from) {
    if (key.size() != bf::kKeySize)
        Fail("the bundle key from " + from + " must be " + std::to_string(bf::kKeySize) +
             " characters, it has " + std::to_string(key.size()));
    for (unsigned char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            Fail("the bundle key from " + from + " must be letters and digits only");
    return key;
}

std::string Md5Hex(const Bytes& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr) != 1)
        Fail("MD5 is unavailable");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

bool SameBytes(const fs::path& file, const void* data, size_t size) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) != size || ec) return false;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(1 << 16);
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    while (left) {
        size_t n = std::min(left, buf.size());
        if (!in.read(buf.data(), static_cast<std::streamsize>(n))) return false;
        if (!std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), p)) return false;
        p += n;
        left -= n;
    }
    return true;
}

bool SameFiles(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (!fs::is_regular_file(a, ec) || fs::file_size(a, ec) != fs::file_size(b, ec) || ec)
        return false;
    std::ifstream ia(a, std::ios::binary), ib(b, std::ios::binary);
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (ia && ib) {
        ia.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        ib.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (ia.gcount() != ib.gcount() ||
            !std::equal(ba.begin(), ba.begin() + ia.gcount(), bb.begin()))
            return false;
    }
    return true;
}

fs::path TempNameFor(const fs::path& target) {
    static std::mt19937_64 rng{std::random_device{}()};
    std::ostringstream name;
    name << target.filename().string() << ".tmp-" << std::hex << rng();
    return target.parent_path() / name.str();
}

// Writes through a temporary file and a rename, and only when the bytes
// differ, so an unchanged file keeps its time stamp. True when written.
bool WriteIfChanged(const fs::path& file, const void* data, size_t size) {
    if (SameBytes(file, data, size)) return false;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) Fail("cannot create the folder " + file.parent_path().string() + ": " + ec.message());
    fs::path tmp = TempNameFor(file);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        if (!out) {
            fs::remove(tmp, ec);
            Fail("cannot write " + file.string());
        }
    }
    fs::rename(tmp, file, ec);
    if (ec) {
        fs::remove(tmp, ec);
        Fail("cannot write " + file.string() + ": " + ec.message());
    }
    return true;
}

struct Sealed {
    std::string name;  // bundle name
    std::string file;  // file name below the content folder
    Bytes bytes;
};

}  // namespace

std::string ResolveKey(const std::optional<std::string>& key,
                       const std::optional<fs::path>& keyFile,
                       const std::optional<fs::path>& settingsFile) {
    int given = int(key.has_value()) + int(keyFile.has_value()) + int(settingsFile.has_value());
    if (given == 0)
        Fail(
            "no bundle key: give --key, --key-file or --settings, or a \"key\" entry in "
            "build.json");
    if (given > 1) Fail("give the bundle key one way only (--key, --key-file or --settings)");
    if (key) return CheckKey(*key, "--key");
    if (keyFile) {
        std::string text = ReadText(*keyFile, "key file");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        return CheckKey(text, keyFile->string());
    }
    std::string text = ReadText(*settingsFile, "settings file");
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        Fail(settingsFile->string() + ": not valid JSON: " + e.what());
    }
    if (!j.is_object() || !j.contains("shell") || !j["shell"].is_object() ||
        !j["shell"].contains("BundleKey") || !j["shell"]["BundleKey"].is_string())
        Fail(settingsFile->string() + ": \"shell\".\"BundleKey\" is missing");
    return CheckKey(j["shell"]["BundleKey"].get<std::string>(), settingsFile->string());
}

PackResult Pack(const PackOptions& options) {
    if (options.sourceDir.empty() || options.outDir.empty())
        Fail("both the source folder and the output folder are needed");
    const BuildDescription desc = ReadBuildDescription(options.sourceDir);
    const bool cliKey = options.key || options.keyFile || options.settingsFile;
    const std::string key = cliKey ? ResolveKey(options.key, options.keyFile, options.settingsFile)
                                   : ResolveKey(std::nullopt, desc.key.file, desc.key.settings);
    const uint32_t chunkSize = options.chunkSize ? options.chunkSize : bf::kDefaultChunkSize;
    if (chunkSize < bf::kMinChunkSize || chunkSize > bf::kMaxChunkSize)
        Fail("chunk size out of range");
    const bool packaged = desc.build == kPackagedBuild;
    if (!packaged && (options.packagePath || options.assetsDir))
        Fail("the on-demand build (\"Level\") has no app package; drop --package / --assets-dir");

    // Everything is read and sealed before the first file is written, so a
    // bad source leaves the previous release as it was.
    std::vector<Sealed> bundles;
    bundles.reserve(desc.assets.size());
    for (auto& spec : desc.assets) {
        auto rec = LoadSourceAsset(options.sourceDir, spec);
        bundles.push_back({spec.path, plat::engine::BundleFileName(spec.path),
                           bf::SealBundle(spec.path, {rec}, key, chunkSize)});
    }
    std::sort(bundles.begin(), bundles.end(),
              [](const Sealed& a, const Sealed& b) { return a.file < b.file; });

    std::vector<plat::engine::ManifestEntry> entries;
    {
        std::vector<const AssetSpec*> specs;
        for (auto& a : desc.assets) specs.push_back(&a);
        std::sort(specs.begin(), specs.end(), [](const AssetSpec* a, const AssetSpec* b) {
            return plat::engine::BundleFileName(a->path) < plat::engine::BundleFileName(b->path);
        });
        for (auto* s : specs) entries.push_back({s->path, s->dependencies});
    }
    bf::AssetRecord manifest{plat::engine::AssetKind::Manifest, "AssetBundleManifest",
                             bf::EncodeManifest(entries)};
    bundles.insert(bundles.begin(), Sealed{desc.build, desc.build,
                                           bf::SealBundle(desc.build, {manifest}, key, chunkSize)});

    PackResult result;
    result.build = desc.build;
    result.version = desc.version;
    result.contentDir = options.outDir / "content";
    result.listFile = result.contentDir / (packaged ? "Version.txt" : "Level.txt");
    result.listText = "version," + desc.version + "\n";
    for (auto& b : bundles) {
        PackedFile f;
        f.name = b.name;
        f.path = b.file;
        f.md5 = Md5Hex(b.bytes);
        f.size = b.bytes.size();
        f.written = WriteIfChanged(result.contentDir / b.file, b.bytes.data(), b.bytes.size());
        result.listText += f.path + "," + f.md5 + "\n";
        result.files.push_back(std::move(f));
    }
    WriteIfChanged(result.listFile, result.listText.data(), result.listText.size());

    if (packaged) {
        fs::path package = options.packagePath.value_or(options.outDir / "app.apk");
        std::vector<PackageEntry> zipEntries;
        for (auto& b : bundles)
            zipEntries.push_back({"assets/Android/" + b.file, result.contentDir / b.file});
        zipEntries.push_back({"assets/VersionFile/Version.txt", result.listFile});
        std::error_code ec;
        fs::create_directories(
            package.parent_path().empty() ? fs::path(".") : package.parent_path(), ec);
        fs::path tmp = TempNameFor(package);
        try {
            WritePackage(tmp, zipEntries);
        } catch (...) {
            fs::remove(tmp, ec);
            throw;
        }
        if (SameFiles(package, tmp)) {
            fs::remove(tmp, ec);
        } else {
            fs::rename(tmp, package, ec);
            if (ec) {
                fs::remove(tmp, ec);
                Fail("cannot write the package " + package.string());
            }
        }
        result.package = package;

        if (options.assetsDir) {
            for (auto& b : bundles)
                WriteIfChanged(*options.assetsDir / "Android" / b.file, b.bytes.data(),
                               b.bytes.size());
            WriteIfChanged(*options.assetsDir / "VersionFile" / "Version.txt",
                           result.listText.data(), result.listText.size());
        }
    }
    return result;
}

}  // namespace packer
