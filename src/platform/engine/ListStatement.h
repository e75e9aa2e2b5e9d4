// What a content list's signature says: a small text statement, signed instead of the
// bare list, so one signed list cannot stand in for another (the on-demand list for the
// update list, another app's or another build target's list, an older release) and none
// stays good for ever.
//
// The statement is UTF-8 text of LF-ended lines: first "list-statement 1", then one
// "key=value" line per field, keys unique, in any order:
//
//     list-statement 1
//     role=update                 update (Version.txt) | on-demand (Level.txt)
//     package=com.kavri.shelldemo the app's package id
//     target=android              the build target
//     version=1.0.3               the list's version line
//     sha256=<64 hex digits>      SHA-256 of the list's exact bytes
//     expires=2027-02-02T08:00:00Z  UTC; the list is refused from then on
//
// Further keys may follow (later fields of the format); a reader keeps them and ignores
// those it does not know. The signature file ("<list>.sig") is the statement followed by
// one last line "signature=" + Base64 of the Ed25519 signature over the statement's
// exact bytes (every line before the signature line, LFs included), so it can be checked
// by hand:
//
//     sed '$d' Version.txt.sig > statement
//     sed -n '$s/^signature=//p' Version.txt.sig | base64 -d > signature.bin
//     openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in statement -sigfile signature.bin
//     sha256sum Version.txt        # the statement's sha256
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/Digests.h"

namespace plat::engine {

struct ListStatement {
    static constexpr std::string_view kHeader = "list-statement 1";
    static constexpr std::string_view kUpdateRole = "update";
    static constexpr std::string_view kOnDemandRole = "on-demand";

    std::string role;
    std::string package;
    std::string target;
    std::string version;
    std::string sha256;  // 64 lowercase hex digits
    int64_t expires = 0;  // seconds since 1970-01-01 00:00 UTC
    // Every key=value line, the known fields included, by key.
    std::map<std::string, std::string> fields;

    // The statement's text (the bytes that are signed): the known fields in the order
    // above, then the other `fields` by key.
    std::string Text() const;
    // The value of a field, absent when the statement has none.
    std::optional<std::string> Field(const std::string& key) const;
};

// "2027-02-02T08:00:00Z"; throws std::invalid_argument for a text of another form.
std::string FormatUtc(int64_t secondsSince1970);
int64_t ParseUtc(std::string_view text);

// SHA-256 of `bytes` as 64 lowercase hex digits.
using plat::crypto::Sha256Hex;

// A signature file taken apart: the statement (its exact signed bytes and its fields)
// and the raw signature.
struct SignedStatement {
    std::string text;       // the signed bytes
    ListStatement statement;
    std::string signature;  // raw bytes
};

// Throws std::invalid_argument naming what is wrong (no header, a line without "=",
// a repeated key, a missing field, no signature line, bad Base64, a bad sha256 or date).
SignedStatement ParseSignatureFile(std::string_view file);
// The signature file's text for a statement text and its raw signature.
std::string SignatureFileText(const std::string& statementText, std::string_view signature);

}  // namespace plat::engine
