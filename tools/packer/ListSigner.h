// Signs content lists with an Ed25519 private key (PEM, as made by
// `openssl genpkey -algorithm ed25519`). The signature is the raw 64 bytes,
// the same form `openssl pkeyutl -sign -rawin` writes, so a team can check a
// release by hand with `openssl pkeyutl -verify -rawin`.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace packer {

class ListSigner {
public:
    // Throws PackError naming the file when it cannot be read or holds no
    // Ed25519 private key.
    explicit ListSigner(const std::filesystem::path& keyFile);
    ~ListSigner();
    ListSigner(const ListSigner&) = delete;
    ListSigner& operator=(const ListSigner&) = delete;

    std::string Sign(std::string_view message) const;
    // The public key as the build settings take it: the Base64 body of its PEM form.
    std::string PublicKeyBase64() const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
    std::string keyFile_;
};

}  // namespace packer
