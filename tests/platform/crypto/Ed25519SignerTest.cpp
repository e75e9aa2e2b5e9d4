// The Ed25519 signer against RFC 8032's second test vector, and the keys it refuses.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/Digests.h"
#include "platform/crypto/Ed25519Signer.h"

namespace {

using plat::crypto::Ed25519Signer;
using plat::crypto::LowerHex;

// RFC 8032 7.1, TEST 2: the published secret key as PKCS#8 PEM.
const std::string kRfcKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIEzNCJso/5banbbDRuwRTg9bijGfNaumJNqM9u1PuKb7\n"
    "-----END PRIVATE KEY-----\n";

TEST(Ed25519Signer, SignsAsRfc8032) {
    Ed25519Signer signer(kRfcKeyPem);
    const std::string sig = signer.Sign("r");  // the message 0x72
    EXPECT_EQ(LowerHex(sig.data(), sig.size()),
              "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
              "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    const auto der = signer.PublicKeyDer();
    EXPECT_EQ(LowerHex(der.data(), der.size()),
              "302a300506032b6570032100"
              "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    // Deterministic: the same message signs alike, another one otherwise.
    EXPECT_EQ(signer.Sign("r"), sig);
    EXPECT_NE(signer.Sign("s"), sig);
}

TEST(Ed25519Signer, RefusedKeysSayWhy) {
    struct Case {
        const char* name;
        std::string pem;
        Ed25519Signer::KeyProblem problem;
    };
    const Case cases[] = {
        {"empty", "", Ed25519Signer::KeyProblem::NotPem},
        {"not PEM", "ed25519 please", Ed25519Signer::KeyProblem::NotPem},
        {"a public key",
         "-----BEGIN PUBLIC KEY-----\n"
         "MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=\n"
         "-----END PUBLIC KEY-----\n",
         Ed25519Signer::KeyProblem::NotPem},
        // The same 32 bytes as an X25519 key: the right size, the wrong algorithm.
        {"an X25519 key",
         "-----BEGIN PRIVATE KEY-----\n"
         "MC4CAQAwBQYDK2VuBCIEIEzNCJso/5banbbDRuwRTg9bijGfNaumJNqM9u1PuKb7\n"
         "-----END PRIVATE KEY-----\n",
         Ed25519Signer::KeyProblem::NotEd25519},
    };
    for (const auto& c : cases) {
        try {
            Ed25519Signer signer(c.pem);
            ADD_FAILURE() << c.name << ": taken";
        } catch (const Ed25519Signer::KeyError& e) {
            EXPECT_EQ(e.problem(), c.problem) << c.name;
            EXPECT_NE(std::string(e.what()).find("no Ed25519 private key in PEM form"),
                      std::string::npos)
                << c.name;
        }
    }
}

}  // namespace
