/*
 * Checks the binary container for script modules from both sides: what the encoder writes, the
 * decoder must give back, and what the decoder refuses, the encoder must not produce. Tests start
 * from one valid sample and change a single thing, or build raw bytes by hand to reach states the
 * encoder will not write. The decoder reports trouble as a problem code with a text, while the
 * encoder throws.
 */
#include <gtest/gtest.h>

#include "ScriptTestSupport.h"
#include "platform/script/ModuleImage.h"

namespace {

using plat::script::DecodedImage;
using plat::script::Fnv1a64;
using plat::script::ImageProblem;
using plat::script::ModuleImage;
using plat::script::ModuleKind;

// A valid image with every field filled, so a field lost in a round trip shows up as a difference.
ModuleImage Sample() {
    ModuleImage img;
    img.name = "Assembly-CSharp.dll";
    img.kind = ModuleKind::HotUpdate;
    img.version = "1.0.2";
    img.code = "return 1\n";
    img.metadata = "return {}";
    return img;
}

using scripttest::RawImage;
// Arguments are format, kind, flags, name and code. No validation happens on this path in the
// tests' use of it, so it can carry values such as kind 7.
constexpr auto Raw = [](auto... a) { return RawImage(a...); };

TEST(ModuleImage, RoundTripsEveryField) {
    for (ModuleKind kind : {ModuleKind::Library, ModuleKind::HotUpdate}) {
        ModuleImage img = Sample();
        img.kind = kind;
        DecodedImage d = ModuleImage::Decode(img.Encode());
        ASSERT_EQ(d.problem, ImageProblem::None) << d.error;
        EXPECT_EQ(*d.image, img);
    }
}

TEST(ModuleImage, HandWrittenImageMatchesTheEncoder) {
    ModuleImage img;
    img.name = "m.dll";
    img.kind = ModuleKind::Library;
    img.code = "return {}";
    // The bytes are built independently of Encode(), so this pins the layout itself; a round trip
    // alone would still pass if encoder and decoder changed together. Kind 0 is a library.
    EXPECT_EQ(img.Encode(), Raw(1, 0, 0, "m.dll", "return {}"));
}

TEST(ModuleImage, DamageIsMalformedAndNewFormatsAreUnsupported) {
    auto good = Sample().Encode();
    auto flipped = good;
    // Changes exactly one bit and leaves the length alone, so the size cannot give the damage
    // away.
    flipped[good.size() / 2] ^= 0x01;
    auto trailing = good;
    trailing.push_back(0);
    std::vector<uint8_t> badMagic = good;
    badMagic[0] = 'X';
    // Malformed covers damage and values that no format allows, such as format 0. Unsupported is
    // kept for images that are well formed but newer, such as format 2 or a set flag.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        ImageProblem problem;
    } cases[] = {
        {"empty", {}, ImageProblem::Malformed},
        {"magic", badMagic, ImageProblem::Malformed},
        {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 12),
         ImageProblem::Malformed},
        {"truncated checksum", std::vector<uint8_t>(good.begin(), good.end() - 1),
         ImageProblem::Malformed},
        {"flipped bit", flipped, ImageProblem::Malformed},
        {"trailing byte", trailing, ImageProblem::Malformed},
        {"format 0", Raw(0, 1, 0, "m.dll", "x=1"), ImageProblem::Malformed},
        {"kind 7", Raw(1, 7, 0, "m.dll", "x=1"), ImageProblem::Malformed},
        {"bad name", Raw(1, 1, 0, "../m.dll", "x=1"), ImageProblem::Malformed},
        {"binary chunk", Raw(1, 1, 0, "m.dll", "\x1bLua\x54"), ImageProblem::Malformed},
        {"format 2", Raw(2, 1, 0, "m.dll", "x=1"), ImageProblem::Unsupported},
        {"flags", Raw(1, 1, 1, "m.dll", "x=1"), ImageProblem::Unsupported},
    };
    // A refusal must be complete: no image is handed out, and there is a text to show.
    for (const auto& c : cases) {
        DecodedImage d = ModuleImage::Decode(c.bytes);
        EXPECT_EQ(d.problem, c.problem) << c.what;
        EXPECT_FALSE(d.image.has_value()) << c.what;
        EXPECT_FALSE(d.error.empty()) << c.what;
    }
}

TEST(ModuleImage, EncoderRefusesWhatTheDecoderWouldRefuse) {
    // Each case breaks one field of an otherwise valid image, so that field must be the cause of
    // the throw.
    auto bad = [](auto change) {
        ModuleImage img = Sample();
        change(img);
        return img;
    };
    EXPECT_THROW(bad([](ModuleImage& i) { i.name = ""; }).Encode(), std::invalid_argument);
    EXPECT_THROW(bad([](ModuleImage& i) { i.name = "a/b.dll"; }).Encode(), std::invalid_argument);
    EXPECT_THROW(bad([](ModuleImage& i) { i.name = ".hidden"; }).Encode(), std::invalid_argument);
    EXPECT_THROW(bad([](ModuleImage& i) { i.code = "\x1bLua"; }).Encode(), std::invalid_argument);
    EXPECT_THROW(bad([](ModuleImage& i) { i.version = "1\n2"; }).Encode(), std::invalid_argument);
    // Dots and hyphens inside a name are fine; the refused ".hidden" differs by starting with a
    // dot.
    EXPECT_TRUE(ModuleImage::IsValidName("System.Core.dll"));
    EXPECT_TRUE(ModuleImage::IsValidName("Assembly-CSharp.dll"));
}

}  // namespace
