// The bundle file format on its own: round trips, determinism, and refusal of
// every damaged, truncated or wrongly keyed file.
#include "platform/engine/BundleFormat.h"

#include <gtest/gtest.h>

#include "platform/bundle/BundleTestSupport.h"

namespace {

using namespace plat::engine;
namespace bf = plat::engine::bundle_format;
using bundle_test::AsBytes;
using bundle_test::MakeKey;

// MakeKey gives the same text for the same seed, so each seal made with this key can be compared
// byte for byte with another one.
const std::string kKey = MakeKey(1);

// Positions matter here: EveryAssetKindRoundTrips decodes records[2] to records[6] by index, and
// the determinism test flips the last byte of record 0, which therefore must not be empty. Add new
// records at the end.
std::vector<bf::AssetRecord> EveryKind() {
    // One template serves the object, model and scene records, so their decoded roots can all be
    // compared with a single freshly built SampleTemplate().
    ObjectTemplate t = bundle_test::SampleTemplate();
    return {
        {AssetKind::Text, "System.dll", AsBytes("module bytes \x01\x02")},
        {AssetKind::Text, "Empty", {}},
        {AssetKind::ObjectTemplate, "Entry", bf::EncodeTemplate(t)},
        {AssetKind::Model, "Hero", bf::EncodeModel("HeroMesh", t)},
        {AssetKind::SpriteAtlas, "Main", bf::EncodeSpriteAtlas({"icon", "frame"})},
        {AssetKind::Scene, "Battle",
         bf::EncodeScene("BattleScene", {t, bundle_test::Obj("Light")})},
        {AssetKind::Manifest, "AssetBundleManifest",
         bf::EncodeManifest({{"AppRes/A.prefab", {"B.bytes", "C.bytes"}}, {"B.bytes", {}}})},
    };
}

// The tests read the result after src, and often the sealed file too, has been destroyed, so an
// OpenedBundle has to hold its own copy of names and data.
bf::OpenedBundle Open(const Bytes& file, std::string_view key = kKey) {
    MemoryByteSource src(file);
    return bf::OpenSealed(src, key);
}

// Turns a refusal into its kind so a test can compare it. Only BundleError is caught; any other
// exception leaves the function and fails the test.
BundleErrorKind OpenError(const Bytes& file, std::string_view key = kKey) {
    try {
        Open(file, key);
    } catch (const BundleError& e) {
        return e.kind();
    }
    // Reached only when nothing was thrown. The failure is recorded here, and Io is a kind that no
    // caller in these tests expects, so the caller's comparison fails as well.
    ADD_FAILURE() << "the bundle opened";
    return BundleErrorKind::Io;
}

TEST(BundleFormat, EveryAssetKindRoundTrips) {
    auto records = EveryKind();
    auto opened = Open(bf::SealBundle("AppRes/All.bytes", records, kKey));
    EXPECT_EQ(opened.name, "AppRes/All.bytes");
    // Fatal on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(opened.assets.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(opened.assets[i].kind, records[i].kind);
        EXPECT_EQ(opened.assets[i].name, records[i].name);
        EXPECT_EQ(opened.assets[i].data, records[i].data) << records[i].name;
    }

    ObjectTemplate t = bundle_test::SampleTemplate();
    // The three leading bytes are the UTF-8 byte order mark; text() has to return the content
    // without it. The cast gives null for a wrong asset class, so each cast below is asserted
    // before it is used.
    auto text = std::dynamic_pointer_cast<TextAsset>(
        bf::DecodeAsset(AssetKind::Text, "x", AsBytes("\xEF\xBB\xBFhi")));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), "hi");
    auto tmpl = std::dynamic_pointer_cast<ObjectTemplateAsset>(
        bf::DecodeAsset(AssetKind::ObjectTemplate, "Entry", records[2].data));
    ASSERT_TRUE(tmpl);
    EXPECT_EQ(tmpl->root(), t);
    auto model = std::dynamic_pointer_cast<ModelAsset>(
        bf::DecodeAsset(AssetKind::Model, "Hero", records[3].data));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->mesh(), "HeroMesh");
    EXPECT_EQ(model->root(), t);
    auto atlas = std::dynamic_pointer_cast<SpriteAtlas>(
        bf::DecodeAsset(AssetKind::SpriteAtlas, "Main", records[4].data));
    ASSERT_TRUE(atlas);
    EXPECT_EQ(atlas->sprites(), (std::vector<std::string>{"icon", "frame"}));
    auto scene = std::dynamic_pointer_cast<SceneAsset>(
        bf::DecodeAsset(AssetKind::Scene, "Battle", records[5].data));
    ASSERT_TRUE(scene);
    EXPECT_EQ(scene->sceneName(), "BattleScene");
    ASSERT_EQ(scene->roots().size(), 2u);
    EXPECT_EQ(scene->roots()[0], t);
    auto manifest = std::dynamic_pointer_cast<AssetBundleManifest>(
        bf::DecodeAsset(AssetKind::Manifest, "AssetBundleManifest", records[6].data));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->GetDirectDependencies("AppRes/A.prefab"),
              (std::vector<std::string>{"B.bytes", "C.bytes"}));
    // Bundle files are lower-case names, so the manifest answers regardless of case.
    EXPECT_EQ(manifest->GetDirectDependencies("appres/a.PREFAB").size(), 2u);
    // An unknown bundle answers with an empty list and does not throw.
    EXPECT_TRUE(manifest->GetDirectDependencies("Unknown.bytes").empty());
    // Names come back in the case they were stored in. B.bytes is listed although it has no
    // dependencies, while C.bytes, which occurs only as a dependency, is not.
    EXPECT_EQ(manifest->GetAllAssetBundles(),
              (std::vector<std::string>{"AppRes/A.prefab", "B.bytes"}));
}

TEST(BundleFormat, DataSpreadOverManyChunksRoundTrips) {
    // Chunk sizes that cut assets at odd places; small ones also run the
    // parallel decryption path (many chunks).
    std::vector<bf::AssetRecord> records;
    for (int i = 0; i < 7; ++i) {
        // Sizes run from 5 bytes (i = 0) to 5987 (i = 6), with part3 at exactly 3 * 997 = 2991.
        // Together they make 20967 bytes, which needs 1311 pieces at a chunk size of 16.
        Bytes data(static_cast<size_t>(i * 997 + (i == 3 ? 0 : 5)));
        // As 31 is odd, the values repeat only after 256 bytes, so two neighbouring 16-byte chunks
        // never look alike. Adding i makes equal positions in different parts differ, which
        // exposes data handed to the wrong asset.
        for (size_t b = 0; b < data.size(); ++b) data[b] = static_cast<uint8_t>(b * 31 + i);
        records.push_back({AssetKind::Text, "part" + std::to_string(i), std::move(data)});
    }
    for (uint32_t chunk : {16u, 17u, 1000u, 4096u, bf::kDefaultChunkSize}) {
        SCOPED_TRACE(chunk);
        auto opened = Open(bf::SealBundle("big.bytes", records, kKey, chunk));
        ASSERT_EQ(opened.assets.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i)
            EXPECT_EQ(opened.assets[i].data, records[i].data);
    }
}

TEST(BundleFormat, SameContentSealsToSameBytesAndOtherContentDoesNot) {
    auto a = bf::SealBundle("x.bytes", EveryKind(), kKey);
    EXPECT_EQ(a, bf::SealBundle("x.bytes", EveryKind(), kKey));
    // The key and the bundle name both shape the output, even when the assets are identical.
    EXPECT_NE(a, bf::SealBundle("x.bytes", EveryKind(), MakeKey(2)));
    EXPECT_NE(a, bf::SealBundle("y.bytes", EveryKind(), kKey));
    auto changed = EveryKind();
    // Changes the last byte from 0x02 to 0x03 and keeps the length, so the two files have the same
    // layout and their nonce bytes can be compared at the same offsets.
    changed[0].data.back() ^= 1;
    auto b = bf::SealBundle("x.bytes", changed, kKey);
    ASSERT_EQ(a.size(), b.size());
    // The nonce follows the content: a changed asset gets a fresh nonce prefix.
    EXPECT_NE(Bytes(a.begin() + 24, a.begin() + 32), Bytes(b.begin() + 24, b.begin() + 32));
}

TEST(BundleFormat, WrongOrMissingKeyIsRefused) {
    auto file = bf::SealBundle("x.bytes", EveryKind(), kKey);
    // A usable key that is merely the wrong one fails at decryption. A key of unusable length,
    // such as the empty or the 5-character one below, is reported as NoKey instead.
    EXPECT_EQ(OpenError(file, MakeKey(3)), BundleErrorKind::DecryptFailed);
    EXPECT_EQ(OpenError(file, ""), BundleErrorKind::NoKey);
    EXPECT_EQ(OpenError(file, "short"), BundleErrorKind::NoKey);
    // When sealing, a bad key is the caller's mistake, hence std::invalid_argument and not a
    // BundleError.
    EXPECT_THROW(bf::SealBundle("x.bytes", {}, "short"), std::invalid_argument);
}

TEST(BundleFormat, EveryFlippedByteIsRefused) {
    // Multi-chunk, so header, table, table tag, data and chunk boundaries are all hit.
    std::vector<bf::AssetRecord> records = {{AssetKind::Text, "a", Bytes(100, 7)},
                                            {AssetKind::Text, "b", AsBytes("tail")}};
    // The assets hold 100 + 4 = 104 bytes, so chunks of 32 give three full ones and a last one of
    // 8 bytes. Asset "b" starts at offset 100, inside that last chunk.
    auto file = bf::SealBundle("flip.bytes", records, kKey, 32);
    for (size_t pos = 0; pos < file.size(); ++pos) {
        // The lowest and the highest bit are tried in turn; XOR with a non-zero mask always
        // changes the byte.
        for (uint8_t mask : {0x01, 0x80}) {
            Bytes damaged = file;
            damaged[pos] ^= mask;
            MemoryByteSource src(damaged);
            // Only the exception type is checked, since the kind depends on the place: a damaged
            // magic is NotABundle, for instance, and a damaged version UnsupportedVersion.
            EXPECT_THROW(bf::OpenSealed(src, kKey), BundleError) << "byte " << pos;
        }
    }
}

TEST(BundleFormat, EveryTruncationAndAnyExtraByteIsRefused) {
    // 70 bytes in chunks of 32 make two full chunks and one of 6, so the cuts fall inside chunks
    // as well as exactly between them.
    auto file = bf::SealBundle("cut.bytes", {{AssetKind::Text, "a", Bytes(70, 1)}}, kKey, 32);
    // Runs from the empty file up to one byte short of the whole; the complete file is left out
    // because it would open.
    for (size_t len = 0; len < file.size(); ++len) {
        Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(len));
        MemoryByteSource src(cut);
        EXPECT_THROW(bf::OpenSealed(src, kKey), BundleError) << "length " << len;
    }
    Bytes longer = file;
    longer.push_back(0);
    // One byte too many or too few is reported as a size problem, not as failed decryption.
    EXPECT_EQ(OpenError(longer), BundleErrorKind::SizeMismatch);
    Bytes shorter(file.begin(), file.end() - 1);
    EXPECT_EQ(OpenError(shorter), BundleErrorKind::SizeMismatch);
}

TEST(BundleFormat, HeaderProblemsAreNamed) {
    auto file = bf::SealBundle("x.bytes", EveryKind(), kKey);
    Bytes magic = file;
    magic[0] = 'Z';
    EXPECT_EQ(OpenError(magic), BundleErrorKind::NotABundle);
    // These 13 bytes end well before the nonce prefix, which reaches to byte 32, yet the answer is
    // NotABundle. The magic must therefore be judged before the file is measured against the full
    // header.
    EXPECT_EQ(OpenError(AsBytes("PK\x03\x04 some zip")), BundleErrorKind::NotABundle);
    Bytes version = file;
    version[4] = 2;
    EXPECT_EQ(OpenError(version), BundleErrorKind::UnsupportedVersion);
    Bytes flags = file;
    // A flag bit that is not known gets the same answer as a newer version, so a reader does not
    // guess at a layout it cannot handle.
    flags[6] = 1;
    EXPECT_EQ(OpenError(flags), BundleErrorKind::UnsupportedVersion);
    // With no bytes at all there is no magic to judge, so this counts as a size problem.
    EXPECT_EQ(OpenError({}), BundleErrorKind::SizeMismatch);
}

// Builds the part of a table that precedes the chunk count.
struct Table {
    // Each method appends here and returns *this, so calls can be chained on a temporary; taking
    // .b at the end copies the bytes before that temporary is gone.
    Bytes b;
    Table& U8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Table& U32(uint32_t v) {
        // Lowest byte first, whatever the host's byte order: 1000000 (0xF4240) becomes 40 42 0F
        // 00.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Table& U64(uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // A 4-byte length, then the characters without a terminator: "a" becomes 01 00 00 00 61. Cases
    // that need a lying length write U32 alone.
    Table& Str(std::string_view s) {
        U32(static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

TEST(BundleFormat, AuthenticButMalformedTablesAreRefused) {
    // A writer bug or a foreign tool can produce a table that decrypts fine
    // but does not add up; none of it may be trusted.
    struct Case {
        const char* what;
        Bytes table;
        Bytes data;
    };
    // A table holds the bundle name and the asset count, then per asset a kind byte, the name and
    // a 64-bit length. The lengths must add up to the data exactly: with 4 bytes of data both 99
    // and 2 are refused. In the duplicate case 2 + 2 = 4 fits, so only the names "a" and "A"
    // clash, which shows that case is ignored.
    std::vector<Case> cases = {
        {"count beyond the table", Table().Str("x").U32(1000000).b, {}},
        {"length beyond the data", Table().Str("x").U32(1).U8(1).Str("a").U64(99).b, Bytes(4)},
        {"lengths short of the data", Table().Str("x").U32(1).U8(1).Str("a").U64(2).b, Bytes(4)},
        {"unknown kind", Table().Str("x").U32(1).U8(9).Str("a").U64(4).b, Bytes(4)},
        {"kind zero", Table().Str("x").U32(1).U8(0).Str("a").U64(4).b, Bytes(4)},
        {"same name twice", Table().Str("x").U32(2).U8(1).Str("a").U64(2).U8(1).Str("A").U64(2).b,
         Bytes(4)},
        {"name runs past the end", Table().Str("x").U32(1).U8(1).U32(5000).b, {}},
        {"bundle name runs past the end", Table().U32(70000).b, {}},
    };
    for (auto& c : cases) {
        // Sealed with the right key, so decryption succeeds and the refusal can only come from
        // reading the table.
        auto file = bf::SealRawForTests(c.table, c.data, kKey, 16);
        EXPECT_EQ(OpenError(file), BundleErrorKind::Malformed) << c.what;
    }
    // The same table writer makes a good bundle when the numbers agree.
    auto good =
        bf::SealRawForTests(Table().Str("x").U32(1).U8(1).Str("a").U64(4).b, Bytes(4, 9), kKey, 16);
    EXPECT_EQ(Open(good).assets.at(0).data, Bytes(4, 9));
}

TEST(BundleFormat, MalformedAssetDataIsRefused) {
    Bytes goodTemplate = bf::EncodeTemplate(bundle_test::SampleTemplate());
    Bytes trailing = goodTemplate;
    trailing.push_back(0);
    // Both variants differ from a good template by a single byte at the end, so a decoder must
    // consume its input exactly.
    Bytes cut(goodTemplate.begin(), goodTemplate.end() - 1);
    // A template is its name, an active byte, a component count with the components, and a child
    // count with the children. Here only the active byte, 2, is out of range.
    Bytes badActive = Table().Str("n").U8(2).U32(0).U32(0).b;
    Bytes badTag = Table().Str("n").U8(1).U32(1).Str("T").U32(1).Str("f").U8(7).b;
    // Value tag 0 introduces a boolean, whose byte may not be 5. The rest is complete, so nothing
    // else can cause the refusal.
    Bytes badBool = Table().Str("n").U8(1).U32(1).Str("T").U32(1).Str("f").U8(0).U8(5).U32(0).b;
    // Claims 4294967295 children with no bytes behind them. The count has to be checked against
    // the remaining data first: a std::bad_alloc from reserving room would not be caught below and
    // would fail the test.
    Bytes hugeChildren = Table().Str("n").U8(1).U32(0).U32(0xFFFFFFFF).b;
    // Deeper than any real tree: refused instead of recursing without end.
    Table deep;
    // Writes kMaxTemplateDepth + 2 nodes with one child each, and the leaf closes the chain. The
    // bytes are otherwise well formed, so depth alone is what gets refused.
    for (size_t i = 0; i <= bf::kMaxTemplateDepth + 1; ++i) deep.Str("n").U8(1).U32(0).U32(1);
    deep.Str("leaf").U8(1).U32(0).U32(0);
    Bytes twiceInManifest = Table().U32(2).Str("A.bytes").U32(0).Str("a.BYTES").U32(0).b;

    struct Case {
        const char* what;
        AssetKind kind;
        Bytes data;
    };
    std::vector<Case> cases = {
        {"trailing byte", AssetKind::ObjectTemplate, trailing},
        {"cut short", AssetKind::ObjectTemplate, cut},
        {"active flag 2", AssetKind::ObjectTemplate, badActive},
        {"unknown value tag", AssetKind::ObjectTemplate, badTag},
        {"boolean 5", AssetKind::ObjectTemplate, badBool},
        {"child count beyond the data", AssetKind::ObjectTemplate, hugeChildren},
        {"too deep", AssetKind::ObjectTemplate, deep.b},
        {"model without mesh", AssetKind::Model, {}},
        {"atlas count beyond the data", AssetKind::SpriteAtlas, Table().U32(3).Str("a").b},
        {"scene cut short", AssetKind::Scene, Table().Str("S").U32(1).b},
        {"manifest names a bundle twice", AssetKind::Manifest, twiceInManifest},
        {"manifest cut short", AssetKind::Manifest, Table().U32(1).Str("A").b},
    };
    for (auto& c : cases) {
        try {
            bf::DecodeAsset(c.kind, "x", c.data);
            ADD_FAILURE() << c.what << ": decoded";
        } catch (const BundleError& e) {
            EXPECT_EQ(e.kind(), BundleErrorKind::Malformed) << c.what;
        }
    }
    // The control case: the unchanged bytes decode, so the two one-byte variants fail because of
    // that byte.
    EXPECT_NO_THROW(bf::DecodeAsset(AssetKind::ObjectTemplate, "x", goodTemplate));
}

}  // namespace
