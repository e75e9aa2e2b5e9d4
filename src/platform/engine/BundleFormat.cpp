/*
 * Writes and reads the encrypted bundle format. Sealing lays out a plain header, an encrypted
 * table with its tag, then the data cut into chunks; the chunk tags sit inside the table, so the
 * data is sealed first and the table last. Opening runs the other way: header checks, then the
 * table, then the chunks, which worker threads may decrypt in place while the calling thread reads
 * on. Each part has its own nonce and is bound to the header bytes. Encoders and decoders of asset
 * contents mirror each other field by field, so a change to one needs the same change in the
 * other.
 */
#include "platform/engine/BundleFormat.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <variant>

namespace plat::engine {

std::string_view ToString(BundleErrorKind kind) {
    switch (kind) {
        case BundleErrorKind::Io:
            return "unreadable";
        case BundleErrorKind::NotABundle:
            return "not a bundle";
        case BundleErrorKind::UnsupportedVersion:
            return "unsupported format";
        case BundleErrorKind::SizeMismatch:
            return "size mismatch";
        case BundleErrorKind::NoKey:
            return "no decrypt key";
        case BundleErrorKind::DecryptFailed:
            return "decrypt failed";
        case BundleErrorKind::Malformed:
            return "malformed";
    }
    return "error";
}

void MemoryByteSource::Read(uint8_t* dst, size_t n) {
    // pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (n > bytes_.size() - pos_)
        throw BundleError(BundleErrorKind::Io, "read past the end of the bundle bytes");
    // Skipped for zero bytes, since an empty buffer may have a null data pointer, which memcpy
    // does not allow.
    if (n) std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
}

namespace bundle_format {
namespace {

using Span = std::span<uint8_t>;

[[noreturn]] void Malformed(const std::string& what) {
    throw BundleError(BundleErrorKind::Malformed, what);
}

// ---- little-endian writer / bounds-checked reader ----

class Writer {
public:
    // Keeps a reference and appends to it, so the buffer must outlive the writer and may already
    // hold bytes.
    explicit Writer(Bytes& out) : out_(out) {}
    void U8(uint8_t v) { out_.push_back(v); }
    void U16(uint16_t v) { Le(v, 2); }
    void U32(uint32_t v) { Le(v, 4); }
    void U64(uint64_t v) { Le(v, 8); }
    void Raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // A 32-bit byte length, then the bytes with no terminator: "ab" becomes 02 00 00 00 61 62.
    void Str(std::string_view s) {
        if (s.size() > std::numeric_limits<uint32_t>::max())
            throw std::invalid_argument("text too long for a bundle");
        U32(static_cast<uint32_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void Count(size_t n) {
        if (n > std::numeric_limits<uint32_t>::max())
            throw std::invalid_argument("too many items for a bundle");
        U32(static_cast<uint32_t>(n));
    }

private:
    void Le(uint64_t v, int n) {
        // Low byte first on any machine: 0x0102 as two bytes gives 02 01.
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    Bytes& out_;
};

class Reader {
public:
    // Both arguments are kept as views, so the data and the label must outlive the reader.
    Reader(std::span<const uint8_t> data, std::string_view what) : data_(data), what_(what) {}
    size_t remaining() const { return data_.size() - pos_; }
    bool AtEnd() const { return pos_ == data_.size(); }
    uint8_t U8() { return static_cast<uint8_t>(Le(1)); }
    uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
    uint64_t U64() { return Le(8); }
    std::string Str() {
        uint32_t n = U32();
        // The length is checked before the string is built, so a damaged length cannot cause a
        // huge allocation or a read past the end.
        Need(n);
        std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
        pos_ += n;
        return s;
    }
    // Returns a view into the reader's data, not a copy.
    std::span<const uint8_t> Take(size_t n) {
        Need(n);
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    // A count of items that each take at least `minItemSize` bytes: refused
    // when the rest of the data cannot hold them, so no size is trusted blindly.
    uint32_t Count(size_t minItemSize) {
        uint32_t n = U32();
        // Dividing avoids the overflow that n * minItemSize could have. With 20 bytes left and
        // items of at least 8, the limit is 2, so a count of 3 is refused before the caller
        // reserves memory for it.
        if (minItemSize && n > remaining() / minItemSize)
            Malformed(std::string(what_) + ": count " + std::to_string(n) + " exceeds the data");
        return n;
    }
    // Decoders call this last, so leftover bytes are an error and not silently ignored.
    void ExpectEnd() {
        if (!AtEnd())
            Malformed(std::string(what_) + ": " + std::to_string(remaining()) +
                      " unexpected bytes at the end");
    }

private:
    void Need(size_t n) {
        // Every read passes through this check before it moves pos_, which keeps pos_ within the
        // data and remaining() from wrapping.
        if (n > remaining()) Malformed(std::string(what_) + ": data ends early");
    }
    uint64_t Le(int n) {
        Need(static_cast<size_t>(n));
        uint64_t v = 0;
        // Each byte is widened to 64 bits before the shift; as an int it could not be shifted by
        // 32 or more.
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
        pos_ += static_cast<size_t>(n);
        return v;
    }
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    std::string_view what_;
};

// ---- templates ----

void PutTemplate(Writer& w, const ObjectTemplate& t, size_t depth) {
    // The root passes 0 and each level of children adds 1; a node at exactly kMaxTemplateDepth is
    // still written. GetTemplate has the same limit, so what is written can be read back.
    if (depth > kMaxTemplateDepth) throw std::invalid_argument("object tree too deep for a bundle");
    w.Str(t.name);
    w.U8(t.active ? 1 : 0);
    w.Count(t.components.size());
    for (auto& c : t.components) {
        w.Str(c.type);
        w.Count(c.fields.size());
        for (auto& [name, value] : c.fields) {
            w.Str(name);
            // The position of the type in the FieldValue variant is the tag in the file.
            // Reordering its alternatives, or adding one before the last, changes the format and
            // breaks the cases in GetTemplate.
            w.U8(static_cast<uint8_t>(value.index()));
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, bool>) {
                        w.U8(v ? 1 : 0);
                    } else if constexpr (std::is_same_v<V, int64_t>) {
                        w.U64(static_cast<uint64_t>(v));
                    } else if constexpr (std::is_same_v<V, double>) {
                        // Stores the exact bits, so negative zero and NaN values survive the round
                        // trip.
                        w.U64(std::bit_cast<uint64_t>(v));
                    } else if constexpr (std::is_same_v<V, std::string>) {
                        w.Str(v);
                    } else {
                        w.Str(v.path);
                    }
                },
                value);
        }
    }
    w.Count(t.children.size());
    // Children follow their parent directly, depth first, with no size recorded for a subtree; a
    // reader has to decode one child to find the next.
    for (auto& ch : t.children) PutTemplate(w, ch, depth + 1);
}

// Smallest encodings, used to refuse counts the data cannot hold.
constexpr size_t kMinTemplateSize = 4 + 1 + 4 + 4;
// An empty type name (4 length bytes) and a field count of 4 bytes.
constexpr size_t kMinComponentSize = 4 + 4;
// An empty name, the tag, and the one byte of a boolean, which is the shortest value.
constexpr size_t kMinFieldSize = 4 + 1 + 1;
constexpr size_t kMinStringSize = 4;

// Reads the fields in the exact order PutTemplate writes them. The depth check comes before
// anything is read, so deeply nested data ends in an error and not in an exhausted stack.
ObjectTemplate GetTemplate(Reader& r, size_t depth) {
    if (depth > kMaxTemplateDepth)
        Malformed("object tree deeper than " + std::to_string(kMaxTemplateDepth));
    ObjectTemplate t;
    t.name = r.Str();
    uint8_t active = r.U8();
    // Only 0 and 1 are accepted, the two values the writer produces; anything else means the
    // position or the data is wrong.
    if (active > 1) Malformed("object \"" + t.name + "\": bad active flag");
    t.active = active == 1;
    // Count has compared nc with the bytes left, so the reserve below stays in proportion to the
    // data.
    uint32_t nc = r.Count(kMinComponentSize);
    t.components.reserve(nc);
    for (uint32_t i = 0; i < nc; ++i) {
        ComponentTemplate c;
        c.type = r.Str();
        uint32_t nf = r.Count(kMinFieldSize);
        c.fields.reserve(nf);
        for (uint32_t f = 0; f < nf; ++f) {
            std::string name = r.Str();
            uint8_t tag = r.U8();
            FieldValue value;
            // The tags are the variant positions PutTemplate wrote: 0 boolean, 1 integer, 2
            // double, 3 text, 4 object path.
            switch (tag) {
                case 0: {
                    uint8_t b = r.U8();
                    if (b > 1) Malformed("field \"" + name + "\": bad boolean");
                    value = b == 1;
                    break;
                }
                case 1:
                    value = static_cast<int64_t>(r.U64());
                    break;
                case 2:
                    value = std::bit_cast<double>(r.U64());
                    break;
                case 3:
                    value = r.Str();
                    break;
                case 4:
                    value = ObjectPath{r.Str()};
                    break;
                default:
                    // A value carries no length of its own, so an unknown tag cannot be skipped
                    // and the whole tree is refused.
                    Malformed("field \"" + name + "\": unknown value tag " + std::to_string(tag));
            }
            c.fields.emplace_back(std::move(name), std::move(value));
        }
        t.components.push_back(std::move(c));
    }
    uint32_t nch = r.Count(kMinTemplateSize);
    t.children.reserve(nch);
    for (uint32_t i = 0; i < nch; ++i) t.children.push_back(GetTemplate(r, depth + 1));
    return t;
}

// ---- crypto ----

const EVP_CIPHER* Aes128Gcm() {
    // Fetched once, with initialization that is thread-safe in C++, then shared by all threads and
    // never freed.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    return cipher;
}

// Owns one OpenSSL context; copying is off because two owners would free it twice. One context
// serves many parts in turn, as each init call sets a new nonce, but it must not be used by two
// threads at once.
struct CipherCtx {
    CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {
        if (!ctx) throw std::bad_alloc();
    }
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    EVP_CIPHER_CTX* ctx;
};

using Nonce = std::array<uint8_t, 12>;

Nonce PartNonce(const uint8_t* prefix, uint32_t part) {
    Nonce n{};
    std::memcpy(n.data(), prefix, 8);
    // The part number goes in high byte first: part 258 ends the nonce with 00 00 01 02. Part 0 is
    // the table and chunk c is part c + 1. GCM needs a different nonce for each part sealed under
    // one key.
    n[8] = static_cast<uint8_t>(part >> 24);
    n[9] = static_cast<uint8_t>(part >> 16);
    n[10] = static_cast<uint8_t>(part >> 8);
    n[11] = static_cast<uint8_t>(part);
    return n;
}

// Feeds a buffer through EVP in slices an int can count.
template <typename Fn>
bool Sliced(uint8_t* out, const uint8_t* in, size_t n, Fn&& update) {
    // 1 GiB, which fits the int length that EVP takes. A buffer of 2.5 GiB goes through as 1, 1
    // and 0.5 GiB.
    constexpr size_t kSlice = size_t{1} << 30;
    while (n) {
        size_t k = std::min(n, kSlice);
        int outl = 0;
        if (update(out, &outl, in, static_cast<int>(k)) != 1) return false;
        // GCM puts out as many bytes as it takes in, so both pointers move by the same amount.
        out += k;
        in += k;
        n -= k;
    }
    return true;
}

// Encrypts the inputs as one continuous stream, so how they are divided does not affect the
// result. Room for their total length at out and kTagSize bytes at tag are the caller's duty.
void SealPart(CipherCtx& c, std::string_view key, const Nonce& nonce, std::span<const uint8_t> aad,
              const std::vector<std::pair<const uint8_t*, size_t>>& inputs, uint8_t* out,
              uint8_t* tag) {
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    int outl = 0;
    // An update with a null output feeds the additional data: it is covered by the tag but not
    // encrypted.
    if (EVP_EncryptInit_ex2(c.ctx, Aes128Gcm(), k, nonce.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1)
        throw std::runtime_error("bundle encryption failed to start");
    for (auto& [in, n] : inputs) {
        if (!Sliced(out, in, n, [&](uint8_t* o, int* ol, const uint8_t* i, int len) {
                return EVP_EncryptUpdate(c.ctx, o, ol, i, len);
            }))
            throw std::runtime_error("bundle encryption failed");
        out += n;
    }
    // The tag exists only after the final call, so the order of these two matters.
    if (EVP_EncryptFinal_ex(c.ctx, out, &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1)
        throw std::runtime_error("bundle encryption failed to finish");
}

// Decrypts the pieces of one part in place; false when the tag does not match.
bool OpenPart(CipherCtx& c, std::string_view key, const Nonce& nonce, std::span<const uint8_t> aad,
              const std::vector<Span>& pieces, const uint8_t* tag) {
    // Key, nonce and additional data must be the ones used in SealPart; a difference in any of
    // them shows up only as a tag mismatch at the end.
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    int outl = 0;
    if (EVP_DecryptInit_ex2(c.ctx, Aes128Gcm(), k, nonce.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    // Overwrites the pieces with plain text before the tag has been checked. When the result is
    // false their contents must not be used.
    for (auto& p : pieces) {
        if (!Sliced(p.data(), p.data(), p.size(),
                    [&](uint8_t* o, int* ol, const uint8_t* i, int len) {
                        return EVP_DecryptUpdate(c.ctx, o, ol, i, len);
                    }))
            return false;
    }
    // The control call takes a pointer to non-const data, so the const tag is copied first.
    uint8_t tagCopy[kTagSize];
    std::memcpy(tagCopy, tag, kTagSize);
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tagCopy) != 1)
        return false;
    uint8_t end[16];
    // The final call is what compares the tags. GCM writes no further bytes, so the buffer only
    // satisfies the interface.
    return EVP_DecryptFinal_ex(c.ctx, end, &outl) == 1;
}

// HMAC-SHA256 over data fed in pieces. Owns its OpenSSL objects and serves one computation:
// construct, Update as often as needed, then Final once.
class Hmac {
public:
    explicit Hmac(std::string_view key) {
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (!ctx_ || EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size(), params) != 1) {
            // The destructor does not run for a constructor that throws, so what was fetched has
            // to be released here. OpenSSL's free functions accept null.
            Free();
            throw std::runtime_error("HMAC-SHA256 unavailable");
        }
    }
    ~Hmac() { Free(); }
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;
    void Update(std::span<const uint8_t> b) {
        if (!b.empty() && EVP_MAC_update(ctx_, b.data(), b.size()) != 1)
            throw std::runtime_error("HMAC-SHA256 failed");
    }
    std::array<uint8_t, 32> Final() {
        std::array<uint8_t, 32> out{};
        size_t n = 0;
        // A length other than 32 counts as a failure, so the caller never gets a partly filled
        // digest.
        if (EVP_MAC_final(ctx_, out.data(), &n, out.size()) != 1 || n != out.size())
            throw std::runtime_error("HMAC-SHA256 failed");
        return out;
    }

private:
    void Free() {
        EVP_MAC_CTX_free(ctx_);
        // The context goes first, then the algorithm it was made from; nulling both makes a second
        // call harmless.
        EVP_MAC_free(mac_);
        ctx_ = nullptr;
        mac_ = nullptr;
    }
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
};

// Runs before any size is computed, because ChunkCount divides by the chunk size.
void CheckWriterArgs(std::string_view key, uint32_t chunkSize) {
    if (key.size() != kKeySize)
        throw std::invalid_argument("bundle key must be " + std::to_string(kKeySize) +
                                    " bytes, got " + std::to_string(key.size()));
    if (chunkSize < kMinChunkSize || chunkSize > kMaxChunkSize)
        throw std::invalid_argument("bundle chunk size out of range");
}

uint64_t ChunkCount(uint64_t dataLength, uint32_t chunkSize) {
    // Rounds up without adding to dataLength, which could overflow: 10 bytes in chunks of 4 give 2
    // + 1 = 3, 8 bytes give 2, and no data gives 0.
    return dataLength / chunkSize + (dataLength % chunkSize ? 1 : 0);
}

// Seals `tablePrefix` (everything of the table before the chunk count) and
// the data, given as the pieces that follow each other.
Bytes Seal(std::span<const uint8_t> tablePrefix,
           const std::vector<std::span<const uint8_t>>& dataPieces, std::string_view key,
           uint32_t chunkSize) {
    CheckWriterArgs(key, chunkSize);
    uint64_t dataLength = 0;
    for (auto& p : dataPieces) dataLength += p.size();
    uint64_t chunks = ChunkCount(dataLength, chunkSize);
    // Chunk c uses part number c + 1 in 32 bits. This limit keeps that number from wrapping to 0,
    // which is the table's.
    if (chunks >= std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("bundle data too large");
    // The extra 4 bytes hold the chunk count, which stands between the prefix and the tags.
    uint64_t tableLength = tablePrefix.size() + 4 + kTagSize * chunks;
    if (tableLength > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("bundle table too large");

    // Nonce prefix from the content, so equal content seals to equal bytes.
    uint8_t prefix[8];
    {
        // Keyed hash over the chunk size, both lengths and the content. The lengths mark where the
        // table ends and the data begins, so moving a byte from one to the other changes the hash
        // input.
        Hmac h(key);
        Bytes head;
        Writer w(head);
        for (char c : std::string_view("KVAB nonce 1")) w.U8(static_cast<uint8_t>(c));
        w.U32(chunkSize);
        w.U64(tablePrefix.size());
        w.U64(dataLength);
        h.Update(head);
        h.Update(tablePrefix);
        for (auto& p : dataPieces) h.Update(p);
        auto mac = h.Final();
        // Only the first 8 of the 32 hash bytes are kept; PartNonce adds the part number to fill
        // the 12-byte nonce.
        std::memcpy(prefix, mac.data(), sizeof prefix);
    }

    Bytes out;
    out.reserve(kHeaderSize + tableLength + kTagSize + dataLength);
    Writer w(out);
    // OpenSealed reads these fields at fixed offsets: magic at 0, version at 4, flags at 6, chunk
    // size at 8, table length at 12, data length at 16 and the nonce prefix at 24.
    for (char c : kMagic) w.U8(static_cast<uint8_t>(c));
    w.U16(kFormatVersion);
    // The flags field. OpenSealed refuses any value but 0.
    w.U16(0);
    w.U32(chunkSize);
    w.U32(static_cast<uint32_t>(tableLength));
    w.U64(dataLength);
    w.Raw(std::span<const uint8_t>(prefix, sizeof prefix));
    const size_t tableAt = out.size();
    // Copied while out holds nothing but the header. It goes into the tag of every part, so a
    // change to any header byte makes every part fail to open.
    const Bytes aad(out.begin(), out.end());  // the header
    // The full size is set before pointers into the buffer are taken; growing it later could move
    // the storage under them.
    out.resize(tableAt + tableLength + kTagSize + dataLength);

    CipherCtx ctx;
    std::vector<uint8_t> tags(kTagSize * chunks);
    // The order in the file is header, table, table tag, data. The data carries no tags of its own
    // in between.
    uint8_t* dataOut = out.data() + tableAt + tableLength + kTagSize;
    // A cursor into dataPieces that carries on from chunk to chunk, since chunk and piece borders
    // are independent.
    size_t piece = 0, pieceOff = 0;
    for (uint64_t c = 0; c < chunks; ++c) {
        // A full chunk except perhaps the last: 10 bytes in chunks of 4 give 4, 4 and 2.
        uint64_t left = std::min<uint64_t>(chunkSize, dataLength - c * chunkSize);
        std::vector<std::pair<const uint8_t*, size_t>> inputs;
        while (left) {
            auto& p = dataPieces[piece];
            // Pieces of 3 and 7 bytes with chunks of 4: chunk 0 takes 3 + 1, chunk 1 takes 4 and
            // chunk 2 takes the last 2. An empty piece gives a take of 0 and the cursor steps over
            // it.
            size_t take = static_cast<size_t>(std::min<uint64_t>(left, p.size() - pieceOff));
            if (take) inputs.emplace_back(p.data() + pieceOff, take);
            pieceOff += take;
            left -= take;
            if (pieceOff == p.size()) {
                ++piece;
                pieceOff = 0;
            }
        }
        // Encrypted data is as long as the plain data, so chunk c begins at c * chunkSize. Its tag
        // is collected for the table.
        SealPart(ctx, key, PartNonce(prefix, static_cast<uint32_t>(c + 1)), aad, inputs,
                 dataOut + c * chunkSize, tags.data() + c * kTagSize);
    }

    // The table can only be sealed now, because it contains the tags of all chunks. Its own tag
    // thereby vouches for the whole file.
    Bytes table(tablePrefix.begin(), tablePrefix.end());
    Writer tw(table);
    tw.U32(static_cast<uint32_t>(chunks));
    tw.Raw(tags);
    SealPart(ctx, key, PartNonce(prefix, 0), aad, {{table.data(), table.size()}},
             out.data() + tableAt, out.data() + tableAt + tableLength);
    return out;
}

// ---- parallel chunk opening ----

struct ChunkJob {
    // The index is zero-based and selects both the nonce and the tag. The pieces point into asset
    // buffers, which must not be resized or freed until the job has run.
    uint32_t index;
    std::vector<Span> pieces;
};

// Decrypts chunks as they are submitted, on worker threads or on the caller's. It keeps only views
// of the key, header and tags, which must outlive it. Submit may be called until Finish, and the
// decrypted data counts as authentic only if Finish returns true.
class ChunkOpener {
public:
    ChunkOpener(std::string_view key, std::span<const uint8_t> aad, const uint8_t* prefix,
                const uint8_t* tags, uint64_t chunks)
        : key_(key), aad_(aad), prefix_(prefix), tags_(tags) {
        // Small bundles decrypt on the calling thread; large ones fan out while
        // the calling thread keeps reading.
        unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        // Limited to 8, to the hardware threads less the calling one, and to one worker per two
        // chunks. With 8 hardware threads, 5 chunks get min(8, 7, 2) = 2 workers; 3 chunks get
        // none.
        uint64_t workers =
            chunks >= 4 ? std::min<uint64_t>({8, hw > 1 ? hw - 1 : 1, chunks / 2}) : 0;
        for (uint64_t i = 0; i < workers; ++i) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                break;  // fewer helpers (or none: then the calling thread does it all)
            }
        }
    }
    ~ChunkOpener() { Close(); }

    void Submit(ChunkJob job) {
        // Without workers the job is done before this returns, so nothing ever waits in the queue.
        if (threads_.empty()) {
            Run(inlineCtx_, job);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }
    // Relaxed order is enough: during the run this only stops work early, and in Finish the joins
    // have already made the workers' writes visible.
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // Waits for every job; true when all chunks were authentic.
    bool Finish() {
        // The result is read only after the workers are joined; earlier, a job still running could
        // yet fail.
        Close();
        return !failed();
    }

private:
    void Close() {
        {
            std::lock_guard lock(mutex_);
            // Finish closes first and the destructor calls this again, so the second call must do
            // nothing.
            if (closed_) return;
            // Set under the mutex, so that a worker between its test and its wait cannot miss the
            // wake-up and sleep on through the join.
            closed_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    void Work() {
        CipherCtx ctx;
        for (;;) {
            ChunkJob job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
                // The queue is empty here only if closed_ is set. Jobs still queued at closing are
                // therefore taken before a worker leaves.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs after the lock is released; otherwise the workers would decrypt one at a time.
            Run(ctx, job);
        }
    }
    void Run(CipherCtx& ctx, const ChunkJob& job) {
        // After one failure the whole bundle is refused, so the remaining jobs are taken off the
        // queue without being decrypted.
        if (failed()) return;
        // Adds 1 because part 0 is the table, matching the numbering in Seal. The tag is found
        // with the index as it stands.
        if (!OpenPart(ctx, key_, PartNonce(prefix_, job.index + 1), aad_, job.pieces,
                      tags_ + size_t{job.index} * kTagSize))
            failed_.store(true, std::memory_order_relaxed);
    }

    std::string_view key_;
    std::span<const uint8_t> aad_;
    const uint8_t* prefix_;
    const uint8_t* tags_;
    CipherCtx inlineCtx_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<ChunkJob> jobs_;
    bool closed_ = false;
    std::atomic<bool> failed_{false};
};

uint64_t GetLe(const uint8_t* p, int n) {
    // Does no bounds check; the caller guarantees n readable bytes, with n at most 8. The bytes 00
    // 00 01 00 give 65536.
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// One text for both causes, as a failed tag does not tell a wrong key from changed bytes.
const char* kDecryptFailed = "cannot decrypt: wrong key or damaged bundle";

}  // namespace

// ---- public encoders / decoders ----

Bytes EncodeTemplate(const ObjectTemplate& root) {
    Bytes out;
    Writer w(out);
    PutTemplate(w, root, 0);
    return out;
}

Bytes EncodeModel(const std::string& mesh, const ObjectTemplate& root) {
    Bytes out;
    Writer w(out);
    // The mesh name precedes the tree, the order in which DecodeAsset reads them.
    w.Str(mesh);
    PutTemplate(w, root, 0);
    return out;
}

Bytes EncodeSpriteAtlas(const std::vector<std::string>& sprites) {
    Bytes out;
    Writer w(out);
    w.Count(sprites.size());
    for (auto& s : sprites) w.Str(s);
    return out;
}

Bytes EncodeScene(const std::string& sceneName, const std::vector<ObjectTemplate>& roots) {
    Bytes out;
    Writer w(out);
    w.Str(sceneName);
    w.Count(roots.size());
    // Scene roots start at depth 1, as if under a common parent, so a tree in a scene may be one
    // level less deep than a template on its own. The decoder starts at 1 too.
    for (auto& r : roots) PutTemplate(w, r, 1);
    return out;
}

Bytes EncodeManifest(const std::vector<ManifestEntry>& entries) {
    Bytes out;
    Writer w(out);
    w.Count(entries.size());
    for (auto& e : entries) {
        w.Str(e.bundle);
        // The dependency count is written even when it is 0, which is why the decoder expects at
        // least 8 bytes per entry.
        w.Count(e.dependencies.size());
        for (auto& d : e.dependencies) w.Str(d);
    }
    return out;
}

ObjectTemplate DecodeTemplate(std::span<const uint8_t> data) {
    Reader r(data, "object template");
    ObjectTemplate t = GetTemplate(r, 0);
    // A valid tree followed by extra bytes is refused as well.
    r.ExpectEnd();
    return t;
}

std::shared_ptr<Asset> DecodeAsset(AssetKind kind, std::string name, Bytes data) {
    // Built as a separate string because the readers below keep a view of it while name is moved
    // into the asset.
    std::string what = std::string(ToString(kind)) + " \"" + name + "\"";
    switch (kind) {
        case AssetKind::Text:
            // Text takes over the bytes without any check, so this kind cannot be malformed.
            return std::make_shared<TextAsset>(std::move(name), std::move(data));
        case AssetKind::ObjectTemplate: {
            Reader r(data, what);
            ObjectTemplate t = GetTemplate(r, 0);
            // The end check comes before the asset is built, so no asset is made from data that
            // was only partly understood.
            r.ExpectEnd();
            return std::make_shared<ObjectTemplateAsset>(std::move(name), std::move(t));
        }
        case AssetKind::Model: {
            Reader r(data, what);
            std::string mesh = r.Str();
            ObjectTemplate t = GetTemplate(r, 0);
            r.ExpectEnd();
            return std::make_shared<ModelAsset>(std::move(name), std::move(mesh), std::move(t));
        }
        case AssetKind::SpriteAtlas: {
            Reader r(data, what);
            uint32_t n = r.Count(kMinStringSize);
            std::vector<std::string> sprites;
            sprites.reserve(n);
            for (uint32_t i = 0; i < n; ++i) sprites.push_back(r.Str());
            r.ExpectEnd();
            return std::make_shared<SpriteAtlas>(std::move(name), std::move(sprites));
        }
        case AssetKind::Scene: {
            Reader r(data, what);
            std::string sceneName = r.Str();
            uint32_t n = r.Count(kMinTemplateSize);
            std::vector<ObjectTemplate> roots;
            roots.reserve(n);
            for (uint32_t i = 0; i < n; ++i) roots.push_back(GetTemplate(r, 1));
            r.ExpectEnd();
            return std::make_shared<SceneAsset>(std::move(name), std::move(sceneName),
                                                std::move(roots));
        }
        case AssetKind::Manifest: {
            Reader r(data, what);
            // The smallest entry is an empty bundle name (4 bytes) and a dependency count (4
            // bytes).
            uint32_t n = r.Count(kMinStringSize + 4);
            std::vector<ManifestEntry> entries;
            entries.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                ManifestEntry e;
                e.bundle = r.Str();
                uint32_t nd = r.Count(kMinStringSize);
                e.dependencies.reserve(nd);
                for (uint32_t d = 0; d < nd; ++d) e.dependencies.push_back(r.Str());
                entries.push_back(std::move(e));
            }
            r.ExpectEnd();
            try {
                return std::make_shared<AssetBundleManifest>(std::move(name), std::move(entries));
            } catch (const std::invalid_argument& e) {
                // Rethrown as a BundleError, since LoadFromFile would report a plain exception as
                // an unreadable file and this one is a content error.
                Malformed(e.what());
            }
        }
    }
    // Reached for a number outside the enum. Malformed never returns, so the function needs no
    // return value here.
    Malformed("unknown asset kind " + std::to_string(static_cast<int>(kind)));
}

Bytes SealBundle(std::string_view bundleName, const std::vector<AssetRecord>& assets,
                 std::string_view key, uint32_t chunkSize) {
    Bytes prefix;
    Writer w(prefix);
    w.Str(bundleName);
    w.Count(assets.size());
    std::vector<std::span<const uint8_t>> pieces;
    pieces.reserve(assets.size());
    for (auto& a : assets) {
        // One table record per asset: kind, name and length. No offset is stored, because the data
        // follows in the same order without gaps and the reader derives each position from the
        // lengths.
        w.U8(static_cast<uint8_t>(a.kind));
        w.Str(a.name);
        w.U64(a.data.size());
        // A view of the caller's bytes, which stays valid because sealing finishes before this
        // function returns.
        pieces.emplace_back(a.data);
    }
    return Seal(prefix, pieces, key, chunkSize);
}

Bytes SealRawForTests(std::span<const uint8_t> table, std::span<const uint8_t> data,
                      std::string_view key, uint32_t chunkSize) {
    // Takes the table bytes as they are, without the records SealBundle would build, so it can
    // produce sealed files whose table OpenSealed refuses.
    return Seal(table, {data}, key, chunkSize);
}

// Reads the source strictly from front to back, so it also suits sources that cannot seek. Each
// failure throws, and no partial result is returned.
OpenedBundle OpenSealed(BundleByteSource& source, std::string_view key) {
    const uint64_t size = source.Size();
    uint8_t header[kHeaderSize];
    if (size < kHeaderSize) {
        size_t n = static_cast<size_t>(size);
        // A short file is still read, to tell a foreign file from a cut one: 20 bytes with another
        // magic are not a bundle, while fewer than 4 bytes count as truncated.
        source.Read(header, n);
        if (n >= 4 && std::memcmp(header, kMagic, 4) != 0)
            throw BundleError(BundleErrorKind::NotABundle, "not a bundle file");
        throw BundleError(BundleErrorKind::SizeMismatch,
                          "truncated: " + std::to_string(size) + " bytes, less than a header");
    }
    source.Read(header, kHeaderSize);
    if (std::memcmp(header, kMagic, 4) != 0)
        throw BundleError(BundleErrorKind::NotABundle, "not a bundle file");
    const auto version = static_cast<uint16_t>(GetLe(header + 4, 2));
    const auto flags = static_cast<uint16_t>(GetLe(header + 6, 2));
    // Checked before the other fields, whose meaning holds only for this version.
    if (version != kFormatVersion || flags != 0)
        throw BundleError(BundleErrorKind::UnsupportedVersion,
                          "bundle format version " + std::to_string(version) + " flags " +
                              std::to_string(flags) + " is not supported");
    const auto chunkSize = static_cast<uint32_t>(GetLe(header + 8, 4));
    const auto tableLength = static_cast<uint32_t>(GetLe(header + 12, 4));
    const uint64_t dataLength = GetLe(header + 16, 8);
    const uint8_t* prefix = header + 24;
    // A damaged header shows here or, at the latest, when the table fails to open.
    const uint64_t fixed = kHeaderSize + uint64_t{tableLength} + kTagSize;
    // The chunk size is checked before it is used as a divisor. A data length above the file size
    // is refused before the sum, which it could otherwise overflow.
    if (chunkSize < kMinChunkSize || chunkSize > kMaxChunkSize || dataLength > size ||
        fixed + dataLength != size) {
        // The largest value only marks a sum that was not computed; the message then says "more"
        // in place of a number.
        uint64_t expected =
            dataLength > size ? std::numeric_limits<uint64_t>::max() : fixed + dataLength;
        throw BundleError(
            BundleErrorKind::SizeMismatch,
            "damaged or truncated: " + std::to_string(size) + " bytes, the header declares " +
                (expected == std::numeric_limits<uint64_t>::max() ? std::string("more")
                                                                  : std::to_string(expected)));
    }
    // Asked for only after the header checks, so a foreign or truncated file is reported as such
    // even when no key is set.
    if (key.size() != kKeySize)
        throw BundleError(BundleErrorKind::NoKey, "no 16-byte decrypt key is set");
    const uint64_t chunks = ChunkCount(dataLength, chunkSize);
    // Room for the chunk count and one tag per chunk is the least a table needs. A shorter one
    // comes from a damaged header, so it gets the same error as a failed tag.
    if (uint64_t{tableLength} < 4 + kTagSize * chunks)
        throw BundleError(BundleErrorKind::DecryptFailed, kDecryptFailed);

    std::span<const uint8_t> aad(header, kHeaderSize);
    Bytes table(tableLength);
    uint8_t tableTag[kTagSize];
    source.Read(table.data(), table.size());
    source.Read(tableTag, kTagSize);
    {
        CipherCtx ctx;
        // The header is additional data here, so success also confirms the lengths and the nonce
        // prefix read from it.
        if (!OpenPart(ctx, key, PartNonce(prefix, 0), aad, {Span(table)}, tableTag))
            throw BundleError(BundleErrorKind::DecryptFailed, kDecryptFailed);
    }

    // The table is authentic from here on; still, refuse what this reader
    // cannot use rather than trust it.
    OpenedBundle out;
    Reader r(table, "bundle table");
    out.name = r.Str();
    // The smallest record has 1 byte of kind, 4 of name length and 8 of data length.
    uint32_t count = r.Count(1 + 4 + 8);
    out.assets.resize(count);
    uint64_t total = 0;
    std::unordered_set<std::string> names;
    for (auto& a : out.assets) {
        uint8_t kind = r.U8();
        if (kind < static_cast<uint8_t>(AssetKind::Text) ||
            kind > static_cast<uint8_t>(AssetKind::Manifest))
            Malformed("unknown asset kind " + std::to_string(kind));
        a.kind = static_cast<AssetKind>(kind);
        a.name = r.Str();
        // Names are compared in lower case because LoadAsset ignores case; with both "Hero" and
        // "hero" one of them could be hidden.
        if (!names.insert(BundleFileName(a.name)).second)
            Malformed("asset \"" + a.name + "\" appears twice");
        uint64_t len = r.U64();
        // total never exceeds dataLength, so the subtraction cannot wrap, whereas total + len
        // could. With 100 bytes of data and 70 used, a length of 31 is refused.
        if (len > dataLength - total) Malformed("asset lengths exceed the data");
        total += len;
        // Buffers get their final size now, since the decryption jobs will hold pointers into
        // them.
        a.data.resize(static_cast<size_t>(len));
    }
    if (total != dataLength) Malformed("asset lengths do not add up to the data");
    if (r.U32() != chunks) Malformed("chunk count does not match the data");
    // Points into table, which therefore has to stay unchanged until the opener is finished.
    const uint8_t* tags = r.Take(kTagSize * chunks).data();
    r.ExpectEnd();

    // Declared after out and table so that it is destroyed before them: if a read below throws,
    // its destructor joins the workers while the buffers they use still exist.
    ChunkOpener opener(key, aad, prefix, tags, chunks);
    size_t asset = 0, assetOff = 0;
    // Stops reading once a chunk has failed, as the result is already lost; Finish reports it.
    for (uint64_t c = 0; c < chunks && !opener.failed(); ++c) {
        uint64_t left = std::min<uint64_t>(chunkSize, dataLength - c * chunkSize);
        ChunkJob job{static_cast<uint32_t>(c), {}};
        while (left) {
            Bytes& d = out.assets[asset].data;
            size_t take = static_cast<size_t>(std::min<uint64_t>(left, d.size() - assetOff));
            if (take) {
                // Encrypted bytes are read straight into the asset's buffer and decrypted there.
                // Only this thread touches the source, and it fills a chunk completely before
                // submitting it.
                source.Read(d.data() + assetOff, take);
                job.pieces.emplace_back(d.data() + assetOff, take);
            }
            assetOff += take;
            left -= take;
            // Moves on when an asset is full, and also past an empty one, which adds no piece. The
            // lengths add up to dataLength, so the index stays in range while bytes are left.
            if (assetOff == d.size()) {
                ++asset;
                assetOff = 0;
            }
        }
        opener.Submit(std::move(job));
    }
    // Waits for all workers before out is returned, so no thread still writes to its buffers.
    if (!opener.Finish()) throw BundleError(BundleErrorKind::DecryptFailed, kDecryptFailed);
    return out;
}

}  // namespace bundle_format
}  // namespace plat::engine
