// The update download over a phone's link: two network namespaces of the bench's own
// joined by a delaying, bandwidth-limited (and, in one profile, lossy) link made with
// vde2 (bench/phone-link). The server's namespace holds what a phone meets: nginx on
// https (TLS, ALPN h2, a throw-away CA the clients are given) serving the release files
// and passing the version query to the reference server. In the client's namespace, one
// after another with a sync before each: the shell's update path (a child process of
// this harness running the version manager at 70 fps, as the player does), curl with
// as many parallel transfers and aria2c with as many downloads at once. Each is set
// against the link's own time (payload bytes / bandwidth + one round trip) and the
// shell against each tool, all from the same runs. Without root, ip, vde2 or nginx the
// group says so in one line and adds no rows.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "Harness.h"
#include "Net.h"
#include "World.h"
#include "platform/http/CurlTransport.h"
#include "platform/http/HttpSettings.h"
#include "platform/testing/NginxFront.h"
#include "versioning/DownloadWindow.h"
#include "versioning/VersionMgr.h"

namespace bench {
namespace {

struct Profile {
    const char* id;
    const char* name;
    int roundTripMs;
    double bytesPerSecond;
    double lossPercent;
    int repeats;        // runs of each tool (each run carries the whole data set)
    uint64_t largeMiB;  // size of each of the 4 large files
};

// 50 Mbit/s and 8 Mbit/s. The slow profile carries smaller large files: 4 x 32 MiB
// would take over two minutes per tool and run there.
const Profile kProfiles[] = {
    {"fast", "60 ms, 50 Mbit/s", 60, 50e6 / 8, 0, 3, 32},
    {"slow", "150 ms, 8 Mbit/s, 1 % loss", 150, 8e6 / 8, 1, 2, 8},
};

struct DataSet {
    const char* id;
    int count;
    uint64_t size;
};

// The server end of the link (bench/phone-link gives the client 10.77.0.1).
const char* kServerAddress = "10.77.0.2";

std::string Mbits(double bytes, double seconds) {
    return Fixed(bytes * 8 / seconds / 1e6, 1) + " Mbit/s";
}

double LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// The link for one profile, removed when it goes out of scope.
class PhoneLink {
public:
    PhoneLink(const fs::path& script, const Profile& p)
        : script_(script), name_("shb" + std::to_string(::getpid())) {
        RunProcess(
            {script_.string(), "up", name_, std::to_string(p.roundTripMs / 2),
             std::to_string(static_cast<long long>(p.bytesPerSecond)), Fixed(p.lossPercent, 0)},
            nullptr, true);
    }
    ~PhoneLink() {
        try {
            RunProcess({script_.string(), "down", name_});
        } catch (...) {
        }
    }
    std::vector<std::string> InClient(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", name_ + "-c"});
        return argv;
    }
    std::string serverNamespace() const { return name_ + "-s"; }
    // The median round trip of a few pings over the idle link, in seconds.
    double RoundTrip() const {
        std::string out;
        RunProcess(InClient({"ping", "-q", "-c", "5", "-i", "0.2", kServerAddress}), &out);
        // "rtt min/avg/max/mdev = 60.373/60.592/61.006/0.227 ms"
        auto eq = out.find(" = ");
        if (eq == std::string::npos) throw std::runtime_error("ping printed: " + out);
        auto slash = out.find('/', eq);
        return std::stod(out.substr(slash + 1)) / 1000;
    }

private:
    fs::path script_;
    std::string name_;
};

// nginx's address in the server's namespace as the clients name it (the certificate is
// made for it).
const std::string kFrontBase = std::string("https://") + kServerAddress + ":443";

// The reference server inside the server's namespace (a wrapper enters it), answering
// the version query with the front's download base.
std::unique_ptr<plat::http::ServerProcess> ServeInNamespace(const fs::path& release,
                                                              const fs::path& wrapper,
                                                              const std::string& ns,
                                                              const fs::path& binary) {
    WriteFile(wrapper, "#!/bin/sh\nexec ip netns exec " + ns + " " + binary.string() + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    plat::http::ServerProcess::Options o;
    o.binary = wrapper.string();
    o.admin = false;  // its admin port would be on the namespace's own loopback
    o.args = {"--release",      release.string(), "--quiet", "--no-ngister-check",
              "--host",         kServerAddress,   "--content-base", kFrontBase + "/res"};
    return std::make_unique<plat::http::ServerProcess>(std::move(o));
}

void ClearDir(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
}

void CheckAll(const fs::path& dir, const std::vector<std::string>& names, uint64_t size,
              const char* who) {
    for (const auto& n : names)
        if (!fs::exists(dir / n) || fs::file_size(dir / n) != size)
            throw std::runtime_error(std::string(who) + " did not store " + n);
}

void ProfileRows(Harness& h, const fs::path& root, const PhoneLink& link, const Profile& p,
                 const DataSet& d, int k, const fs::path& serverBinary,
                 const plat::http::ServerProcess::TestCertificates& pki) {
    const std::string sizeText = d.size >= (1u << 20) ? std::to_string(d.size >> 20) + " MiB"
                                                      : std::to_string(d.size >> 10) + " KiB";
    const std::string what = std::to_string(d.count) + " x " + sizeText;
    const std::string base = std::string("link.") + p.id + "." + d.id;
    Row vsLink, vsCurl, vsAria;
    vsLink.id = base;
    vsLink.name = std::string("link ") + p.id + ", " + what;
    vsLink.figure = "time shell / link's time";
    vsLink.unit = "x";
    vsLink.decimals = 2;
    vsLink.target =
        std::string(d.id) == "small" ? Target::AtMost(1.5, "<= 1.50") : Target::Report();
    vsLink.shell = "the update download (VersionMgr::DownLoadFiles, " + std::to_string(k) +
                   " files in flight, 70 fps, a child process in the client's namespace) of " +
                   what + " over " + p.name + ", from nginx on https (HTTP/2)";
    vsLink.reference = "the link's own time: payload bytes / bandwidth + one round trip";
    vsCurl = vsLink;
    vsCurl.id = base + ".curl";
    vsCurl.name = vsLink.name + ", vs curl";
    vsCurl.figure = "throughput shell / curl";
    vsCurl.decimals = 3;
    vsCurl.target = Target::Report();
    vsCurl.reference = "curl --parallel --parallel-max " + std::to_string(k) +
                       " (a config file of url/output pairs; HTTP/2, multiplexed), the same link";
    vsAria = vsCurl;
    vsAria.id = base + ".aria2";
    vsAria.name = vsLink.name + ", vs aria2c";
    vsAria.figure = "throughput shell / aria2c";
    vsAria.reference = "aria2c -j " + std::to_string(k) +
                       " (an input file; HTTP/1.1, it has no HTTP/2), the same link";
    bool added = false;
    try {
        const fs::path dir = root / (std::string(p.id) + "-" + d.id);
        const fs::path release = dir / "release";
        auto entries = WriteRelease(release, "1.0.1", d.count, d.size, "f/", 900 + d.size % 97);
        const std::string package = WritePackage(dir / "app.apk", ListText("1.0.0", {}));
        auto server =
            ServeInNamespace(release, dir / "serve", link.serverNamespace(), serverBinary);
        plat::http::NginxFront::Options fo;
        fo.address = kServerAddress;
        fo.port = 443;
        fo.certificate = pki.serverCert;
        fo.key = pki.serverKey;
        fo.content = release.string();
        fo.upstream = server->baseUrl();
        fo.launcher = {"ip", "netns", "exec", link.serverNamespace()};
        plat::http::NginxFront front(std::move(fo));
        std::vector<std::string> names;
        std::string curlConfig, ariaInput;
        const fs::path curlDir = dir / "curl", ariaDir = dir / "aria2", data = dir / "data";
        for (size_t i = 0; i < entries.size(); ++i) {
            const std::string url = kFrontBase + "/res/" + entries[i].first;
            const std::string name = "g" + std::to_string(i);
            names.push_back(name);
            curlConfig += "url = \"" + url + "\"\noutput = \"" + (curlDir / name).string() + "\"\n";
            ariaInput += url + "\n  out=" + name + "\n";
        }
        WriteFile(dir / "curl.cfg", curlConfig);
        WriteFile(dir / "aria2.txt", ariaInput);
        const double bytes = static_cast<double>(d.count) * static_cast<double>(d.size);
        const double roundTrip = link.RoundTrip();
        const double linkTime = bytes / p.bytesPerSecond + p.roundTripMs / 1000.0;

        std::vector<double> shellSec, curlSec, ariaSec, checkSec, longest, loads;
        std::vector<double> checkConnects, downloadConnects, frontConnections, afterLastAnswer;
        std::set<std::string> protocols;
        size_t requests = 0;
        const int repeats = h.options.quick ? 1 : std::min(h.options.repeats, p.repeats);
        for (int i = 0; i < repeats; ++i) {
            loads.push_back(LoadAverage());
            ClearDir(curlDir);
            ::sync();  // nothing of an earlier run is written back during this one
            curlSec.push_back(Seconds([&] {
                RunProcess(link.InClient({"curl", "--silent", "--no-progress-meter", "--show-error",
                                          "--fail", "--cacert", pki.caPem, "--parallel",
                                          "--parallel-max",
                                          std::to_string(k), "-K", (dir / "curl.cfg").string()}),
                           nullptr, true);
            }));
            CheckAll(curlDir, names, d.size, "curl");

            ClearDir(ariaDir);
            ::sync();
            ariaSec.push_back(Seconds([&] {
                RunProcess(link.InClient({"aria2c", "--quiet", "-j", std::to_string(k),
                                          "--max-connection-per-server=1", "--split=1",
                                          "--file-allocation=none", "--allow-overwrite=true",
                                          "--auto-file-renaming=false", "--disable-ipv6",
                                          "--ca-certificate=" + pki.caPem, "-d",
                                          ariaDir.string(), "-i", (dir / "aria2.txt").string()}),
                           nullptr, true);
            }));
            CheckAll(ariaDir, names, d.size, "aria2c");

            ClearDir(data);
            ::sync();
            std::string out;
            const uint64_t logFrom = front.LogSize();
            RunProcess(link.InClient({h.self.string(), "--child", "update-link", data.string(),
                                      package, kFrontBase, std::to_string(entries.size()),
                                      std::to_string(k), pki.caPem}),
                       &out, true);
            std::istringstream in(out);
            double check = 0, download = 0, frame = 0, checkOpened = 0, downloadOpened = 0,
                   ended = 0;
            if (!(in >> check >> download >> frame >> checkOpened >> downloadOpened >> ended))
                throw std::runtime_error("the update child printed: " + out);
            checkConnects.push_back(checkOpened);
            downloadConnects.push_back(downloadOpened);
            const plat::http::NginxFront::Seen seen = front.Since(logFrom);
            frontConnections.push_back(static_cast<double>(seen.connections.size()));
            protocols.insert(seen.protocols.begin(), seen.protocols.end());
            requests = seen.requests;
            afterLastAnswer.push_back(ended - seen.lastAnswer);
            for (const auto& [path, md5] : entries)
                if (!fs::exists(data / path) || fs::file_size(data / path) != d.size)
                    throw std::runtime_error("the update did not store " + path);
            shellSec.push_back(download);
            checkSec.push_back(check);
            longest.push_back(frame);
            vsLink.samples.push_back(download / linkTime);
            vsCurl.samples.push_back(curlSec.back() / download);
            vsAria.samples.push_back(ariaSec.back() / download);
        }
        const double shell = Summarise(shellSec).median, curl = Summarise(curlSec).median,
                     aria = Summarise(ariaSec).median;
        vsLink.Context("shell", Ms(shell) + " (" + Mbits(bytes, shell) + ")");
        vsLink.Context("link's time",
                       Ms(linkTime) + " (" + Mbits(bytes, linkTime - p.roundTripMs / 1000.0) + ")");
        vsLink.Context("round trip measured on the idle link", Ms(roundTrip));
        vsLink.Context("the check before the download (not in the figure)",
                       Ms(Summarise(checkSec).median));
        vsLink.Context("longest frame", Fixed(Summarise(longest).median, 2) + " ms");
        vsLink.Context("from nginx's last answer to the download's end (bytes still on the "
                       "link, the last files' commit, the list, the flush)",
                       Ms(Summarise(afterLastAnswer).median));
        std::string protocolText;
        for (const auto& proto : protocols) protocolText += (protocolText.empty() ? "" : ", ") + proto;
        vsLink.Context("connections of one launch (nginx's log)",
                       Fixed(Summarise(frontConnections).median, 0) + " for " +
                           std::to_string(requests) + " requests (" + protocolText +
                           "); opened by the check " + Fixed(Summarise(checkConnects).median, 0) +
                           ", by the download " + Fixed(Summarise(downloadConnects).median, 0));
        vsLink.Context("load (1 min) at the runs' start", Fixed(Summarise(loads).median, 2));
        vsCurl.Context("curl", Ms(curl) + " (" + Mbits(bytes, curl) + "), " +
                                   Fixed(curl / linkTime, 2) + " x the link's time");
        vsAria.Context("aria2c", Ms(aria) + " (" + Mbits(bytes, aria) + "), " +
                                     Fixed(aria / linkTime, 2) + " x the link's time");
        for (Row* r : {&vsLink, &vsCurl, &vsAria})
            if (!h.options.quick && repeats < h.options.repeats)
                r->Note(std::to_string(repeats) + " runs of each tool (the link is slow)");
        h.report.Add(std::move(vsLink));
        h.report.Add(std::move(vsCurl));
        h.report.Add(std::move(vsAria));
        added = true;
    } catch (const std::exception& e) {
        if (!added) {
            h.report.Fail(std::move(vsLink), e.what());
            h.report.Fail(std::move(vsCurl), e.what());
            h.report.Fail(std::move(vsAria), e.what());
        }
    }
}

}  // namespace

void RunLinkRows(Harness& h) {
    const fs::path script = fs::path(SHELL_SOURCE_DIR) / "bench" / "phone-link";
    const fs::path serverBinary =
        h.self.parent_path().parent_path() / "tools" / "server" / "reference_server";
    for (const char* tool : {"curl", "aria2c", "ping", "nginx", "openssl"}) {
        if (!HaveCommand(tool)) {
            std::fprintf(stderr,
                         "shell_bench: link rows skipped: %s is missing "
                         "(scripts/bootstrap bench)\n",
                         tool);
            return;
        }
    }
    const int k = Game::DownloadWindow::DefaultSettings().concurrency;
    const DataSet small{"small", h.options.quick ? 200 : 2000, 16 << 10};
    TempDir root(h, "link");
    const auto pki = plat::http::ServerProcess::MakeTestCertificates(
        (root.path() / "pki").string(), std::string("IP:") + kServerAddress);
    for (const auto& p : kProfiles) {
        const std::string id = std::string("link.") + p.id;
        if (!h.Wants(id)) continue;
        std::unique_ptr<PhoneLink> link;
        try {
            link = std::make_unique<PhoneLink>(script, p);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "shell_bench: link rows skipped: the link cannot be set up (%s)\n",
                         e.what());
            return;
        }
        const DataSet large{"large", 4, (h.options.quick ? 2ull : p.largeMiB) << 20};
        for (const DataSet* d : {&small, &large})
            if (h.Wants(id + "." + d->id))
                ProfileRows(h, root.path(), *link, p, *d, k, serverBinary, pki);
    }
}

int UpdateLinkChild(const std::vector<std::string>& args) {
    if (args.size() != 6) return 2;
    try {
        plat::http::HttpSettings settings;
        settings.caBundlePath = args[5];
        plat::http::HttpSettings::Set(settings);
        World w(args[0], args[1], args[2]);
        auto* curl = dynamic_cast<plat::http::CurlTransport*>(plat::http::CurrentTransport().get());
        if (!curl) throw std::runtime_error("the transport is not libcurl's");
        Game::VersionMgr& m = w.NewManager();
        double check = Seconds([&] {
            if (!w.Check()) throw std::runtime_error("the check found nothing to fetch");
        });
        const uint64_t checkConnects = curl->connectionsOpened();
        if (m.listNeedUpdate().size() != std::stoul(args[3]))
            throw std::runtime_error("the check found " +
                                     std::to_string(m.listNeedUpdate().size()) + " files to fetch");
        m.SetConcurrency(std::stoi(args[4]));
        FrameStats stats;
        double download = Seconds([&] { w.Download(70, &stats); });
        // The wall clock at the end, to set against the time of the server's last answer.
        const double ended =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::printf("%.6f %.6f %.3f %llu %llu %.3f\n", check, download, stats.longestFrame * 1000,
                    static_cast<unsigned long long>(checkConnects),
                    static_cast<unsigned long long>(curl->connectionsOpened() - checkConnects),
                    ended);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "update-link: %s\n", e.what());
        return 1;
    }
}

}  // namespace bench
