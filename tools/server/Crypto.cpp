/*
 * Makes MD5 texts and seals and opens messages with AES-128-GCM through OpenSSL. Sealing and
 * opening rely on the same layout and the same two size constants, so they have to change
 * together. A failed OpenSSL call in either becomes a std::runtime_error, and the unique_ptr frees
 * the cipher context on that path too.
 */
#include "Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace refserver {
namespace {

constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The app's Java side opens AES-128-GCM only, so the key is 16 bytes.
const EVP_CIPHER* GcmFor(std::string_view key) {
    // OpenSSL takes the key as a bare pointer and reads 16 bytes from it, so a shorter key must be
    // stopped here.
    if (key.size() != 16)
        throw std::runtime_error("desktop.aes_key must be 16 bytes for AES-128, it has " +
                                 std::to_string(key.size()));
    return EVP_aes_128_gcm();
}

}  // namespace

std::string Md5Base64(std::string_view text) {
    const plat::crypto::Md5Digest d = plat::crypto::Md5Of(text);
    return Base64Encode(d.data(), d.size());
}

std::string AesGcmSealBase64(std::string_view key, std::string_view plaintext) {
    const EVP_CIPHER* cipher = GcmFor(key);
    // GCM ciphertext is as long as its plaintext: 5 bytes of text need 12 + 5 + 16 = 33 bytes.
    std::vector<uint8_t> buf(kIvSize + plaintext.size() + kTagSize);
    // GCM must not use an IV twice under one key, so each call draws a new one.
    if (RAND_bytes(buf.data(), kIvSize) != 1) throw std::runtime_error("no random IV");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order matters: cipher, then IV length, then key and IV together.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), buf.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), buf.data() + kIvSize, &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1)
        throw std::runtime_error("AES-GCM encryption failed");
    int tail = 0;
    // The tag can be read only after the final step.
    if (EVP_EncryptFinal_ex(ctx.get(), buf.data() + kIvSize + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            buf.data() + kIvSize + plaintext.size()) != 1)
        throw std::runtime_error("AES-GCM encryption failed");
    return Base64Encode(buf.data(), buf.size());
}

std::string AesGcmOpenBase64(std::string_view key, std::string_view sealed) {
    const EVP_CIPHER* cipher = GcmFor(key);
    std::vector<uint8_t> buf;
    try {
        buf = plat::crypto::Base64Decode(sealed);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("sealed text: ") + e.what());
    }
    // Also keeps the unsigned subtraction below from wrapping. Exactly 28 bytes is valid and opens
    // to an empty text.
    if (buf.size() < kIvSize + kTagSize) throw std::runtime_error("sealed text is too short");
    size_t ctSize = buf.size() - kIvSize - kTagSize;
    std::string out(ctSize, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), buf.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          buf.data() + kIvSize, static_cast<int>(ctSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                            buf.data() + kIvSize + ctSize) != 1)
        throw std::runtime_error("AES-GCM decryption failed");
    int tail = 0;
    // The final step compares the tag. Until it succeeds, out holds unverified bytes, so it is
    // returned only afterwards.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) !=
        1)
        throw std::runtime_error("AES-GCM tag does not match");
    return out;
}

bool SafeEquals(std::string_view a, std::string_view b) {
    // The lengths must agree first, because CRYPTO_memcmp reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace refserver
