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

TEST(ListSigning, EachListIsSignedOverItsExactBytes) {
    TempDir tmp;
    const fs::path key = MakeKey(tmp, "release.pem", "ed25519");
    const std::string publicKey = packer::ListSigner(key).PublicKeyBase64();
    plat::engine::ListVerifier verifier(publicKey);

    for (std::string build : {"Android", "Level"}) {
        SCOPED_TRACE(build);
        auto o = Options(tmp, build);
        o.signKey = key;
        if (build == "Android") o.assetsDir = tmp / "assets";
        auto r = packer::Pack(o);
        ASSERT_TRUE(r.signatureFile);
        EXPECT_EQ(r.signatureFile->filename(), r.listFile.filename().string() + ".sig");
        const std::string list = Slurp(r.listFile), sig = Slurp(*r.signatureFile);
        EXPECT_TRUE(verifier.Verify(list, sig));
        // The sizes beside the list are signed alike.
        EXPECT_TRUE(verifier.Verify(Slurp(r.sizesFile), Slurp(r.sizesFile.string() + ".sig")));

        // The openssl tool accepts the same signature: a team can check a
        // release by hand.
        fs::path pub = tmp / "pub.pem";
        ASSERT_EQ(std::system(("openssl pkey -in " + key.string() + " -pubout -out " +
                               pub.string())
                                  .c_str()),
                  0);
        EXPECT_EQ(std::system(("openssl pkeyutl -verify -pubin -inkey " + pub.string() +
                               " -rawin -in " + r.listFile.string() + " -sigfile " +
                               r.signatureFile->string() + " >/dev/null")
                                  .c_str()),
                  0);

        if (build == "Android") {
            // The package list carries the same signature, in the package and
            // in the plain assets folder.
            EXPECT_EQ(Slurp(tmp / "assets/VersionFile/Version.txt.sig"), sig);
            auto inPackage = plat::engine::ReadBundleSourceBytes(
                "jar:file://" + r.package->string() + "!/assets/VersionFile/Version.txt.sig");
            EXPECT_EQ(std::string(inPackage.begin(), inPackage.end()), sig);
        }

        // Packing again changes nothing: the signature is deterministic.
        auto again = packer::Pack(o);
        EXPECT_EQ(Slurp(*again.signatureFile), sig);

        // Packed unsigned later: no stale signature is left to refuse the new list.
        o.signKey.reset();
        auto unsigned_ = packer::Pack(o);
        EXPECT_FALSE(unsigned_.signatureFile);
        EXPECT_FALSE(fs::exists(r.listFile.string() + ".sig"));
        EXPECT_FALSE(fs::exists(r.sizesFile.string() + ".sig"));
    }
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
