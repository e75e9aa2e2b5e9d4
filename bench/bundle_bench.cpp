// Opening a large content bundle and taking its asset, from a plain folder and
// from the zip package, against reading the same bytes raw (the file, sized
// and read whole; the stored package entry, read whole through libzip). Prints the median of the
// runs of each, the spread, and the ratios (open / raw) against the target 1.3.
//
// Then a dependency walk of the packaged loader over a manifest of 10,000
// bundles, cold and warm.
//
//   bundle_bench [size in MiB, default 64] [bundles in the walk, default 10000]
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bundles/AssetbundleLoader.h"
#include "launch/GameDefine.h"
#include "packer/Packer.h"
#include "packer/SourceFolder.h"
#include "platform/engine/AssetBundle.h"
#include "platform/engine/BundleSource.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"

namespace fs = std::filesystem;
using namespace plat::engine;

namespace {

constexpr int kRuns = 9;
constexpr double kTarget = 1.3;

struct Stats {
    double median;
    double spread;  // (max - min) / median
};

Stats Summarise(std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    double median = seconds[seconds.size() / 2];
    return {median, (seconds.back() - seconds.front()) / median};
}

double Time(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The plain way to take a whole file into memory: size it, read it once.
Bytes RawRead(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    Bytes out(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!in) std::exit(1);
    return out;
}

std::string RandomKey() {
    static const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::string key;
    for (int i = 0; i < 16; ++i) key += alphabet[rd() % 62];
    return key;
}

// Runs the two measurements alternately so drift hits both alike.
std::pair<Stats, Stats> Compare(const std::function<void()>& raw,
                                const std::function<void()>& open) {
    raw();
    open();
    std::vector<double> r, o;
    for (int i = 0; i < kRuns; ++i) {
        r.push_back(Time(raw));
        o.push_back(Time(open));
    }
    return {Summarise(r), Summarise(o)};
}

bool Report(const char* where, double mib, const Stats& raw, const Stats& open) {
    double ratio = open.median / raw.median;
    std::printf("%-8s raw  %8.2f ms (%6.0f MiB/s, spread %4.1f%%)\n", where, raw.median * 1e3,
                mib / raw.median, raw.spread * 100);
    std::printf("%-8s open %8.2f ms (%6.0f MiB/s, spread %4.1f%%)\n", where, open.median * 1e3,
                mib / open.median, open.spread * 100);
    std::printf("%-8s ratio open/raw %.3f (target <= %.1f) %s\n", where, ratio, kTarget,
                ratio <= kTarget ? "ok" : "OVER");
    return ratio <= kTarget;
}

// A packaged release of `count` small bundles where bundle i depends on three
// of the 200 before it (much sharing, as real content has), then the packaged
// loader's request for the last one: cold (manifest and every bundle opened
// from the zip package) and warm (all cached: the walk alone).
bool DependencyWalk(const fs::path& dir, int count) {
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
            if (std::find(deps[i].begin(), deps[i].end(), d) == deps[i].end()) deps[i].push_back(d);
        }
        for (int d : deps[i]) names.push_back(name(d));
        src.AddText(name(i), "bundle " + std::to_string(i), names);
    }
    packer::PackOptions options;
    options.sourceDir = dir / "walk_src";
    options.outDir = dir / "walk_out";
    options.key = Game::GameDefine::key();
    src.Write();
    auto release = packer::Pack(options);

    // What a request for the last bundle reaches, and how many ways lead there.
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
    std::vector<long double> ways(static_cast<size_t>(count),
                                  0);  // edges a walk of every way visits
    for (int i = 0; i < count; ++i)
        for (int d : deps[i]) ways[i] += 1 + ways[d];

    EngineConfig config;
    config.persistentDataPath = (dir / "persist").string();
    config.streamingAssetsPath = "jar:file://" + release.package->string() + "!/assets";
    config.dataPath = release.package->string();
    fs::create_directories(config.persistentDataPath);
    Engine engine(std::move(config));
    const std::string top = name(count - 1);
    std::shared_ptr<AssetBundle> bundle;
    double cold = Time(
        [&] { bundle = AssetBundleFramework::AssetbundleLoader::LoadAssetBundleDependcy(top); });
    if (!bundle || AssetBundleFramework::AssetbundleLoader::CachedBundleCount() != reached) {
        std::fprintf(stderr, "walk: the request did not open the %zu bundles it reaches\n",
                     reached);
        return false;
    }
    std::vector<double> warm;
    for (int i = 0; i < kRuns; ++i)
        warm.push_back(
            Time([&] { AssetBundleFramework::AssetbundleLoader::LoadAssetBundleDependcy(top); }));
    Stats w = Summarise(warm);
    std::printf("walk     %d bundles in the manifest; the request reaches %zu over %zu edges\n",
                count, reached, edges);
    std::printf("walk     cold %8.2f ms (manifest + %zu bundles opened from the package)\n",
                cold * 1e3, reached);
    std::printf("walk     warm %8.3f ms per request (%.0f ns per edge, spread %4.1f%%)\n",
                w.median * 1e3, w.median * 1e9 / static_cast<double>(edges), w.spread * 100);
    std::printf("walk     walking every way to a bundle anew would visit %.3Le edges\n",
                ways[count - 1]);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    const int walkBundles = argc > 2 ? std::atoi(argv[2]) : 10000;
    const fs::path dir = fs::temp_directory_path() / ("bundle_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string key = RandomKey();

    std::string content(mib << 20, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= content.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(content.data() + i, &v, 8);
    }
    packer::SourceFolder(dir / "src", "Android", "1.0.0")
        .AddText("appres/hybrid/Big.dll.bytes", content)
        .Write();
    content.clear();
    content.shrink_to_fit();
    packer::PackOptions options;
    options.sourceDir = dir / "src";
    options.outDir = dir / "out";
    options.key = key;
    auto release = packer::Pack(options);
    AssetBundle::SetDecryptKey(key);

    const std::string file = (release.contentDir / "appres/hybrid/big.dll.bytes").string();
    const std::string jar =
        "jar:file://" + release.package->string() + "!/assets/Android/appres/hybrid/big.dll.bytes";
    const size_t expected = mib << 20;
    bool fine = true;

    auto openAndTake = [&](const std::string& path) {
        auto bundle = AssetBundle::LoadFromFile(path);
        auto text = bundle ? bundle->LoadAsset<TextAsset>("Big.dll") : nullptr;
        if (!text || text->bytes().size() != expected) {
            std::fprintf(stderr, "open failed: %s\n", path.c_str());
            std::exit(1);
        }
    };
    std::printf("bundle of %llu MiB, %u worker threads available\n",
                static_cast<unsigned long long>(mib), std::thread::hardware_concurrency());
    {
        auto [raw, open] = Compare([&] { (void)RawRead(file); }, [&] { openAndTake(file); });
        fine &= Report("folder", static_cast<double>(mib), raw, open);
    }
    {
        auto [raw, open] =
            Compare([&] { (void)ReadBundleSourceBytes(jar); }, [&] { openAndTake(jar); });
        fine &= Report("package", static_cast<double>(mib), raw, open);
    }
    fine &= DependencyWalk(dir, walkBundles);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return fine ? 0 : 1;
}
