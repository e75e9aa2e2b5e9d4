// What a list's signed statement must say before the list is used: the table of
// statements that stand for another list, app, build target or release, or expired.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "packer/ListSigner.h"
#include "platform/engine/ListSignature.h"
#include "platform/engine/ListStatement.h"
#include "versioning/ListSignatureCheck.h"

namespace {

namespace fs = std::filesystem;
using plat::engine::ListStatement;

// The digest in a statement covers these exact bytes, line ends included.
const std::string kList = "version,1.0.3\nb.ab,0123456789abcdef0123456789abcdef\n";
const std::string kUrl = "http://cdn.example/res/Version.txt";
// A fixed clock, 2027-01-15T08:00:00Z, so that expiry does not depend on the day the tests run.
constexpr int64_t kNow = 1800000000;

class ListStatementTest : public ::testing::Test {
protected:
    // Makes two key pairs once for the whole suite, which needs the openssl command on the path.
    // The process id in the directory name keeps parallel runs from sharing key files.
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("list-statement-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        for (const char* name : {"release.pem", "other.pem"})
            ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " +
                                   (dir_ / name).string() + " 2>/dev/null")
                                      .c_str()),
                      0);
        signer_ = new packer::ListSigner(dir_ / "release.pem");
        other_ = new packer::ListSigner(dir_ / "other.pem");
        // The verifier gets only the first signer's public key, which is what makes a statement
        // signed by other_ a refusal.
        verifier_ = new plat::engine::ListVerifier(signer_->PublicKeyBase64());
    }
    static void TearDownTestSuite() {
        delete signer_;
        delete other_;
        delete verifier_;
        fs::remove_all(dir_);
    }
    // The statement that fits in every field and runs out one day (86400 seconds) after kNow.
    // Refusal cases start from it and change one thing, so the refusal can be put down to that
    // change.
    static ListStatement Statement() {
        ListStatement s;
        s.role = "update";
        s.package = "com.example.game";
        s.target = "android";
        s.version = "1.0.3";
        s.sha256 = plat::engine::Sha256Hex(kList);
        s.expires = kNow + 86400;
        return s;
    }
    // The text is built once and used both for signing and for the file, so the signature covers
    // exactly the bytes written.
    static std::string SignedBy(const packer::ListSigner& signer, const ListStatement& s) {
        const std::string text = s.Text();
        return plat::engine::SignatureFileText(text, signer.Sign(text));
    }
    static Game::ListExpectation Expected() {
        return {Game::ListRole::Update, "com.example.game", "android", kNow};
    }

    // Static because the suite's set-up and tear-down are static functions and can reach no
    // instance; inline lets them be defined inside the class.
    static inline fs::path dir_;
    static inline packer::ListSigner* signer_ = nullptr;
    static inline packer::ListSigner* other_ = nullptr;
    static inline plat::engine::ListVerifier* verifier_ = nullptr;
};

TEST_F(ListStatementTest, AStatementOfThisListIsAcceptedWithItsFields) {
    ListStatement s = Statement();
    // Set before signing, so the signature covers it. An extra field must neither cause a refusal
    // nor get lost on the way to the caller.
    s.fields["sizes-sha256"] = std::string(64, 'e');  // a later field travels along
    ListStatement got;
    EXPECT_EQ(Game::JudgeListSignature(kUrl, kList, SignedBy(*signer_, s), *verifier_, Expected(),
                                       &got),
              std::nullopt);
    EXPECT_EQ(got.version, "1.0.3");
    EXPECT_EQ(got.expires, kNow + 86400);
    EXPECT_EQ(got.Field("sizes-sha256"), std::string(64, 'e'));
    // A list with CR LF line ends carries its version line the same.
    const std::string crlf = "version,1.0.3\r\nb.ab,0123456789abcdef0123456789abcdef\r\n";
    // The line ends changed the bytes, so the digest has to be taken again. The version in the
    // statement stays 1.0.3 without a CR and must still match. The null last argument shows that a
    // caller may do without the fields.
    s.sha256 = plat::engine::Sha256Hex(crlf);
    EXPECT_EQ(Game::JudgeListSignature(kUrl, crlf, SignedBy(*signer_, s), *verifier_, Expected(),
                                       nullptr),
              std::nullopt);
}

TEST_F(ListStatementTest, AStatementThatDoesNotFitThisListIsRefused) {
    struct Case {
        const char* what;
        std::function<std::string()> file;
        std::string list;
        const char* refusal;
    };
    // Turns a change to the fitting statement into a function that builds the signed file. The
    // change is captured by value because the returned function outlives this call's parameter.
    auto with = [](std::function<void(ListStatement&)> change) {
        return [change] {
            ListStatement s = Statement();
            change(s);
            return SignedBy(*signer_, s);
        };
    };
    // In the expiry row the end is kNow itself, so a statement is already refused in the very
    // second it names. Two rows share a refusal text: a foreign key and an edit after signing both
    // show up as a signature that does not fit the statement.
    const Case cases[] = {
        {"the on-demand list's", with([](ListStatement& s) { s.role = "on-demand"; }), kList,
         "is for the on-demand list, not the update list"},
        {"another app's", with([](ListStatement& s) { s.package = "com.other.game"; }), kList,
         "is for the app com.other.game, not com.example.game"},
        {"another target's", with([](ListStatement& s) { s.target = "ios"; }), kList,
         "is for the build target ios, not android"},
        {"another list's digest", with([](ListStatement& s) { s.sha256 = std::string(64, '0'); }),
         kList, "does not match the list (its SHA-256 is "},
        {"another version",
         with([](ListStatement& s) {
             // The digest still fits the list, so only the comparison with the list's own version
             // line can refuse this one.
             s.version = "1.0.4";
         }),
         kList, "names version 1.0.4, the list has 1.0.3"},
        {"expired", with([](ListStatement& s) { s.expires = kNow; }), kList,
         "expired on 2027-01-15T08:00:00Z"},
        {"signed by another key", [] { return SignedBy(*other_, Statement()); }, kList,
         "does not match its statement"},
        {"changed after signing",
         [] {
             // The replacement is also 16 characters long, so the file keeps its form. The app
             // name is now wrong as well, yet the expected refusal is about the signature: that is
             // judged before the fields are.
             std::string f = SignedBy(*signer_, Statement());
             f.replace(f.find("com.example.game"), 16, "com.example.gamf");
             return f;
         },
         kList, "does not match its statement"},
        {"the list changed", [] { return SignedBy(*signer_, Statement()); },
         "version,1.0.3\nb.ab,ffffffffffffffffffffffffffffffff\n", "does not match the list"},
        {"a bare signature of the list", [] { return signer_->Sign(kList); }, kList,
         "cannot be read"},
        {"no signature line",
         [] { return Statement().Text(); }, kList, "cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto refusal =
            Game::JudgeListSignature(kUrl, c.list, c.file(), *verifier_, Expected(), nullptr);
        // Fatal, since the lines below dereference the refusal. It also ends the loop, so later
        // cases do not run after an accepted one.
        ASSERT_TRUE(refusal);
        EXPECT_THAT(*refusal, ::testing::HasSubstr(c.refusal));
        // Every refusal starts with the list's URL and then names the signature file, which is
        // that URL with .sig added.
        EXPECT_THAT(*refusal, ::testing::StartsWith(kUrl + ": the signature " + kUrl + ".sig "));
    }
}

TEST_F(ListStatementTest, DatesAreExactUtc) {
    EXPECT_EQ(plat::engine::FormatUtc(kNow), "2027-01-15T08:00:00Z");
    EXPECT_EQ(plat::engine::ParseUtc("2027-01-15T08:00:00Z"), kNow);
    // In order: a day that does not exist, a space in place of the T, no Z, a month of one digit,
    // and an empty text. Each must throw and not be rounded or completed to some date.
    for (const char* bad : {"2027-02-31T00:00:00Z", "2027-01-15 08:00:00Z", "2027-01-15T08:00:00",
                            "2027-1-15T08:00:00Z", ""})
        EXPECT_THROW(plat::engine::ParseUtc(bad), std::invalid_argument) << bad;
}

}  // namespace
