// Signed content lists: the packer signs each list it writes with an Ed25519
// key made by the openssl tool, and the shell's verifier accepts exactly those
// bytes under that key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "packer/ListSigner.h"
#include "packer/Packer.h"
#include "packer/SourceFolder.h"
#include "platform/bundle/BundleTestSupport.h"
#include "platform/engine/BundleSource.h"
#include "platform/engine/ListSignature.h"
#include "platform/engine/ListStatement.h"

namespace {

namespace fs = std::filesystem;
using bundle_test::TempDir;

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path MakeKey(const TempDir& tmp, const std::string& name, const std::string& algorithm) {
    fs::path key = tmp / name;
    std::string cmd = "openssl genpkey -algorithm " + algorithm + " -out " + key.string() +
                      " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl genpkey failed: " << cmd;
    return key;
}

packer::PackOptions Options(const TempDir& tmp, const std::string& build) {
    packer::SourceFolder src(tmp / ("src-" + build), build, "1.0.3");
    src.AddText("appres/hybrid/Assembly-CSharp.dll.bytes", "hot code");
    src.Write();
    packer::PackOptions o;
    o.sourceDir = tmp / ("src-" + build);
    o.outDir = tmp / ("out-" + build);
    o.key = bundle_test::MakeKey(7);
    return o;
}

TEST(ListSigning, EachListGetsASignedStatementOfWhatItIs) {
    TempDir tmp;
    const fs::path key = MakeKey(tmp, "release.pem", "ed25519");
    const std::string publicKey = packer::ListSigner(key).PublicKeyBase64();
    plat::engine::ListVerifier verifier(publicKey);
    fs::path pub = tmp / "pub.pem";
    ASSERT_EQ(std::system(("openssl pkey -in " + key.string() + " -pubout -out " + pub.string())
                              .c_str()),
              0);
    const int64_t now = 1800000000;  // 2027-01-15T08:00:00Z

    for (std::string build : {"Android", "Level"}) {
        SCOPED_TRACE(build);
        auto o = Options(tmp, build);
        o.signKey = key;
        o.statement.package = "com.example.game";
        o.statement.now = now;
        if (build == "Android") o.assetsDir = tmp / "assets";
        // A raw signature of the sizes that an earlier packer left beside them.
        const fs::path rawSizesSig =
            o.outDir / "content" /
            (build == "Android" ? "Version.txt.sizes.sig" : "Level.txt.sizes.sig");
        fs::create_directories(rawSizesSig.parent_path());
        std::ofstream(rawSizesSig) << "an old raw signature";
        auto r = packer::Pack(o);
        ASSERT_TRUE(r.signatureFile);
        EXPECT_EQ(r.signatureFile->filename(), r.listFile.filename().string() + ".sig");
        const std::string list = Slurp(r.listFile), sig = Slurp(*r.signatureFile);
        const auto parsed = plat::engine::ParseSignatureFile(sig);
        EXPECT_TRUE(verifier.Verify(parsed.text, parsed.signature));
        EXPECT_EQ(parsed.text, "list-statement 1\nrole=" +
                                   std::string(build == "Android" ? "update" : "on-demand") +
                                   "\npackage=com.example.game\ntarget=android\nversion=1.0.3\n"
                                   "sha256=" + plat::engine::Sha256Hex(list) +
                                   "\nexpires=2027-02-14T08:00:00Z\nsizes-sha256=" +
                                   plat::engine::Sha256Hex(Slurp(r.sizesFile)) + "\n");
        // The statement names the digest of the sizes beside the list: that vouches for
        // them, so they carry no signature of their own (and an old one is gone).
        EXPECT_EQ(rawSizesSig, r.sizesFile.string() + ".sig");
        EXPECT_FALSE(fs::exists(rawSizesSig));
        EXPECT_EQ(parsed.statement.Field("sizes-sha256"),
                  plat::engine::Sha256Hex(Slurp(r.sizesFile)));
        // No warning when signed.
        for (const auto& w : r.warnings) EXPECT_EQ(w.find("not signed"), std::string::npos) << w;

        // By hand, as the README shows: the statement, its signature and the list's digest.
        const std::string s = r.signatureFile->string(), d = (tmp / "check").string();
        EXPECT_EQ(std::system(("sed '$d' " + s + " > " + d + ".statement && sed -n " +
                               "'$s/^signature=//p' " + s + " | base64 -d > " + d + ".bin && " +
                               "openssl pkeyutl -verify -pubin -inkey " + pub.string() +
                               " -rawin -in " + d + ".statement -sigfile " + d +
                               ".bin >/dev/null && grep -q \"^sha256=$(sha256sum " +
                               r.listFile.string() + " | cut -d' ' -f1)$\" " + d + ".statement")
                                  .c_str()),
                  0);

        if (build == "Android") {
            // The package list carries the same signature file, in the package and
            // in the plain assets folder.
            EXPECT_EQ(Slurp(tmp / "assets/VersionFile/Version.txt.sig"), sig);
            auto inPackage = plat::engine::ReadBundleSourceBytes(
                "jar:file://" + r.package->string() + "!/assets/VersionFile/Version.txt.sig");
            EXPECT_EQ(std::string(inPackage.begin(), inPackage.end()), sig);
        }

        // Packing again at the same moment changes nothing (Ed25519 is deterministic).
        auto again = packer::Pack(o);
        EXPECT_EQ(Slurp(*again.signatureFile), sig);

        // Signed again later without packing: a new expiry, the list untouched.
        auto later = o.statement;
        later.now = now + 86400;
        later.validDays = 7;
        packer::SignList(r.listFile, key, later);
        EXPECT_EQ(Slurp(r.listFile), list);
        const auto resigned = plat::engine::ParseSignatureFile(Slurp(*r.signatureFile));
        EXPECT_TRUE(verifier.Verify(resigned.text, resigned.signature));
        EXPECT_EQ(plat::engine::FormatUtc(resigned.statement.expires), "2027-01-23T08:00:00Z");
        EXPECT_EQ(resigned.statement.sha256, parsed.statement.sha256);

        // Packed unsigned later: no stale signature is left, and the pack says so.
        o.signKey.reset();
        auto unsigned_ = packer::Pack(o);
        EXPECT_FALSE(unsigned_.signatureFile);
        EXPECT_FALSE(fs::exists(r.listFile.string() + ".sig"));
        EXPECT_FALSE(fs::exists(r.sizesFile.string() + ".sig"));
        ASSERT_FALSE(unsigned_.warnings.empty());
        EXPECT_EQ(unsigned_.warnings.back().rfind("the lists are not signed", 0), 0u)
            << unsigned_.warnings.back();
    }
}

TEST(ListSigning, TheStatementNamesItsAppOrThePackStops) {
    TempDir tmp;
    const fs::path key = MakeKey(tmp, "release.pem", "ed25519");
    auto o = Options(tmp, "Android");
    o.signKey = key;
    EXPECT_THROW(packer::Pack(o), packer::PackError);
    EXPECT_FALSE(fs::exists(o.outDir / "content" / "Version.txt"));
    // With a settings file, its "shell"."PackageId".
    std::ofstream(tmp / "settings.json") << R"({"shell": {"BundleKey": ")" << *o.key
                                         << R"(", "PackageId": "com.from.settings"}})";
    o.key.reset();
    o.settingsFile = tmp / "settings.json";
    auto r = packer::Pack(o);
    EXPECT_EQ(plat::engine::ParseSignatureFile(Slurp(*r.signatureFile)).statement.package,
              "com.from.settings");
}

TEST(ListSigning, VerifierRefusesWhatTheKeyDidNotSign) {
    TempDir tmp;
    const fs::path key = MakeKey(tmp, "a.pem", "ed25519");
    const fs::path other = MakeKey(tmp, "b.pem", "ed25519");
    packer::ListSigner signer(key), otherSigner(other);
    plat::engine::ListVerifier verifier(signer.PublicKeyBase64());
    const std::string list = "version,1.0.3\nandroid,0123456789abcdef0123456789abcdef\n";
    const std::string sig = signer.Sign(list);
    ASSERT_TRUE(verifier.Verify(list, sig));

    std::string flippedList = list;
    flippedList[9] = '4';  // 1.0.3 -> 1.0.4
    std::string flippedSig = sig;
    flippedSig[10] ^= 1;
    struct Case {
        const char* what;
        std::string list, sig;
    } cases[] = {
        {"changed list", flippedList, sig},
        {"changed signature", list, flippedSig},
        {"another key's signature", list, otherSigner.Sign(list)},
        {"empty signature", list, ""},
        {"cut signature", list, sig.substr(0, 63)},
        {"signature with a trailing byte", list, sig + "\n"},
    };
    for (auto& c : cases) EXPECT_FALSE(verifier.Verify(c.list, c.sig)) << c.what;

    // The full PEM text works as well as its Base64 body.
    std::string pem = "-----BEGIN PUBLIC KEY-----\n" + signer.PublicKeyBase64() +
                      "\n-----END PUBLIC KEY-----\n";
    EXPECT_TRUE(plat::engine::ListVerifier(pem).Verify(list, sig));

    // While a team moves to a new key the build names both: either signature holds.
    plat::engine::ListVerifier both(signer.PublicKeyBase64() + "," + otherSigner.PublicKeyBase64());
    EXPECT_TRUE(both.Verify(list, sig));
    EXPECT_TRUE(both.Verify(list, otherSigner.Sign(list)));
    EXPECT_FALSE(both.Verify(flippedList, sig));
    EXPECT_THROW(plat::engine::ListVerifier(signer.PublicKeyBase64() + ",AAAA"),
                 std::invalid_argument);
    EXPECT_THROW(plat::engine::ListVerifier(signer.PublicKeyBase64() + ","), std::invalid_argument);
}

TEST(ListSigning, BadKeysAreRefusedLoudly) {
    TempDir tmp;
    // A configured key that is no Ed25519 public key must not turn into
    // "accept everything" or "refuse everything" silently.
    const fs::path x25519 = MakeKey(tmp, "x25519.pem", "x25519");
    ASSERT_EQ(std::system(("openssl pkey -in " + x25519.string() + " -pubout -out " +
                           (tmp / "x25519.pub").string())
                              .c_str()),
              0);
    // A key of another algorithm with the same size, as a PEM text.
    const std::string otherAlgorithm = Slurp(tmp / "x25519.pub");
    for (std::string bad : {std::string(), std::string("not base64 !"), std::string("AAAA"),
                            otherAlgorithm})
        EXPECT_THROW(plat::engine::ListVerifier{bad}, std::invalid_argument) << bad;

    // The packer refuses a key that is not Ed25519, and one it cannot read,
    // before it writes anything.
    for (fs::path key : {MakeKey(tmp, "rsa.pem", "rsa"), tmp / "missing.pem"}) {
        auto o = Options(tmp, "Android");
        o.outDir = tmp / ("refused-" + key.stem().string());
        o.signKey = key;
        EXPECT_THROW(packer::Pack(o), packer::PackError) << key;
        EXPECT_FALSE(fs::exists(o.outDir)) << key;
    }
}

}  // namespace
