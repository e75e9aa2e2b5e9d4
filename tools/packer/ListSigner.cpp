/*
 * Turns a content list into a signed statement that ties the list's role, app, target, version and
 * SHA-256 to an expiry time. SignList takes the role from the file name, loads the key into a
 * ListSigner, and writes what SignatureFile returns beside the list. SignatureFile can also be
 * called on list text still in memory, which is how a pack signs. Failures of the key library and
 * of the statement are rethrown as PackError, so callers get a message that names the key file or
 * the problem.
 */
#include "packer/ListSigner.h"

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
#include "platform/crypto/Ed25519Signer.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Files.h"
#include "platform/engine/ListStatement.h"

namespace packer {
namespace {

std::string ReadAll(const std::filesystem::path& file, const char* what) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // Streaming an empty file inserts nothing and sets failbit on text, so empty input throws here
    // too.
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
        // Skips the 8 characters of "version,"; the value then ends at the next comma, so
        // "version,1.4,x" gives "1.4".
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
    // With exceptions off, a syntax error yields a discarded value, which is not an object and so
    // ends in the same error as a missing entry.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("shell") || !j["shell"].is_object() ||
        !j["shell"].contains("PackageId") || !j["shell"]["PackageId"].is_string() ||
        j["shell"]["PackageId"].get<std::string>().empty())
        throw PackError(settingsFile.string() + ": \"shell\".\"PackageId\" is missing");
    return j["shell"]["PackageId"].get<std::string>();
}

ListSigner::ListSigner(const std::filesystem::path& keyFile) : keyFile_(keyFile.string()) {
    std::FILE* f = std::fopen(keyFile_.c_str(), "rb");
    if (!f)
        throw PackError(keyFile_ + ": cannot read the signing key: " + std::strerror(errno));
    std::string pem;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) pem.append(buf, n);
    std::fclose(f);
    try {
        key_ = std::make_unique<plat::crypto::Ed25519Signer>(pem);
    } catch (const plat::crypto::Ed25519Signer::KeyError& e) {
        if (e.problem() == plat::crypto::Ed25519Signer::KeyProblem::NotEd25519)
            throw PackError(keyFile_ + ": the signing key must be an Ed25519 key");
        throw PackError(keyFile_ + ": not a PEM private key (make one with "
                                   "`openssl genpkey -algorithm ed25519 -out FILE`)");
    }
}

// Defined here because the header only forward-declares Ed25519Signer, and unique_ptr needs the
// complete type to delete it.
ListSigner::~ListSigner() = default;

std::string ListSigner::Sign(std::string_view message) const {
    try {
        return key_->Sign(message);
    } catch (const std::runtime_error&) {
        throw PackError(keyFile_ + ": signing failed");
    }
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
    // A line holding only "version," or blanks after it counts as no version.
    if (!version || version->empty()) throw PackError("the list has no version line to sign");
    s.version = *version;
    // Hashes the list exactly as given, line ends included, so changing even one CR makes the
    // digest differ.
    s.sha256 = plat::engine::Sha256Hex(listText);
    const int64_t now = options.now.value_or(static_cast<int64_t>(std::time(nullptr)));
    // For example, now = 1700000000 with 30 days gives 1700000000 + 2592000 = 1702592000.
    s.expires = now + int64_t{options.validDays} * 86400;
    s.fields = options.extra;
    std::string statement;
    try {
        statement = s.Text();
    } catch (const std::invalid_argument& e) {
        throw PackError(std::string("cannot sign the list: ") + e.what());
    }
    // The signature covers the statement, and the list only through its digest. The same string is
    // signed and stored; building the text twice would risk a mismatch.
    return plat::engine::SignatureFileText(statement, Sign(statement));
}

std::filesystem::path SignList(const std::filesystem::path& listFile,
                               const std::filesystem::path& keyFile,
                               const StatementOptions& options) {
    // Checked first, so a wrongly named list fails before the key is opened.
    const std::string role = RoleOfList(listFile);
    ListSigner signer(keyFile);
    const std::string file = signer.SignatureFile(ReadAll(listFile, "list"), role, options);
    std::filesystem::path sig = listFile;
    // Appends to the whole name, giving "Version.txt.sig"; replacing the extension would lose
    // ".txt".
    sig += ".sig";
    std::string error;
    if (!plat::engine::WriteFileAtomic(sig.string(), file, &error))
        throw PackError(sig.string(), "cannot write the signature: " + error);
    return sig;
}

std::string ListSigner::PublicKeyBase64() const {
    try {
        // A PEM body is the Base64 of the DER bytes, so no header or footer has to be stripped.
        return plat::engine::Base64Encode(key_->PublicKeyDer());
    } catch (const std::runtime_error&) {
        throw PackError(keyFile_ + ": cannot export the public key");
    }
}

}  // namespace packer
