// file:// and jar:file://<package>!/<entry> URLs through the same request object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/engine/Engine.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/FakeTransport.h"

using namespace plat::http;
using plat::engine::Engine;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

class LocalUrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("http-local-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "plain.txt", std::ios::binary) << "plain\r\nfile";
        package_ = (dir_ / "app.apk").string();
        int err = 0;
        zip_t* z = zip_open(package_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(z, nullptr);
        static const char kList[] = "version,1.0.2\nAndroid,abc\n";
        zip_source_t* src = zip_source_buffer(z, kList, sizeof kList - 1, 0);
        ASSERT_GE(zip_file_add(z, "assets/VersionFile/Version.txt", src, ZIP_FL_OVERWRITE), 0);
        ASSERT_EQ(zip_close(z), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::shared_ptr<WebRequest> Fetch(const std::string& url) {
        auto r = WebRequest::Get(url);
        r->SendWebRequest();
        EXPECT_FALSE(r->isDone());  // never inside the sending frame
        engine_.Tick(0.1);
        EXPECT_TRUE(r->isDone());
        return r;
    }

    Engine engine_;
    // Local URLs never reach the transport: an unscripted fake would fail them.
    FakeTransport::Installed fake_ = FakeTransport::Install();
    fs::path dir_;
    std::string package_;
};

TEST_F(LocalUrlTest, FileUrlReadsTheFileInTheNextFrame) {
    auto r = Fetch("file://" + (dir_ / "plain.txt").string());
    EXPECT_EQ(r->result(), Result::Success);
    EXPECT_EQ(r->text(), "plain\r\nfile");
    EXPECT_EQ(fake_->sent().size(), 0u);
}

TEST_F(LocalUrlTest, MissingFileIsAConnectionErrorNamingIt) {
    auto r = Fetch("file://" + (dir_ / "none.txt").string());
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_THAT(r->error(), HasSubstr("none.txt"));
}

TEST_F(LocalUrlTest, PackageEntryIsRead) {
    auto r = Fetch("jar:file://" + package_ + "!/assets/VersionFile/Version.txt");
    EXPECT_EQ(r->result(), Result::Success) << r->error();
    EXPECT_EQ(r->text(), "version,1.0.2\nAndroid,abc\n");
}

TEST_F(LocalUrlTest, MissingEntryOrPackageIsAConnectionErrorNamingIt) {
    struct Case {
        std::string url, mention;
    };
    std::vector<Case> cases = {
        {"jar:file://" + package_ + "!/assets/none.txt", "assets/none.txt"},
        {"jar:file://" + (dir_ / "none.apk").string() + "!/assets/x", "none.apk"},
        {"jar:file://" + package_ + "/assets/x", "Malformed"},
        {"jar:file://" + package_ + "!/", "Malformed"},
    };
    for (const auto& c : cases) {
        auto r = Fetch(c.url);
        EXPECT_EQ(r->result(), Result::ConnectionError) << c.url;
        EXPECT_THAT(r->error(), HasSubstr(c.mention)) << c.url;
        EXPECT_TRUE(r->bytes().empty());
    }
}

TEST_F(LocalUrlTest, FolderIsNotAFile) {
    auto r = Fetch("file://" + dir_.string());
    EXPECT_EQ(r->result(), Result::ConnectionError);
}

}  // namespace
