// Opening a large content bundle and taking its asset, from the zip package
// (the row of the table) and from a plain folder, against reading the same
// bytes from the same file in the same run.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "Harness.h"
#include "Net.h"
#include "bundles/AssetbundleLoader.h"
#include "bundles/BundlesContext.h"
#include "base/GameDefine.h"
#include "packer/Packer.h"
#include "packer/SourceFolder.h"
#include "platform/engine/Asset.h"
#include "platform/engine/AssetBundle.h"
#include "platform/engine/BundleSource.h"

namespace bench {
namespace {

using plat::engine::AssetBundle;
using plat::engine::Bytes;
using plat::engine::TextAsset;

// The plain way to take a whole file into memory: size it, read it once.
Bytes RawRead(const std::string& path) {
    // Opening at the end makes tellg give the file's size; the buffer is sized from it before the
    // rewind.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path);
    Bytes out(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // A read shorter than the size sets the stream's fail state, so a truncated buffer is never
    // returned.
    if (!in) throw std::runtime_error("cannot read " + path);
    return out;
}

std::string RandomKey() {
    static const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::string key;
    for (int i = 0; i < 16; ++i) key += alphabet[rd() % 62];
    return key;
}

// A packaged release of `count` small bundles where bundle i depends on three
// of the 200 before it (much sharing, as real content has); the packaged
// loader's request for the last one, cold (manifest and every bundle it reaches
// opened from the zip package) and warm (all cached: the walk alone).
void DependencyWalkRows(Harness& h, const fs::path& dir) {
    const int count = h.options.quick ? 2000 : 10000;
    Row cold, warm;
    cold.id = "bundle.walk.cold";
    cold.name = "bundle walk, cold";
    cold.figure = "request for the last bundle";
    cold.unit = "ms";
    cold.decimals = 1;
    cold.target = Target::Report();
    cold.shell = "AssetbundleLoader::LoadAssetBundleDependcy over a " + std::to_string(count) +
                 "-bundle manifest (3 dependencies each among the 200 before), nothing cached: "
                 "the manifest and every bundle reached opened from the zip package";
    warm = cold;
    warm.id = "bundle.walk.warm";
    warm.name = "bundle walk, warm";
    warm.figure = "the same request, all cached";
    warm.unit = "ms";
    warm.decimals = 2;
    warm.shell = "the same request again: the dependency walk alone";
    bool coldDone = false;
    try {
        std::mt19937_64 rng(11);
        std::vector<std::vector<int>> deps(static_cast<size_t>(count));
        auto name = [](int i) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "appres/walk/b%05d.bytes", i);
            return std::string(buf);
        };
        packer::SourceFolder src(dir / "walk_src", "Android", "1.0.0");
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> names;
            int window = std::min(i, 200);
            while (static_cast<int>(deps[i].size()) < std::min(3, window)) {
                int d = i - 1 - static_cast<int>(rng() % static_cast<uint64_t>(window));
                if (std::find(deps[i].begin(), deps[i].end(), d) == deps[i].end())
                    deps[i].push_back(d);
            }
            for (int d : deps[i]) names.push_back(name(d));
            src.AddText(name(i), "bundle " + std::to_string(i), names);
        }
        src.Write();
        packer::PackOptions options;
        options.sourceDir = dir / "walk_src";
        options.outDir = dir / "walk_out";
        options.key = Game::GameDefine::key();
        auto release = packer::Pack(options);

        // What a request for the last bundle reaches.
        std::vector<char> reach(static_cast<size_t>(count), 0);
        std::vector<int> todo{count - 1};
        reach[count - 1] = 1;
        size_t edges = 0, reached = 0;
        while (!todo.empty()) {
            int i = todo.back();
            todo.pop_back();
            ++reached;
            edges += deps[i].size();
            for (int d : deps[i])
                if (!reach[d]) reach[d] = 1, todo.push_back(d);
        }

        using AssetBundleFramework::AssetbundleLoader;
        fs::create_directories(dir / "walk_data");
        auto engine = RealClockEngine(dir / "walk_data",
                                      "jar:file://" + release.package->string() + "!/assets");
        const std::string top = name(count - 1);
        std::vector<double> warmSec;
        for (int i = 0; i < h.Repeats(); ++i) {
            AssetBundleFramework::BundlesContext::Process().ResetPackagedLoader();
            std::shared_ptr<AssetBundle> bundle;
            cold.samples.push_back(
                Seconds([&] { bundle = AssetbundleLoader::LoadAssetBundleDependcy(top); }) * 1e3);
            if (!bundle || AssetbundleLoader::CachedBundleCount() != reached)
                throw std::runtime_error("the request did not open the " + std::to_string(reached) +
                                         " bundles it reaches");
            // Several warm requests per sample, for a steadier figure.
            const int n = 10;
            double s = Seconds([&] {
                for (int k = 0; k < n; ++k) AssetbundleLoader::LoadAssetBundleDependcy(top);
            });
            warm.samples.push_back(s / n * 1e3);
        }
        AssetBundleFramework::BundlesContext::Process().ResetPackagedLoader();
        cold.Context("bundles reached", std::to_string(reached));
        cold.Context("edges", std::to_string(edges));
        warm.Context(
            "per edge",
            Fixed(Summarise(warm.samples).median * 1e6 / static_cast<double>(edges), 0) + " ns");
        h.report.Add(std::move(cold));
        coldDone = true;
        h.report.Add(std::move(warm));
    } catch (const std::exception& e) {
        AssetBundleFramework::BundlesContext::Process().ResetPackagedLoader();
        if (!coldDone) h.report.Fail(std::move(cold), e.what());
        h.report.Fail(std::move(warm), e.what());
    }
}

// Packs one large bundle, then times opening it from the package and from the folder, each against
// a raw read of the same stored bytes. The two rows succeed or fail together.
void OpenRows(Harness& h, const fs::path& root) {
    const uint64_t mib = h.options.quick ? 16 : 64;
    Row pkg, folder;
    pkg.id = "bundle.open.package";
    pkg.name = "bundle open";
    pkg.figure = "time open+load / raw read";
    pkg.unit = "x";
    pkg.target = Target::AtMost(1.3, "<= 1.3");
    pkg.shell = "AssetBundle::LoadFromFile of a " + std::to_string(mib) +
                " MiB bundle inside the zip package (jar:file://) + LoadAsset of its text asset";
    pkg.reference = "the stored package entry read whole (libzip, ReadBundleSourceBytes)";
    // Copies the unit, figure and target, so both rows are held to the same limit; only the texts
    // that differ are set again.
    folder = pkg;
    folder.id = "bundle.open.folder";
    folder.name = "bundle open, folder";
    folder.shell = "the same bundle opened from a plain folder + LoadAsset";
    folder.reference = "the file sized and read whole (std::ifstream)";
    try {
        const fs::path dir = root / "open";
        const std::string key = RandomKey();
        {
            // The inner block frees this buffer, 16 or 64 MiB, before packing and timing start.
            std::string content = RandomBytes(mib << 20, 7);
            packer::SourceFolder(dir / "src", "Android", "1.0.0")
                .AddText("appres/hybrid/Big.dll.bytes", content)
                .Write();
        }
        packer::PackOptions options;
        options.sourceDir = dir / "src";
        options.outDir = dir / "out";
        options.key = key;
        auto release = packer::Pack(options);
        // Must be the key the bundle was packed with, and has to be set before the first open
        // below.
        AssetBundle::SetDecryptKey(key);
        // The file was added as Big.dll.bytes but its packed path is lower case, while the asset
        // inside is still asked for as "Big.dll".
        const std::string file = (release.contentDir / "appres/hybrid/big.dll.bytes").string();
        const std::string jar = "jar:file://" + release.package->string() +
                                "!/assets/Android/appres/hybrid/big.dll.bytes";
        const size_t expected = mib << 20;
        auto openAndTake = [&](const std::string& path) {
            auto bundle = AssetBundle::LoadFromFile(path);
            auto text = bundle ? bundle->LoadAsset<TextAsset>("Big.dll") : nullptr;
            // The size check keeps an incomplete load from being timed as a fast one; the
            // exception ends the measurement and fails both rows.
            if (!text || text->bytes().size() != expected)
                throw std::runtime_error("the bundle did not open: " + path);
        };
        auto compare = [&](Row& row, const std::function<void()>& raw,
                           const std::function<void()>& open) {
            // One untimed run of each side first, so that the first sample does not carry one-time
            // costs such as filling the page cache.
            raw();
            open();
            std::vector<double> r, o;
            for (int i = 0; i < h.Repeats(); ++i) {
                r.push_back(Seconds(raw));
                o.push_back(Seconds(open));
                // The sample is the ratio of two neighbouring runs, so slow drift of the machine
                // touches both sides alike. An open of 60 ms over a raw read of 50 ms gives 1.2,
                // within the target of 1.3.
                row.samples.push_back(o.back() / r.back());
            }
            row.Context("open", Ms(Summarise(o).median));
            row.Context("raw", Ms(Summarise(r).median));
            row.Context("raw rate", MiBps(static_cast<double>(expected), Summarise(r).median));
            row.Note(std::to_string(std::thread::hardware_concurrency()) +
                     " CPUs: the bundle's chunks are opened in parallel");
        };
        compare(
            pkg, [&] { (void)plat::engine::ReadBundleSourceBytes(jar); },
            [&] { openAndTake(jar); });
        compare(
            folder, [&] { (void)RawRead(file); }, [&] { openAndTake(file); });
        // Added only after both comparisons are through, so a failure in the second one still
        // finds both rows whole for the catch.
        h.report.Add(std::move(pkg));
        h.report.Add(std::move(folder));
    } catch (const std::exception& e) {
        h.report.Fail(std::move(pkg), e.what());
        h.report.Fail(std::move(folder), e.what());
    }
}

}  // namespace

// Both groups work under one temporary directory, declared first so that it outlasts them. Their
// subfolders differ (open, and names starting with walk_), so they do not overwrite each other.
void RunBundleRows(Harness& h) {
    TempDir root(h, "bundle");
    if (h.Wants("bundle.open")) OpenRows(h, root.path());
    if (h.Wants("bundle.walk")) DependencyWalkRows(h, root.path());
}

}  // namespace bench
