// Whole-file MD5 (MD5Helper::FileMD5, what the version check re-digests with)
// against `openssl dgst -md5` over the same file in the same run.
#include <stdexcept>

#include "Harness.h"
#include "versioning/MD5Helper.h"

namespace bench {

void RunMd5Rows(Harness& h) {
    if (!h.Wants("md5.file")) return;
    Row row;
    row.id = "md5.file";
    row.name = "md5, file digest";
    row.figure = "throughput shell / openssl";
    row.unit = "x";
    row.target = Target::AtLeast(0.95, ">= 0.95");
    const uint64_t mib = h.options.quick ? 32 : 256;
    row.shell = "MD5Helper::FileMD5 over one " + std::to_string(mib) + " MiB file";
    row.reference = "`openssl dgst -md5` over the same file (process start included)";
    try {
        if (!HaveCommand("openssl")) throw std::runtime_error("the openssl command is missing");
        TempDir dir(h, "md5");
        const fs::path file = dir / "data.bin";
        WriteRandomFile(file, mib << 20, 1);
        std::string theirs;
        const std::vector<std::string> command = {"openssl", "dgst", "-md5", file.string()};
        // One untimed pass each, so both read from the page cache.
        const std::string ours = OrvModel::MD5Helper::FileMD5(file.string());
        RunProcess(command, &theirs);
        if (theirs.find(ours) == std::string::npos)
            throw std::runtime_error("digests differ: shell " + ours + ", openssl " + theirs);
        std::vector<double> shellSec, refSec;
        for (int i = 0; i < h.Repeats(); ++i) {  // interleaved, so drift hits both alike
            std::string d;
            shellSec.push_back(Seconds([&] { d = OrvModel::MD5Helper::FileMD5(file.string()); }));
            refSec.push_back(Seconds([&] { RunProcess(command); }));
            if (d != ours) throw std::runtime_error("the digest changed between runs");
            row.samples.push_back(refSec.back() / shellSec.back());
        }
        const double bytes = static_cast<double>(mib << 20);
        row.Context("shell", MiBps(bytes, Summarise(shellSec).median));
        row.Context("openssl", MiBps(bytes, Summarise(refSec).median));
        h.report.Add(std::move(row));
    } catch (const std::exception& e) {
        h.report.Fail(std::move(row), e.what());
    }
}

}  // namespace bench
