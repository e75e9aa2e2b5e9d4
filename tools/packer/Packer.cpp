#include "packer/Packer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <fstream>
#include <random>
#include <sstream>

#include "packer/BuildDescription.h"
#include "packer/ListSigner.h"
#include "packer/PackErrors.h"
#include "packer/PackageWriter.h"
#include "packer/SourceAssets.h"
#include "packer/UpdateListCheck.h"
#include "platform/crypto/Digests.h"
#include "platform/engine/Asset.h"
#include "platform/engine/BundleFormat.h"
#include "platform/engine/Files.h"
#include "platform/engine/ListStatement.h"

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
    if (!in) throw PackError(file.string(), std::string("cannot read the ") + what + ": " + SystemError());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Passes the key through when it has exactly kKeySize characters, each an ASCII letter or digit.
// The messages name the key's origin but not the key, which keeps it out of build logs.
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
    return plat::crypto::Md5Hex(data.data(), data.size());
}

// A missing file or one of another length is answered without reading. Equal lengths are compared
// in blocks of 65536 bytes, so 100000 bytes take one full block and one of 34464. A read error
// counts as different, and WriteIfChanged then writes the file again.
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
        // The last block is usually short. gcount tells how many bytes of the buffer are fresh,
        // and only those are compared, as the rest is left over from the block before.
        if (ia.gcount() != ib.gcount() ||
            !std::equal(ba.begin(), ba.begin() + ia.gcount(), bb.begin()))
            return false;
    }
    return true;
}

// The temporary file sits in the target's own folder, so the later rename stays on one file system
// and needs no copy. The random suffix keeps two packs running at once from sharing a temporary
// file.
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
        // Closing flushes the last buffered bytes, so the check below also sees an error that
        // shows up only then, such as a full disk.
        out.close();
        if (!out) {
            std::string why = SystemError();
            fs::remove(tmp, ec);
            throw PackError(file.string(), "cannot write: " + why);
        }
    }
    fs::rename(tmp, file, ec);
    if (ec) {
        fs::remove(tmp, ec);
        Fail("cannot write " + file.string() + ": " + ec.message());
    }
    return true;
}

// One bundle held in memory between sealing and writing. Pack keeps the bytes of the whole release
// this way, so its memory use grows with the size of the release.
struct Sealed {
    std::string name;  // bundle name
    std::string file;  // file name below the content folder
    Bytes bytes;
    bool resealed = true;
};

// What a bundle is sealed from, as one digest: the key (through the HMAC, so the
// cache never holds it), the format and chunk size, the bundle name and its one
// asset. Equal digests give equal sealed bytes.
std::string SealInput(const std::string& key, uint32_t chunkSize, const std::string& bundle,
                      const bf::AssetRecord& asset) {
    Bytes input;
    auto put = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        input.insert(input.end(), b, b + n);
    };
    auto putText = [&](const std::string& s) {
        uint64_t n = s.size();
        put(&n, sizeof n);
        put(s.data(), s.size());
    };
    put(&bf::kFormatVersion, sizeof bf::kFormatVersion);
    put(&chunkSize, sizeof chunkSize);
    putText(bundle);
    auto kind = static_cast<int32_t>(asset.kind);
    put(&kind, sizeof kind);
    putText(asset.name);
    uint64_t n = asset.data.size();
    put(&n, sizeof n);
    if (!asset.data.empty()) put(asset.data.data(), asset.data.size());
    return plat::crypto::HmacSha256Hex(
        key, std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
}

// Both halves must hold before a bundle is reused: input shows that it would be sealed from the
// same things, md5 that the file in content/ is still the one recorded then.
struct CacheEntry {
    std::string input;  // SealInput
    std::string md5;    // of the sealed file
};

// The last pack's record; an unreadable cache is no cache (everything is sealed).
std::map<std::string, CacheEntry> ReadSealCache(const fs::path& file) {
    std::map<std::string, CacheEntry> out;
    std::ifstream in(file, std::ios::binary);
    if (!in) return out;
    try {
        auto j = nlohmann::json::parse(in);
        if (j.value("format", 0) != 1) return out;
        for (auto& [name, e] : j.at("bundles").items())
            out[name] = {e.at("input").get<std::string>(), e.at("md5").get<std::string>()};
    } catch (const nlohmann::json::exception&) {
        // Entries read before the error are dropped too, so a damaged record is used either whole
        // or not at all.
        out.clear();
    }
    return out;
}

std::optional<Bytes> ReadIfDigest(const fs::path& file, const std::string& md5) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) return std::nullopt;
    if (Md5Hex(bytes) != md5) return std::nullopt;
    return bytes;
}

// The version and the "path,md5" lines of a list this folder holds from the last pack.
struct OldList {
    std::string version;
    std::vector<std::pair<std::string, std::string>> entries;
};
std::optional<OldList> ReadOldList(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    OldList list;
    bool first = true;
    // The loop's own step clears `first`, so it turns false even after a line skipped with
    // continue. A "version" line further down is kept as an ordinary entry.
    for (std::string line; std::getline(in, line); first = false) {
        // getline leaves the carriage return of a CRLF file on the line. Kept, it would become
        // part of the MD5 and make the entry look changed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        std::string a = line.substr(0, comma), b = line.substr(comma + 1);
        if (first && a == "version")
            list.version = b;
        else
            list.entries.emplace_back(a, b);
    }
    return list;
}

// Deletes `file` below `root` and the folders it leaves empty, up to `root`.
void RemoveBelow(const fs::path& root, const std::string& file) {
    std::error_code ec;
    fs::path target = root / file;
    // remove returns false both for a file that is already gone and for a failure, but only a
    // failure sets ec. A bundle deleted by hand is therefore no error.
    if (!fs::remove(target, ec) && ec)
        throw PackError(target.string(), "cannot remove the dropped bundle: " + ec.message());
    // For a/b/c.x this tries a/b, then a, and stops before root. The length test ends the climb
    // even when root is spelled so that the two paths do not compare equal, as with a trailing
    // slash.
    for (fs::path dir = target.parent_path(); dir != root && dir.string().size() > root.string().size();
         dir = dir.parent_path()) {
        if (!fs::is_empty(dir, ec) || ec) break;
        fs::remove(dir, ec);
    }
}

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
        // Editors often end a file with a newline, which is not part of the key. Only the end is
        // trimmed: a leading space stays and makes CheckKey refuse the key.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        return CheckKey(text, keyFile->string());
    }
    std::string text = ReadText(*settingsFile, "settings file");
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        FailJson(*settingsFile, text, e);
    }
    if (!j.is_object() || !j.contains("shell") || !j["shell"].is_object() ||
        !j["shell"].contains("BundleKey") || !j["shell"]["BundleKey"].is_string())
        Fail(settingsFile->string() + ": \"shell\".\"BundleKey\" is missing");
    return CheckKey(j["shell"]["BundleKey"].get<std::string>(), settingsFile->string());
}

namespace {

// What the pack works from once its options hold: the build, its key and, when the
// lists are signed, the signer and the statement.
struct PackPlan {
    BuildDescription desc;
    std::string key;
    uint32_t chunkSize = 0;
    bool packaged = false;
    std::unique_ptr<ListSigner> signer;
    StatementOptions statement;
    fs::path contentDir;  // <outDir>/content
    fs::path cacheFile;   // <outDir>/pack-cache.json
};

// Reads the build description and checks the options against it; a bad key or
// option stops the pack before anything is written.
PackPlan MakePlan(const PackOptions& options) {
    if (options.sourceDir.empty() || options.outDir.empty())
        Fail("both the source folder and the output folder are needed");
    PackPlan plan;
    plan.desc = ReadBuildDescription(options.sourceDir);
    const BuildDescription& desc = plan.desc;
    const bool cliKey = options.key || options.keyFile || options.settingsFile;
    plan.key = cliKey ? ResolveKey(options.key, options.keyFile, options.settingsFile)
                      : ResolveKey(std::nullopt, desc.key.file, desc.key.settings);
    plan.chunkSize = options.chunkSize ? options.chunkSize : bf::kDefaultChunkSize;
    if (plan.chunkSize < bf::kMinChunkSize || plan.chunkSize > bf::kMaxChunkSize)
        Fail("chunk size out of range");
    plan.packaged = desc.build == kPackagedBuild;
    plan.statement = options.statement;
    if (options.signKey) {
        plan.signer = std::make_unique<ListSigner>(*options.signKey);
        if (plan.statement.package.empty()) {
            const auto& settings = cliKey ? options.settingsFile : desc.key.settings;
            if (!settings)
                Fail("the signed statement names the app: give --package-id, or --settings with "
                     "\"shell\".\"PackageId\"");
            plan.statement.package = PackageIdOf(*settings);
        }
    }
    if (!plan.packaged && (options.packagePath || options.assetsDir))
        Fail("the on-demand build (\"Level\") has no app package; drop --package / --assets-dir");
    if (options.updateList) {
        if (plan.packaged)
            Fail("--update-list is for the on-demand build (\"Level\"): it checks that build "
                 "against the update's version list");
        CheckAgainstUpdateList(desc, options.sourceDir / kBuildFileName, *options.updateList);
    }
    plan.contentDir = options.outDir / "content";
    plan.cacheFile = options.outDir / kSealCacheFile;
    return plan;
}

// Seals bundles in memory, reporting progress, and records what each was sealed
// from. A bundle whose inputs are those of the last pack and whose file is still
// intact is taken as it is: sealing is the expensive part of a pack.
class BundleSealer {
public:
    BundleSealer(const PackPlan& plan, const PackOptions& options)
        : plan_(plan), options_(options), cache_(ReadSealCache(plan.cacheFile)) {
        progress_.total = plan.desc.assets.size() + 1;  // and the manifest
        for (auto& spec : plan.desc.assets) {
            std::error_code ec;
            auto size = fs::file_size(options.sourceDir / spec.source, ec);
            if (!ec) progress_.bytesTotal += size;
        }
    }

    Sealed Seal(const std::string& name, const std::string& file, const bf::AssetRecord& rec) {
        if (options_.progress) {
            progress_.current = name;
            options_.progress(progress_);
        }
        std::string input = SealInput(plan_.key, plan_.chunkSize, name, rec);
        Sealed s{name, file, {}, true};
        if (auto it = cache_.find(file); it != cache_.end() && it->second.input == input) {
            if (auto bytes = ReadIfDigest(plan_.contentDir / file, it->second.md5)) {
                s.bytes = std::move(*bytes);
                s.resealed = false;
            }
        }
        if (s.resealed) s.bytes = bf::SealBundle(name, {rec}, plan_.key, plan_.chunkSize);
        sealed_[file] = {input, Md5Hex(s.bytes)};
        ++progress_.done;
        progress_.bytesDone += rec.data.size();
        return s;
    }

    // The last progress report: everything sealed.
    void Finish() {
        if (!options_.progress) return;
        progress_.current.clear();
        options_.progress(progress_);
    }

    // What this pack sealed, by file: the next pack's cache.
    const std::map<std::string, CacheEntry>& sealed() const { return sealed_; }

private:
    const PackPlan& plan_;
    const PackOptions& options_;
    const std::map<std::string, CacheEntry> cache_;
    std::map<std::string, CacheEntry> sealed_;
    PackProgress progress_;
};

// The manifest's record: every asset with its dependencies, in bundle-file order.
bf::AssetRecord ManifestRecord(const BuildDescription& desc) {
    std::vector<const AssetSpec*> specs;
    for (auto& a : desc.assets) specs.push_back(&a);
    std::sort(specs.begin(), specs.end(), [](const AssetSpec* a, const AssetSpec* b) {
        return plat::engine::BundleFileName(a->path) < plat::engine::BundleFileName(b->path);
    });
    std::vector<plat::engine::ManifestEntry> entries;
    for (auto* s : specs) entries.push_back({s->path, s->dependencies});
    return {plat::engine::AssetKind::Manifest, "AssetBundleManifest", bf::EncodeManifest(entries)};
}

// Every bundle sealed, read and checked before the first file is written (so a bad
// source leaves the previous release as it was): the manifest first, then the
// asset bundles by file name.
std::vector<Sealed> SealBundles(const PackPlan& plan, const PackOptions& options,
                                BundleSealer& sealer) {
    const BuildDescription& desc = plan.desc;
    std::vector<Sealed> bundles;
    bundles.reserve(desc.assets.size() + 1);
    for (auto& spec : desc.assets)
        bundles.push_back(sealer.Seal(spec.path, plat::engine::BundleFileName(spec.path),
                                      LoadSourceAsset(options.sourceDir, spec, desc.version)));
    std::sort(bundles.begin(), bundles.end(),
              [](const Sealed& a, const Sealed& b) { return a.file < b.file; });
    // The manifest bundle is named as the build is.
    bundles.insert(bundles.begin(), sealer.Seal(desc.build, desc.build, ManifestRecord(desc)));
    sealer.Finish();
    return bundles;
}

// Writes the changed bundle files into content/ and lists them, in order, in
// result.files and result.listText.
void WriteBundles(const std::vector<Sealed>& bundles,
                  const std::map<std::string, CacheEntry>& sealed, PackResult& result) {
    for (auto& b : bundles) {
        PackedFile f;
        f.name = b.name;
        f.path = b.file;
        f.md5 = sealed.at(b.file).md5;
        f.size = b.bytes.size();
        f.resealed = b.resealed;
        f.written = WriteIfChanged(result.contentDir / b.file, b.bytes.data(), b.bytes.size());
        result.listText += f.path + "," + f.md5 + "\n";
        result.files.push_back(std::move(f));
    }
}

// Deletes what the last pack into this folder listed and this one does not, and
// warns when the content changed under the same version.
void DropOldFiles(const OldList& oldList, const std::string& version,
                  const std::optional<fs::path>& assetsDir, PackResult& result) {
    std::set<std::string> now;
    for (const auto& f : result.files) now.insert(f.path);
    bool changed = false;
    std::map<std::string, std::string> before(oldList.entries.begin(), oldList.entries.end());
    for (const auto& f : result.files) {
        auto it = before.find(f.path);
        changed = changed || it == before.end() || it->second != f.md5;
    }
    for (const auto& [path, md5] : oldList.entries) {
        if (now.count(path)) continue;
        changed = true;
        // The list is our own file, but it is read back from disk: only a plain
        // relative path below the folder is ever deleted.
        if (!plat::engine::IsSafeRelativePath(path)) continue;
        RemoveBelow(result.contentDir, path);
        if (assetsDir) RemoveBelow(*assetsDir / "Android", path);
        result.removed.push_back(path);
    }
    if (changed && oldList.version == version)
        result.warnings.push_back("the content changed but the version is still " + version +
                                  ": players that have " + version +
                                  " keep their old files; raise \"version\" in build.json");
}

// Writes the seal cache the next pack into this folder reads.
void WriteSealCache(const fs::path& cacheFile, const std::map<std::string, CacheEntry>& sealed) {
    nlohmann::ordered_json j;
    j["format"] = 1;
    j["bundles"] = nlohmann::ordered_json::object();
    for (const auto& [file, e] : sealed) j["bundles"][file] = {{"input", e.input}, {"md5", e.md5}};
    std::string text = j.dump(1) + "\n";
    WriteIfChanged(cacheFile, text.data(), text.size());
}

// Writes "<list>.sizes" (what an update costs before it starts: each listed file's
// size, in list order) and, when signing, binds it into the list's statement by its
// digest; that is all a client checks them by, so they carry no signature of their own.
void WriteSizes(const std::string& version, PackPlan& plan, PackResult& result) {
    std::string sizes = "version," + version + "\n";
    for (const auto& f : result.files) sizes += f.path + "," + std::to_string(f.size) + "\n";
    result.sizesFile = result.listFile;
    result.sizesFile.concat(kSizesSuffix);
    WriteIfChanged(result.sizesFile, sizes.data(), sizes.size());
    // Earlier packers signed the sizes on their own: such a file would only mislead.
    std::error_code ec;
    fs::path rawSignature = result.sizesFile;
    fs::remove(rawSignature.concat(".sig"), ec);
    if (plan.signer) plan.statement.extra["sizes-sha256"] = plat::engine::Sha256Hex(sizes);
}

// Writes "<list>.sig" and returns its text when signing; otherwise warns and removes
// the signatures of an earlier list, which would no longer match. Empty when unsigned.
std::string WriteListSignature(const PackPlan& plan, const std::optional<fs::path>& assetsDir,
                               PackResult& result) {
    if (plan.signer) {
        // The statement carries its expiry: each pack signs anew.
        std::string signature = plan.signer->SignatureFile(
            result.listText, RoleOfList(result.listFile), plan.statement);
        result.signatureFile = result.listFile;
        result.signatureFile->concat(".sig");
        WriteIfChanged(*result.signatureFile, signature.data(), signature.size());
        return signature;
    }
    result.warnings.push_back(
        "the lists are not signed (no --sign-key): a build with a list key refuses "
        "them, and a build without one takes whatever list it is served");
    std::error_code ec;
    fs::path stale = result.listFile;
    fs::remove(stale.concat(".sig"), ec);
    if (assetsDir) fs::remove(*assetsDir / "VersionFile" / "Version.txt.sig", ec);
    return {};
}

// Writes the app package (a zip of the bundles and the list under assets/) through a
// temporary file, replacing the old one only when the bytes differ.
fs::path WriteAppPackage(const std::vector<Sealed>& bundles, const PackOptions& options,
                         const PackResult& result) {
    fs::path package = options.packagePath.value_or(options.outDir / "app.apk");
    std::vector<PackageEntry> zipEntries;
    for (auto& b : bundles)
        zipEntries.push_back({"assets/Android/" + b.file, result.contentDir / b.file});
    zipEntries.push_back({"assets/VersionFile/Version.txt", result.listFile});
    if (result.signatureFile)
        zipEntries.push_back({"assets/VersionFile/Version.txt.sig", *result.signatureFile});
    std::error_code ec;
    fs::create_directories(package.parent_path().empty() ? fs::path(".") : package.parent_path(),
                           ec);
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
            std::string why = ec.message();
            fs::remove(tmp, ec);
            throw PackError(package.string(), "cannot write the package: " + why);
        }
    }
    return package;
}

// Writes what the package's assets/ holds as a plain folder: the bundles, the list
// and, when signed, its signature.
void WriteAssetsFolder(const fs::path& assetsDir, const std::vector<Sealed>& bundles,
                       const PackResult& result, const std::string& signature) {
    for (auto& b : bundles)
        WriteIfChanged(assetsDir / "Android" / b.file, b.bytes.data(), b.bytes.size());
    WriteIfChanged(assetsDir / "VersionFile" / "Version.txt", result.listText.data(),
                   result.listText.size());
    if (result.signatureFile)
        WriteIfChanged(assetsDir / "VersionFile" / "Version.txt.sig", signature.data(),
                       signature.size());
}

}  // namespace

PackResult Pack(const PackOptions& options) {
    PackPlan plan = MakePlan(options);
    BundleSealer sealer(plan, options);
    const std::vector<Sealed> bundles = SealBundles(plan, options, sealer);

    PackResult result;
    result.build = plan.desc.build;
    result.version = plan.desc.version;
    result.contentDir = plan.contentDir;
    result.listFile = result.contentDir / (plan.packaged ? "Version.txt" : "Level.txt");
    result.listText = "version," + plan.desc.version + "\n";
    const auto oldList = ReadOldList(result.listFile);
    WriteBundles(bundles, sealer.sealed(), result);
    if (oldList) DropOldFiles(*oldList, plan.desc.version, options.assetsDir, result);
    WriteIfChanged(result.listFile, result.listText.data(), result.listText.size());
    WriteSealCache(plan.cacheFile, sealer.sealed());
    WriteSizes(plan.desc.version, plan, result);
    const std::string signature = WriteListSignature(plan, options.assetsDir, result);
    if (plan.packaged) {
        result.package = WriteAppPackage(bundles, options, result);
        if (options.assetsDir) WriteAssetsFolder(*options.assetsDir, bundles, result, signature);
    }
    return result;
}

}  // namespace packer
