/*
 * Packs a script module into one self-checking byte image and parses such an image back. Encode
 * validates the fields, writes a header, four length-prefixed sections and a trailing hash; Decode
 * reads them in the same order through a bounds-tracking cursor and applies the same name, version
 * and text-only rules. The two must change together, since the layout exists only as the order of
 * their calls. Encode throws on bad fields, while Decode reports bad bytes through the problem and
 * error of its result.
 */
#include "platform/script/ModuleImage.h"

#include <cstring>
#include <stdexcept>

namespace plat::script {

namespace {

constexpr size_t kMaxName = 128;
constexpr size_t kMaxVersion = 64;
constexpr size_t kMaxSection = 64u * 1024u * 1024u;

// Lua marks precompiled chunks with ESC; they must never reach the loader.
bool LooksBinary(std::string_view code) {
    return !code.empty() && code.front() == '\x1b';
}

// Printable ASCII up to the limit; an empty version passes.
bool IsValidVersion(std::string_view v) {
    if (v.size() > kMaxVersion) return false;
    for (unsigned char c : v)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
// Integers are stored low byte first whatever the host order: 0x01020304 becomes 04 03 02 01.
// Reader::Uint reverses this.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBytes(std::vector<uint8_t>& out, std::string_view s) {
    // resize + copy: gcc 12 sees an overflow in the inlined insert of a char range.
    if (s.empty()) return;
    size_t at = out.size();
    out.resize(at + s.size());
    std::memcpy(out.data() + at, s.data(), s.size());
}

// Forward-only cursor that borrows the vector, which must outlive it. Uint and Text do no bounds
// checks, so call Has for the same byte count first.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
    // Subtracting keeps a huge n from wrapping, as pos_ + n could; it relies on pos_ never passing
    // the end.
    bool Has(size_t n) const { return b_.size() - pos_ >= n; }
    size_t pos() const { return pos_; }
    uint64_t Uint(int width) {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(b_[pos_ + i]) << (8 * i);
        pos_ += width;
        return v;
    }
    std::string Text(size_t n) {
        std::string s(reinterpret_cast<const char*>(b_.data() + pos_), n);
        pos_ += n;
        return s;
    }

private:
    const std::vector<uint8_t>& b_;
    size_t pos_ = 0;
};

}  // namespace

std::string_view ToString(ModuleKind kind) {
    switch (kind) {
        case ModuleKind::Library:
            return "library";
        case ModuleKind::HotUpdate:
            return "hot-update";
    }
    return "unknown";
}

// FNV-1a: XOR first, then multiply, modulo 2^64. Empty input returns the seed, so passing an
// earlier result as the seed continues that hash over more data.
uint64_t Fnv1a64(const void* data, size_t size, uint64_t seed) {
    uint64_t h = seed;
    auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Barring a leading dot rules out "." and ".."; later dots are fine, as in "ui.menu".
bool ModuleImage::IsValidName(std::string_view name) {
    if (name.empty() || name.size() > kMaxName || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::vector<uint8_t> ModuleImage::Encode() const {
    if (!IsValidName(name)) throw std::invalid_argument("invalid module name '" + name + "'");
    if (!IsValidVersion(version)) throw std::invalid_argument("invalid module version");
    if (LooksBinary(code) || LooksBinary(metadata))
        throw std::invalid_argument("module " + name +
                                    ": binary chunks cannot be packed, give source text");
    // Together with the name and version limits, this guarantees that the length casts below lose
    // nothing.
    if (code.size() > kMaxSection || metadata.size() > kMaxSection)
        throw std::invalid_argument("module " + name + ": section too large");
    std::vector<uint8_t> out;
    // Fixed fields take 28 bytes (8 header, 2+2+4+4 lengths, 8 hash), so 32 covers them without
    // regrowth.
    out.reserve(32 + name.size() + version.size() + code.size() + metadata.size());
    PutBytes(out, kMagic);
    PutU16(out, kFormatVersion);
    out.push_back(static_cast<uint8_t>(kind));
    out.push_back(0);
    PutU16(out, static_cast<uint16_t>(name.size()));
    PutBytes(out, name);
    PutU16(out, static_cast<uint16_t>(version.size()));
    PutBytes(out, version);
    PutU32(out, static_cast<uint32_t>(code.size()));
    PutBytes(out, code);
    PutU32(out, static_cast<uint32_t>(metadata.size()));
    PutBytes(out, metadata);
    // The arguments are evaluated before PutU64 appends, so the hash covers every byte before
    // itself.
    PutU64(out, Fnv1a64(out.data(), out.size()));
    return out;
}

DecodedImage ModuleImage::Decode(const std::vector<uint8_t>& bytes) {
    auto fail = [](ImageProblem p, std::string why) {
        DecodedImage d;
        d.problem = p;
        d.error = std::move(why);
        return d;
    };
    Reader r(bytes);
    // Eight bytes cover the whole fixed header, so the reads down to the flags need no further
    // checks.
    if (!r.Has(8) || r.Text(4) != kMagic)
        return fail(ImageProblem::Malformed, "not a module image");
    auto format = static_cast<uint16_t>(r.Uint(2));
    if (format == 0) return fail(ImageProblem::Malformed, "image format version 0");
    // Refused before anything else is read, because a later format may lay out the rest
    // differently.
    if (format > kFormatVersion)
        return fail(ImageProblem::Unsupported,
                    "image format version " + std::to_string(format) + " is not implemented");
    auto kindByte = static_cast<uint8_t>(r.Uint(1));
    auto flags = static_cast<uint8_t>(r.Uint(1));
    if (flags != 0)
        return fail(ImageProblem::Unsupported,
                    "image flags " + std::to_string(flags) + " are not implemented");
    if (kindByte > static_cast<uint8_t>(ModuleKind::HotUpdate))
        return fail(ImageProblem::Malformed, "unknown module kind " + std::to_string(kindByte));

    ModuleImage img;
    img.kind = static_cast<ModuleKind>(kindByte);
    // Reads a length of `width` bytes, then that many bytes of text. The length is checked against
    // both the limit and the remaining input before Text allocates; a name length of 129 fails
    // even if the bytes are there.
    auto field = [&](int width, size_t limit, std::string& out) {
        if (!r.Has(width)) return false;
        size_t n = r.Uint(width);
        if (n > limit || !r.Has(n)) return false;
        out = r.Text(n);
        return true;
    };
    if (!field(2, kMaxName, img.name) || !field(2, kMaxVersion, img.version) ||
        !field(4, kMaxSection, img.code) || !field(4, kMaxSection, img.metadata))
        return fail(ImageProblem::Malformed, "truncated image");
    // End of the hashed range, taken before the stored hash is read.
    size_t bodyEnd = r.pos();
    if (!r.Has(8)) return fail(ImageProblem::Malformed, "truncated image");
    uint64_t sum = r.Uint(8);
    if (r.Has(1)) return fail(ImageProblem::Malformed, "trailing bytes after the image");
    if (sum != Fnv1a64(bytes.data(), bodyEnd))
        return fail(ImageProblem::Malformed, "checksum mismatch");
    if (!IsValidName(img.name)) return fail(ImageProblem::Malformed, "invalid module name");
    if (!IsValidVersion(img.version))
        return fail(ImageProblem::Malformed, "invalid module version");
    if (LooksBinary(img.code) || LooksBinary(img.metadata))
        return fail(ImageProblem::Malformed, "module " + img.name + " carries a binary chunk");
    DecodedImage d;
    d.image = std::move(img);
    return d;
}

}  // namespace plat::script
