#include "packer/ListSigner.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "packer/Packer.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Files.h"
#include "platform/engine/ListStatement.h"

namespace packer {
namespace {

std::string ReadAll(const std::filesystem::path& file, const char* what) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf()))
        throw PackError(file.string() + ": cannot read the " + what + ": " + std::strerror(errno));
    return text.str();
}

// The value of the list's last version line, CR and blanks at its end dropped.
std::optional<std::string> VersionLine(std::string_view list) {
    std::optional<std::string> version;
    std::istringstream in{std::string(list)};
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("version,", 0) != 0) continue;
        std::string v = line.substr(8);
        v = v.substr(0, v.find(','));
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
        version = v;
    }
    return version;
}

}  // namespace

std::string RoleOfList(const std::filesystem::path& listFile) {
    const std::string name = listFile.filename().string();
    if (name == "Version.txt") return std::string(plat::engine::ListStatement::kUpdateRole);
    if (name == "Level.txt") return std::string(plat::engine::ListStatement::kOnDemandRole);
    throw PackError(listFile.string() +
                    ": not a content list (Version.txt for the update, Level.txt on demand)");
}

std::string PackageIdOf(const std::filesystem::path& settingsFile) {
    const std::string text = ReadAll(settingsFile, "settings file");
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("shell") || !j["shell"].is_object() ||
        !j["shell"].contains("PackageId") || !j["shell"]["PackageId"].is_string() ||
        j["shell"]["PackageId"].get<std::string>().empty())
        throw PackError(settingsFile.string() + ": \"shell\".\"PackageId\" is missing");
    return j["shell"]["PackageId"].get<std::string>();
}

struct ListSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

ListSigner::ListSigner(const std::filesystem::path& keyFile)
    : key_(std::make_unique<Key>()), keyFile_(keyFile.string()) {
    FILE* f = std::fopen(keyFile_.c_str(), "rb");
    if (!f)
        throw PackError(keyFile_ + ": cannot read the signing key: " + std::strerror(errno));
    key_->pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ERR_clear_error();
    if (!key_->pkey)
        throw PackError(keyFile_ + ": not a PEM private key (make one with "
                                   "`openssl genpkey -algorithm ed25519 -out FILE`)");
    if (EVP_PKEY_id(key_->pkey) != EVP_PKEY_ED25519)
        throw PackError(keyFile_ + ": the signing key must be an Ed25519 key");
}

ListSigner::~ListSigner() = default;

std::string ListSigner::Sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || len != 64) throw PackError(keyFile_ + ": signing failed");
    return sig;
}

std::string ListSigner::SignatureFile(std::string_view listText, const std::string& role,
                                      const StatementOptions& options) const {
    if (options.package.empty())
        throw PackError(
            "the signed statement names the app: give --package-id, or --settings with "
            "\"shell\".\"PackageId\"");
    if (options.target.empty()) throw PackError("the build target must not be empty");
    if (options.validDays < 1 || options.validDays > 3650)
        throw PackError("the validity must be 1 to 3650 days, not " +
                        std::to_string(options.validDays));
    plat::engine::ListStatement s;
    s.role = role;
    s.package = options.package;
    s.target = options.target;
    auto version = VersionLine(listText);
    if (!version || version->empty()) throw PackError("the list has no version line to sign");
    s.version = *version;
    s.sha256 = plat::engine::Sha256Hex(listText);
    const int64_t now = options.now.value_or(static_cast<int64_t>(std::time(nullptr)));
    s.expires = now + int64_t{options.validDays} * 86400;
    s.fields = options.extra;
    std::string statement;
    try {
        statement = s.Text();
    } catch (const std::invalid_argument& e) {
        throw PackError(std::string("cannot sign the list: ") + e.what());
    }
    return plat::engine::SignatureFileText(statement, Sign(statement));
}

std::filesystem::path SignList(const std::filesystem::path& listFile,
                               const std::filesystem::path& keyFile,
                               const StatementOptions& options) {
    const std::string role = RoleOfList(listFile);
    ListSigner signer(keyFile);
    const std::string file = signer.SignatureFile(ReadAll(listFile, "list"), role, options);
    std::filesystem::path sig = listFile;
    sig += ".sig";
    std::string error;
    if (!plat::engine::WriteFileAtomic(sig.string(), file, &error))
        throw PackError(sig.string(), "cannot write the signature: " + error);
    return sig;
}

std::string ListSigner::PublicKeyBase64() const {
    int n = i2d_PUBKEY(key_->pkey, nullptr);
    if (n <= 0) throw PackError(keyFile_ + ": cannot export the public key");
    std::vector<unsigned char> der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_PUBKEY(key_->pkey, &p);
    return plat::engine::Base64Encode(der.data(), der.size());
}

}  // namespace packer
