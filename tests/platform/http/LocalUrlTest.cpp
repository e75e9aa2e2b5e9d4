// file:// and jar:file://<package>!/<entry> URLs through the same request object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/engine/Engine.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/FakeTransport.h"
#include "platform/testing/ZipSurgery.h"

using namespace plat::http;
using plat::engine::Engine;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Builds a small folder with one plain file and one zip package for each test, so a test may
// damage its package freely.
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
        // zip_source_buffer keeps a pointer and does not copy, and the data is read in zip_close,
        // so the array has to live until then.
        static const char kList[] = "version,1.0.2\nAndroid,abc\n";
        // Subtracting 1 leaves out the terminating zero byte, and the final 0 tells libzip not to
        // free the buffer.
        zip_source_t* src = zip_source_buffer(z, kList, sizeof kList - 1, 0);
        ASSERT_GE(zip_file_add(z, "assets/VersionFile/Version.txt", src, ZIP_FL_OVERWRITE), 0);
        // The same list stored uncompressed: a damaged byte stays a plausible list.
        src = zip_source_buffer(z, kList, sizeof kList - 1, 0);
        zip_int64_t stored = zip_file_add(z, "assets/VersionFile/Stored.txt", src, 0);
        ASSERT_GE(stored, 0);
        ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(stored), ZIP_CM_STORE, 0),
                  0);
        // The archive is written to disk here; until this succeeds there is no package to read.
        ASSERT_EQ(zip_close(z), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A local request takes exactly one Tick: it must be unfinished right after sending and
    // finished after the next frame.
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
    // The carriage return has to survive, which shows that the file is read as raw bytes.
    EXPECT_EQ(r->text(), "plain\r\nfile");
    // The fake transport saw no request, so the file was read without the network path.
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
    // Each row pairs a URL with text its error must contain. A missing "!/" separator and an empty
    // entry name after it are both malformed, which is a different error from a package or entry
    // that does not exist.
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

// What the package's directory declares is a claim: a damaged or hostile
// package ends in one error naming the entry, never in an allocation of the
// declared size or in bytes that were not checked against the entry's CRC.
TEST_F(LocalUrlTest, AnEntryThatIsNotWhatItsDirectoryDeclaresIsRefused) {
    using plat::testing::ZipEntryLie;
    // A row either flips one data byte or falsifies directory values. A negative flipAt selects
    // the second, in which case lie holds the fields to overwrite.
    struct Case {
        std::string name, entry;
        ZipEntryLie lie;
        int flipAt = -1;  // a damaged data byte
        uint8_t mask = 0;
    };
    const std::string deflated = "assets/VersionFile/Version.txt";
    const std::string stored = "assets/VersionFile/Stored.txt";
    // The list is 26 bytes long, so declared sizes of 5 and 0 are too small and 40 is too large.
    // Byte 8 is the "1" after "version,", and XOR with '1' ^ '9' turns it into "9": a believable
    // version that the CRC alone exposes.
    const std::vector<Case> cases = {
        // "version,1.0.2" read as "version,9.0.2".
        {"stored byte damaged", stored, {}, 8, '1' ^ '9'},
        {"stored, CRC lies", stored, {.crc = 0x12345678u}},
        {"deflated, CRC lies", deflated, {.crc = 0x12345678u}},
        // (0xFFFFFFFF would mean "see the zip64 record", refused by libzip itself.)
        {"stored, declares 4 GiB", stored, {.size = 0xFFFFFF00u, .compSize = 0xFFFFFF00u}},
        {"deflated, declares 4 GiB", deflated, {.size = 0xFFFFFF00u}},
        {"stored, declares less", stored, {.size = 5, .compSize = 5}},
        {"deflated, declares less", deflated, {.size = 5}},
        {"deflated, declares more", deflated, {.size = 40}},
        {"deflated, declares nothing", deflated, {.size = 0}},
    };
    // Memory use is sampled before and after the cases, to show that a declared size is not
    // allocated on trust.
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    const std::string pristine = dir_ / "pristine.apk";
    fs::copy_file(package_, pristine);
    for (const auto& c : cases) {
        // Restores the package first, so each case carries one defect and not those of the earlier
        // rows too.
        fs::copy_file(pristine, package_, fs::copy_options::overwrite_existing);
        if (c.flipAt >= 0)
            plat::testing::FlipZipEntryByte(package_, c.entry, static_cast<uint64_t>(c.flipAt),
                                            c.mask);
        else
            plat::testing::PatchZipEntry(package_, c.entry, c.lie);
        auto r = Fetch("jar:file://" + package_ + "!/" + c.entry);
        EXPECT_EQ(r->result(), Result::ConnectionError) << c.name << ": " << r->text();
        EXPECT_THAT(r->error(), HasSubstr(c.entry)) << c.name;
        EXPECT_TRUE(r->bytes().empty()) << c.name;
    }
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is in KiB: the reads stayed far below the 4 GiB declared.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);
    // The undamaged package reads both copies.
    fs::copy_file(pristine, package_, fs::copy_options::overwrite_existing);
    // Shows that the refusals came from the damage and not from the entries or the way they are
    // stored.
    for (const auto& entry : {deflated, stored}) {
        auto r = Fetch("jar:file://" + package_ + "!/" + entry);
        EXPECT_EQ(r->result(), Result::Success) << r->error();
        EXPECT_EQ(r->text(), "version,1.0.2\nAndroid,abc\n");
    }
}

// The path exists but names a folder, which must end in an error and not in an empty success.
TEST_F(LocalUrlTest, FolderIsNotAFile) {
    auto r = Fetch("file://" + dir_.string());
    EXPECT_EQ(r->result(), Result::ConnectionError);
}

}  // namespace
