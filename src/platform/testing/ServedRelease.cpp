#include "platform/testing/ServedRelease.h"

#include <unistd.h>

namespace plat::http {

namespace fs = std::filesystem;

ServedRelease::ServedRelease(const std::string& name,
                             const std::function<void(const fs::path& rel)>& fill)
    : root_(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(rel());
    fill(rel());
    server_ =
        std::make_unique<ServerProcess>(std::vector<std::string>{"--release", rel().string()});
}

ServedRelease::~ServedRelease() {
    server_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

fs::path ServedRelease::NewOutput() {
    fs::path out = root_ / ("out-" + std::to_string(outputs_++));
    fs::create_directories(out);
    return out;
}

}  // namespace plat::http
