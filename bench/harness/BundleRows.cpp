// Opening a large content bundle and taking its asset, from the zip package
// (the row of the table) and from a plain folder, against reading the same
// bytes from the same file in the same run.
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "Harness.h"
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
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path);
    Bytes out(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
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

}  // namespace

void RunBundleRows(Harness& h) {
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
    folder = pkg;
    folder.id = "bundle.open.folder";
    folder.name = "bundle open, folder";
    folder.shell = "the same bundle opened from a plain folder + LoadAsset";
    folder.reference = "the file sized and read whole (std::ifstream)";
    try {
        TempDir dir(h, "bundle");
        const std::string key = RandomKey();
        {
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
        AssetBundle::SetDecryptKey(key);
        const std::string file = (release.contentDir / "appres/hybrid/big.dll.bytes").string();
        const std::string jar = "jar:file://" + release.package->string() +
                                "!/assets/Android/appres/hybrid/big.dll.bytes";
        const size_t expected = mib << 20;
        auto openAndTake = [&](const std::string& path) {
            auto bundle = AssetBundle::LoadFromFile(path);
            auto text = bundle ? bundle->LoadAsset<TextAsset>("Big.dll") : nullptr;
            if (!text || text->bytes().size() != expected)
                throw std::runtime_error("the bundle did not open: " + path);
        };
        auto compare = [&](Row& row, const std::function<void()>& raw,
                           const std::function<void()>& open) {
            raw();
            open();
            std::vector<double> r, o;
            for (int i = 0; i < h.Repeats(); ++i) {
                r.push_back(Seconds(raw));
                o.push_back(Seconds(open));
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
        h.report.Add(std::move(pkg));
        h.report.Add(std::move(folder));
    } catch (const std::exception& e) {
        h.report.Fail(std::move(pkg), e.what());
        h.report.Fail(std::move(folder), e.what());
    }
}

}  // namespace bench
