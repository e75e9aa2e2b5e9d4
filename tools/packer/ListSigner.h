// Signs content lists with an Ed25519 private key (PEM, as made by
// `openssl genpkey -algorithm ed25519`): not the bare list but a statement of what
// it is (platform/engine/ListStatement.h), whose raw 64-byte signature is the form
// `openssl pkeyutl -sign -rawin` writes, so a team can check a release by hand with
// `openssl pkeyutl -verify -rawin`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plat::crypto {
class Ed25519Signer;
}

namespace packer {

// What a statement names besides the list itself.
struct StatementOptions {
    std::string package;           // the app's package id
    std::string target = "android";  // the build target
    int validDays = 30;            // the statement expires this many days after signing
    std::optional<int64_t> now;    // seconds since 1970 (default: the clock)
    std::map<std::string, std::string> extra;  // further statement fields
};

// "update" for the packaged build's Version.txt, "on-demand" for Level.txt.
std::string RoleOfList(const std::filesystem::path& listFile);

class ListSigner {
public:
    // Throws PackError naming the file when it cannot be read or holds no
    // Ed25519 private key.
    explicit ListSigner(const std::filesystem::path& keyFile);
    ~ListSigner();
    ListSigner(const ListSigner&) = delete;
    ListSigner& operator=(const ListSigner&) = delete;

    std::string Sign(std::string_view message) const;
    // The signature file ("<list>.sig") of a list's exact bytes: its statement (role,
    // app, target, the list's version line, SHA-256, expiry) and the statement's
    // signature. Throws PackError when the list has no version line or an option is bad.
    std::string SignatureFile(std::string_view listText, const std::string& role,
                              const StatementOptions& options) const;
    // The public key as the build settings take it: the Base64 body of its PEM form.
    std::string PublicKeyBase64() const;

private:
    std::unique_ptr<plat::crypto::Ed25519Signer> key_;
    std::string keyFile_;
};

// Signs an existing list again (a new expiry, another key) without packing: writes
// "<listFile>.sig" (atomically) and returns its path. The role follows the file name.
std::filesystem::path SignList(const std::filesystem::path& listFile,
                               const std::filesystem::path& keyFile,
                               const StatementOptions& options);

// "shell"."PackageId" of a build settings file; throws PackError when it is missing.
std::string PackageIdOf(const std::filesystem::path& settingsFile);

}  // namespace packer
