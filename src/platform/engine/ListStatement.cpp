#include "platform/engine/ListStatement.h"

#include <cctype>
#include <ctime>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/engine/Crypto.h"

namespace plat::engine {
namespace {

constexpr std::string_view kSignatureKey = "signature=";
const char* const kKnown[] = {"role", "package", "target", "version", "sha256", "expires"};

bool IsLowerHex(std::string_view s, size_t length) {
    if (s.size() != length) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    return true;
}

}  // namespace

std::string FormatUtc(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) throw std::invalid_argument("time out of range");
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

int64_t ParseUtc(std::string_view text) {
    // Exactly YYYY-MM-DDTHH:MM:SSZ.
    const std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    bool ok = text.size() == shape.size();
    for (size_t i = 0; ok && i < shape.size(); ++i)
        ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                             : text[i] == shape[i];
    if (!ok) throw std::invalid_argument("not a UTC time of the form 2027-02-02T08:00:00Z: \"" +
                                         std::string(text) + "\"");
    auto num = [&](size_t at, size_t n) { return std::stoi(std::string(text.substr(at, n))); };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    const int64_t seconds = static_cast<int64_t>(timegm(&tm));
    // timegm folds 2027-02-31 into March: such a date is no date.
    if (FormatUtc(seconds) != text)
        throw std::invalid_argument("not a valid date: \"" + std::string(text) + "\"");
    return seconds;
}

std::string ListStatement::Text() const {
    std::string text(kHeader);
    text += "\n";
    auto line = [&](std::string_view key, const std::string& value) {
        if (value.find_first_of("\r\n") != std::string::npos)
            throw std::invalid_argument("statement field " + std::string(key) +
                                        " holds a line break");
        text.append(key).append("=").append(value).append("\n");
    };
    line("role", role);
    line("package", package);
    line("target", target);
    line("version", version);
    line("sha256", sha256);
    line("expires", FormatUtc(expires));
    const std::set<std::string> known(std::begin(kKnown), std::end(kKnown));
    for (const auto& [key, value] : fields) {
        if (known.count(key)) continue;
        if (key.empty() || key.find_first_of("=\r\n") != std::string::npos ||
            key + "=" == kSignatureKey)
            throw std::invalid_argument("bad statement key \"" + key + "\"");
        line(key, value);
    }
    return text;
}

std::optional<std::string> ListStatement::Field(const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return it->second;
}

SignedStatement ParseSignatureFile(std::string_view file) {
    auto fail = [](const std::string& why) -> void {
        throw std::invalid_argument("not a list statement: " + why);
    };
    if (file.find('\r') != std::string_view::npos) fail("it holds a carriage return");
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < file.size();) {
        size_t lf = file.find('\n', at);
        if (lf == std::string_view::npos) {
            lines.push_back(file.substr(at));
            break;
        }
        lines.push_back(file.substr(at, lf - at));
        at = lf + 1;
    }
    if (lines.empty() || lines.front() != ListStatement::kHeader)
        fail("its first line is not \"" + std::string(ListStatement::kHeader) + "\"");
    if (lines.size() < 2 || lines.back().substr(0, kSignatureKey.size()) != kSignatureKey)
        fail("its last line is not the signature line");
    SignedStatement out;
    const size_t signedEnd = file.size() - lines.back().size() - (file.back() == '\n' ? 1 : 0);
    out.text = std::string(file.substr(0, signedEnd));
    try {
        auto raw = Base64Decode(lines.back().substr(kSignatureKey.size()));
        out.signature.assign(raw.begin(), raw.end());
    } catch (const std::invalid_argument&) {
        fail("its signature line is no Base64");
    }
    ListStatement& s = out.statement;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        std::string_view l = lines[i];
        size_t eq = l.find('=');
        if (eq == std::string_view::npos || eq == 0) fail("line " + std::to_string(i + 1) + " is no key=value");
        std::string key(l.substr(0, eq));
        if (!s.fields.emplace(key, std::string(l.substr(eq + 1))).second)
            fail("the key " + key + " is given twice");
    }
    for (const char* key : kKnown)
        if (!s.fields.count(key)) fail(std::string("it has no ") + key);
    s.role = s.fields["role"];
    s.package = s.fields["package"];
    s.target = s.fields["target"];
    s.version = s.fields["version"];
    s.sha256 = s.fields["sha256"];
    if (!IsLowerHex(s.sha256, 64)) fail("its sha256 is not 64 lowercase hex digits");
    try {
        s.expires = ParseUtc(s.fields["expires"]);
    } catch (const std::invalid_argument& e) {
        fail(std::string("its expiry is ") + e.what());
    }
    return out;
}

std::string SignatureFileText(const std::string& statementText, std::string_view signature) {
    return statementText + std::string(kSignatureKey) + Base64Encode(signature) + "\n";
}

}  // namespace plat::engine
