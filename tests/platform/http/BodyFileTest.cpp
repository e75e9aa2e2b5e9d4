// The body file's reading of what a server says about kept bytes: Content-Range taken
// strictly, and validators that could break a header block neither stored nor sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/http/BodyFile.h"

using namespace plat::http;
namespace fs = std::filesystem;

namespace {

// Goes into the request and into PartialPathFor, so it has to be the same in both for a test to
// find the sink's partial file. The bodies written here are plain runs of one letter and are not
// checked against it.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

TEST(ContentRange, IsReadStrictly) {
    struct Case {
        const char* value;
        std::optional<ContentRange> want;
    };
    const Case cases[] = {
        {"bytes 0-99/100", ContentRange{true, 0, 99, 100}},
        {"bytes 16-99/100", ContentRange{true, 16, 99, 100}},
        {"bytes 99-99/100", ContentRange{true, 99, 99, 100}},
        {"bytes */100", ContentRange{false, 0, 0, 100}},
        {"bytes 18446744073709551614-18446744073709551614/18446744073709551615",
         ContentRange{true, 18446744073709551614u, 18446744073709551614u, 18446744073709551615u}},
        {"bytes 16--99/100", std::nullopt},  // a negative end
        {"bytes -16-99/100", std::nullopt},
        {"bytes +16-99/100", std::nullopt},
        {"bytes 16-+99/100", std::nullopt},
        {"bytes 50-49/100", std::nullopt},  // end before start
        {"bytes 0-100/100", std::nullopt},  // past the total
        {"bytes 0-99/*", std::nullopt},     // total unknown
        {"bytes 0-99/1 00", std::nullopt},
        {"bytes 0-99/100 ", std::nullopt},
        {"bytes  0-99/100", std::nullopt},
        {"bytes 0 -99/100", std::nullopt},
        {"Bytes 0-99/100", std::nullopt},
        {"bytes 0-99", std::nullopt},
        {"bytes */", std::nullopt},
        {"bytes 0-99999999999999999999/100000000000000000000", std::nullopt},  // overflow
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto got = ParseContentRange(c.value);
        // Stops on a mismatch, since the comparisons below dereference both optionals.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->satisfied, c.want->satisfied);
        EXPECT_EQ(got->first, c.want->first);
        EXPECT_EQ(got->last, c.want->last);
        EXPECT_EQ(got->total, c.want->total);
    }
}

class BodyFileSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("http-bodyfile-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left; a stray partial file
        // would be taken up as kept bytes.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        target_ = (dir_ / "f.bin").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<detail::BodyFileSink> Open() {
        auto sink = std::make_unique<detail::BodyFileSink>(BodyFileRequest{target_, kMd5, true});
        std::string error;
        // Expected, not asserted: the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(sink->Open(&error)) << error;
        return sink;
    }
    // A partial of `kept` bytes left by an earlier attempt whose answer carried `headers`
    // and announced `length` bytes.
    void KeepFrom(const std::vector<Header>& headers, size_t kept, int64_t length = 250000) {
        // Leaves the partial through the sink itself, by a 200 answer that is cut off, so the file
        // and its meta have the form the sink writes. It insists on a fresh start, so a test
        // calling it in a loop has to drop the kept bytes first.
        auto sink = Open();
        std::string error;
        ASSERT_EQ(sink->Begin(200, headers, length, &error), detail::BodyFileSink::Start::Fresh)
            << error;
        std::string bytes(kept, 'k');
        ASSERT_TRUE(sink->Write(bytes.data(), bytes.size(), &error)) << error;
        sink->Fail(/*keep=*/true);
    }
    std::string MetaText() const {
        // A meta file that does not exist reads as an empty string.
        std::ifstream in(PartialPathFor(target_, kMd5) + std::string(kPartialMetaSuffix));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
    std::string target_;
};

TEST_F(BodyFileSinkTest, AValidatorWithControlCharactersIsNeitherKeptNorSentBack) {
    const std::string date = "Sun, 03 Jan 2027 08:00:00 GMT";
    struct Case {
        const char* name;
        std::string etag, lastModified;
        std::string ifRange;  // what the resumed request sends
    };
    // The ETag is preferred, then the Last-Modified date, then nothing. With a carriage return in
    // the ETag the resumed request falls back to the date; with both spoiled it sends no If-Range
    // value, yet still resumes from the kept bytes.
    const Case cases[] = {
        {"usable", "\"v1\"", date, "\"v1\""},
        {"CR in the ETag", "\"v1\"\rX-Injected: 1", date, date},
        {"LF in the ETag", "\"v1\"\nX-Injected: 1", date, date},
        {"DEL in the ETag", "\"v1\x7f\"", date, date},
        {"tab in the ETag", "\"v\t1\"", date, date},
        {"both unusable", "\"v1\"\r", date + "\r\nX: 1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeepFrom({{"ETag", c.etag}, {"Last-Modified", c.lastModified}}, 100000);
        // Line feed is left out of the search because the meta file itself ends its lines with it.
        EXPECT_EQ(MetaText().find_first_of("\r\x7f\t"), std::string::npos);
        auto sink = Open();
        EXPECT_EQ(sink->resumeOffset(), 100000u);  // resumed all the same
        EXPECT_EQ(sink->ifRange(), c.ifRange);
        // Gives up the kept bytes so that KeepFrom can start fresh in the next round.
        sink->DropResume();
    }
}

TEST_F(BodyFileSinkTest, AnUnusableValidatorInAKeptFileIsNotSentBack) {
    // Written by a client that stored whatever came.
    std::ofstream(PartialPathFor(target_, kMd5), std::ios::binary) << std::string(1000, 'k');
    // Written directly, past the sink's own filtering, so this covers the check made when the meta
    // is read back. The bad validator costs only the If-Range value, not the 1000 kept bytes.
    std::ofstream(PartialPathFor(target_, kMd5) + std::string(kPartialMetaSuffix))
        << "ETag: \"v1\"\rX-Injected: 1\n";
    auto sink = Open();
    EXPECT_EQ(sink->resumeOffset(), 1000u);
    EXPECT_EQ(sink->ifRange(), "");
}

TEST_F(BodyFileSinkTest, KeptBytesOfTheKnownLengthAreWholeOnDisk) {
    struct Case {
        const char* name;
        std::string meta;  // beside 1000 kept bytes ("": none)
        int64_t known;     // the request's known length
        bool whole;
        uint64_t resumeOffset;
    };
    // There are always 1000 kept bytes and -1 means the request knows no length. A length in the
    // request wins over the one in the meta: 1000 against 4000 counts as whole. With 999 known the
    // kept bytes are too many and the offset drops to 0. "1000x" is treated as no length at all,
    // so the bytes are resumed but not called whole.
    const Case cases[] = {
        {"the request's length", "", 1000, true, 1000},
        {"the meta's length", "ETag: \"v1\"\nLength: 1000\n", -1, true, 1000},
        {"the request's length over the meta's", "Length: 4000\n", 1000, true, 1000},
        {"shorter than known: the rest is asked for", "Length: 4000\n", -1, false, 1000},
        {"longer than known: not resumed", "", 999, false, 0},
        {"a length that is no number", "Length: 1000x\n", -1, false, 1000},
        {"nothing known", "ETag: \"v1\"\n", -1, false, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string partial = PartialPathFor(target_, kMd5);
        std::ofstream(partial, std::ios::binary) << std::string(1000, 'k');
        if (!c.meta.empty()) std::ofstream(partial + std::string(kPartialMetaSuffix)) << c.meta;
        BodyFileRequest request{target_, kMd5, true};
        request.knownLength = c.known;
        detail::BodyFileSink sink(request);
        std::string error;
        ASSERT_TRUE(sink.Open(&error)) << error;
        EXPECT_EQ(sink.WholeOnDisk(), c.whole);
        EXPECT_EQ(sink.resumeOffset(), c.resumeOffset);
        // Keeps nothing, because a case with an empty meta writes no meta file and would otherwise
        // read the one left by the case before.
        sink.Fail(/*keep=*/false);
    }
}

TEST_F(BodyFileSinkTest, AWholeBodyKeepsItsLengthBesideItUntilItsOwnerLetsGo) {
    auto sink = Open();
    std::string error;
    ASSERT_EQ(sink->Begin(200, {{"ETag", "\"v1\""}}, 100000, &error),
              detail::BodyFileSink::Start::Fresh);
    std::string bytes(100000, 'w');
    ASSERT_TRUE(sink->Write(bytes.data(), bytes.size(), &error)) << error;
    std::shared_ptr<BodyFileLock> lock;
    // Sealing hands the lock on the partial file to the caller, and the meta stays beside the body
    // until the lock's holder removes it. Its Length line is the 100000 announced to Begin.
    sink->Seal(&lock);
    ASSERT_TRUE(lock);
    EXPECT_EQ(MetaText(), "ETag: \"v1\"\nLength: 100000\n");
    lock->RemoveMeta();
    EXPECT_FALSE(fs::exists(PartialPathFor(target_, kMd5) + std::string(kPartialMetaSuffix)));
}

TEST_F(BodyFileSinkTest, OnlyAnAnswerWithTheRestOfTheFileContinuesTheKeptBytes) {
    using Start = detail::BodyFileSink::Start;
    struct Case {
        const char* contentRange;
        int64_t announced;  // the 206's body length
        Start want;
    };
    // The kept 100000 bytes came from an answer announcing 250000, so the only range that fits
    // starts at 100000, ends at 249999 and brings 150000 bytes. The other rows miss in the start,
    // the end, the total or the body length, or cannot be parsed.
    const Case cases[] = {
        {"bytes 100000-249999/250000", 150000, Start::Continue},
        {"bytes 100000-249999/250000", -1, Start::Continue},  // no length: the range says it
        {"bytes 100000--99/250000", 150000, Start::Restart},
        {"bytes 100000-199999/250000", 100000, Start::Restart},  // not up to the end
        {"bytes 100000-249999/250000", 149999, Start::Restart},  // another length than the range
        {"bytes 99999-249999/250000", 150001, Start::Restart},   // another start
        {"bytes 100000-249999/*", 150000, Start::Restart},
        // Another file than the one whose first answer announced 250000 bytes.
        {"bytes 100000-299999/300000", 200000, Start::Restart},
        {"bytes */250000", 0, Start::Restart},
        {"", 150000, Start::Restart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentRange);
        KeepFrom({{"ETag", "\"v1\""}}, 100000);
        auto sink = Open();
        ASSERT_EQ(sink->resumeOffset(), 100000u);
        std::string error;
        std::vector<Header> headers{{"ETag", "\"v1\""}, {"Content-Range", c.contentRange}};
        EXPECT_EQ(sink->Begin(206, headers, c.announced, &error), c.want);
        // A restart is an ordinary outcome, not a failure, so no error text may be set for it.
        EXPECT_EQ(error, "");
        sink->DropResume();
    }
}

}  // namespace
