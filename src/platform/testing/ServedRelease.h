// A release folder of one suite's own, served by the reference server for the whole
// suite, and an empty output folder per test: the set-up of the suites that fetch real
// files. The folder is named after the suite and the process, so suites running at once
// keep apart; it goes with the object.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/testing/ServerProcess.h"

namespace plat::http {

class ServedRelease {
public:
    // Makes <temp>/<name>-<pid>/rel, lets `fill` write the release's files into it, then
    // serves it.
    ServedRelease(const std::string& name,
                  const std::function<void(const std::filesystem::path& rel)>& fill);
    ~ServedRelease();
    ServedRelease(const ServedRelease&) = delete;
    ServedRelease& operator=(const ServedRelease&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path rel() const { return root_ / "rel"; }
    ServerProcess& server() { return *server_; }
    // A new, empty folder under root() for one test's output.
    std::filesystem::path NewOutput();

private:
    std::filesystem::path root_;
    std::unique_ptr<ServerProcess> server_;
    int outputs_ = 0;
};

}  // namespace plat::http
