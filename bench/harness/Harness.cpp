#include "Harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/crypto/Digests.h"
#include "platform/engine/Crypto.h"

extern char** environ;

namespace bench {

bool Harness::Wants(const std::string& id) const {
    if (options.rows.empty()) return true;
    // The added dot keeps matches to whole id parts: with "check" selected, "check.a" matches and
    // "checks" does not. With "check.a" selected, "check" matches too, so that its group still
    // runs.
    for (const auto& r : options.rows)
        // The row itself, a row below a selected prefix, or a prefix of a selected row.
        if (id == r || id.rfind(r + ".", 0) == 0 || r.rfind(id + ".", 0) == 0) return true;
    return false;
}

TempDir::TempDir(const Harness& h, const std::string& tag) {
    fs::path root = h.options.tmpRoot.empty() ? fs::temp_directory_path() : h.options.tmpRoot;
    std::random_device rd;
    // Process id and random number keep runs that share a root out of each other's folders.
    path_ = root / ("shell-bench-" + tag + "-" + std::to_string(::getpid()) + "-" +
                    std::to_string(rd() % 100000));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(path_, ec);
}

std::string RandomBytes(uint64_t size, uint64_t seed) {
    std::string out(size, '\0');
    // The + 1 gives seed 0 a non-zero state; xorshift would never leave zero.
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(out.data() + i, &state, 8);
    }
    // The last 0 to 7 bytes are cut from the current state, lowest byte first: for size 10, bytes
    // 8 and 9 use shifts 0 and 8.
    for (; i < out.size(); ++i) out[i] = static_cast<char>(state >> (8 * (i % 8)));
    return out;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the test brings out errors on buffered bytes, which the stream's destructor
    // would swallow.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void WriteRandomFile(const fs::path& path, uint64_t size, uint64_t seed) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const uint64_t block = 8 << 20;
    // Holds one block in memory at a time. A size of 20 MiB gives blocks of 8, 8 and 4 MiB with n
    // = 0, 1, 2; each n changes the seed, so the blocks differ.
    for (uint64_t done = 0, n = 0; done < size; ++n) {
        uint64_t len = std::min(block, size - done);
        std::string bytes = RandomBytes(len, seed * 7919 + n);
        out.write(bytes.data(), static_cast<std::streamsize>(len));
        done += len;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Md5Hex(const std::string& bytes) {
    return plat::crypto::Md5Hex(bytes);
}

double Seconds(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `argv` needs at least one element and must stay unchanged during the call, as `args` points into
// its strings.
void RunProcess(const std::vector<std::string>& argv, std::string* out, bool keepStderr) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    // Close-on-exec drops the child's pipe ends at exec; the dup2 copy on descriptor 1 stays open.
    if (out && ::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!keepStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, the read loop below would never see end of file.
    if (out) ::close(pipeFds[1]);
    if (rc != 0) {
        if (out) ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // Drained before waiting: a child blocked on a full pipe would never exit.
    if (out) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out->append(buf, static_cast<size_t>(n));
        }
        ::close(pipeFds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + ")");
}

bool HaveCommand(const std::string& name) {
    try {
        RunProcess({"sh", "-c", "command -v " + name});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string MiBps(double bytes, double seconds) {
    return Fixed(bytes / (1 << 20) / seconds, 0) + " MiB/s";
}

std::string MachineLoad() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string Ms(double seconds) {
    return Fixed(seconds * 1e3, 2) + " ms";
}

namespace {

uint64_t StatusField(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t keyLen = std::strlen(key);
    while (std::getline(in, line)) {
        // The colon test rejects longer field names that merely start with `key`.
        if (line.compare(0, keyLen, key) == 0 && line.size() > keyLen && line[keyLen] == ':')
            return std::stoull(line.substr(keyLen + 1)) * 1024;  // "kB"
    }
    return 0;
}

}  // namespace

uint64_t PeakRss() {
    return StatusField("VmHWM");
}
uint64_t CurrentRss() {
    return StatusField("VmRSS");
}

bool ResetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // The write reaches the kernel here, so a refusal shows in the stream state returned next.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace bench
