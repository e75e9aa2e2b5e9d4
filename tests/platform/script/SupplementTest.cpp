/*
 * Checks how the runtime judges library images offered as supplements to its compiled-in
 * libraries. The images are built from the built-in Lua source, unchanged or edited in one spot,
 * and go through LoadMetadataForAOTAssembly, which reports a result code and a detail text. A
 * table of cases covers the codes that a single call can give, and the tests after it follow state
 * across calls: repeats, recovery after a failure, what scripts can see, and whether the image's
 * code was run. A library can be supplemented only once per runtime, so cases that reuse one need
 * a fresh runtime.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ScriptTestSupport.h"
#include "platform/engine/TextFormat.h"

namespace {

using plat::script::HomologousImageMode;
using plat::script::LoadImageErrorCode;
using scripttest::BuiltinCode;
using scripttest::HotImage;
using scripttest::LibraryImage;

// The metadata is itself Lua source that returns a table, and scripts read that table through
// Shell.Metadata.
const char* kMeta = R"(return { module = "mscorlib.dll",
  functions = { ["string.trim"] = { doc = "Removes blanks at both ends.", params = { "s" } } } })";

// The new function goes in just before the last "return M", when M is complete but not yet
// returned. If that text were absent, insert would throw std::out_of_range.
std::string WithExtraExport(std::string code) {
    auto at = code.rfind("return M");
    code.insert(at, "function M.string.shout(s) return string.upper(s) .. \"!\" end\n");
    return code;
}

// The searched text, quotes included, is 6 characters long, which is the length passed to replace.
// The trim pattern then matches spaces instead of all whitespace, so string.trim keeps its name
// but has different code.
std::string WithChangedTrim(std::string code) {
    auto at = code.find("\"^%s+\"");
    code.replace(at, 6, "\"^ +\"");
    return code;
}

struct Case {
    const char* what;
    // Called inside the running test, so the image bytes are encoded there and not while the test
    // table is being set up.
    std::function<std::vector<uint8_t>()> image;
    // An int rather than the enum, so that rows can pass values outside it, such as 7 and -1. In
    // the other rows 0 asks for the consistent mode and 1 for the superset mode.
    int mode;
    LoadImageErrorCode expected;
    const char* detail;  // fragment of lastSupplementDetail
};

// The fixture builds a new runtime for each row, so a success in one row cannot turn the next into
// AlreadySupplemented.
class SupplementCodes : public scripttest::ScriptTest,
                        public ::testing::WithParamInterface<Case> {};

TEST_P(SupplementCodes, EachCodeHasItsCase) {
    const Case& c = GetParam();
    auto code =
        runtime->LoadMetadataForAOTAssembly(c.image(), static_cast<HomologousImageMode>(c.mode));
    EXPECT_EQ(code, c.expected) << plat::script::ToString(code) << ": "
                                << runtime->lastSupplementDetail();
    // An empty detail is found in any string, so rows with "" check nothing here.
    EXPECT_NE(runtime->lastSupplementDetail().find(c.detail), std::string::npos)
        << runtime->lastSupplementDetail();
    // Asked about mscorlib.dll whichever library the row's image names, so the Newtonsoft.Json.dll
    // row also shows that a refusal leaves mscorlib.dll unmarked.
    EXPECT_EQ(runtime->IsSupplemented("mscorlib.dll"), c.expected == LoadImageErrorCode::Success);
}

auto Mscorlib(std::string code, std::string meta = kMeta) {
    // The strings are captured by value because the returned function is called long after the
    // arguments are gone.
    return [code, meta] { return LibraryImage("mscorlib.dll", code, meta); };
}

// The first rows mark out the two modes. An extra export such as string.shout passes in mode 1 and
// is refused in mode 0, while a changed or missing export is refused even in mode 1. Metadata may
// be left out, but when present it must run without globals or string methods, finish within an
// instruction budget and return plain data.
INSTANTIATE_TEST_SUITE_P(
    Supplement, SupplementCodes,
    ::testing::Values(
        Case{"same code, consistent", Mscorlib(BuiltinCode("mscorlib.dll")), 0,
             LoadImageErrorCode::Success, ""},
        Case{"same code, superset", Mscorlib(BuiltinCode("mscorlib.dll")), 1,
             LoadImageErrorCode::Success, ""},
        Case{"more exports, superset", Mscorlib(WithExtraExport(BuiltinCode("mscorlib.dll"))), 1,
             LoadImageErrorCode::Success, ""},
        Case{"no metadata section", Mscorlib(BuiltinCode("mscorlib.dll"), ""), 0,
             LoadImageErrorCode::Success, ""},
        Case{"more exports, consistent", Mscorlib(WithExtraExport(BuiltinCode("mscorlib.dll"))), 0,
             LoadImageErrorCode::BadImage, "not in the compiled module: string.shout"},
        Case{"changed code, superset", Mscorlib(WithChangedTrim(BuiltinCode("mscorlib.dll"))), 1,
             LoadImageErrorCode::BadImage, "different code: string.trim"},
        Case{"fewer exports, superset", Mscorlib("return { string = {} }"), 1,
             LoadImageErrorCode::BadImage, "missing: class"},
        Case{"not an image",
             [] {
                 return std::vector<uint8_t>{'n', 'o', 'p', 'e'};
             },
             1, LoadImageErrorCode::BadImage, "not a module image"},
        Case{"syntax error", Mscorlib("return {"), 1, LoadImageErrorCode::BadImage,
             "does not compile"},
        Case{"code fails", Mscorlib("error('boom')"), 1, LoadImageErrorCode::BadImage, "boom"},
        Case{"no export table", Mscorlib("return 42"), 1, LoadImageErrorCode::BadImage,
             "no export table"},
        Case{"metadata not a table", Mscorlib(BuiltinCode("mscorlib.dll"), "return 'doc'"), 1,
             LoadImageErrorCode::BadImage, "metadata returns no table"},
        Case{"metadata reaches for globals",
             Mscorlib(BuiltinCode("mscorlib.dll"), "return { t = os.time() }"), 1,
             LoadImageErrorCode::BadImage, "metadata fails to run"},
        // Metadata is data: no string methods, no functions, no cycles.
        Case{"metadata calls a string method",
             Mscorlib(BuiltinCode("mscorlib.dll"), "return { s = ('x'):upper() }"), 1,
             LoadImageErrorCode::BadImage, "metadata fails to run"},
        Case{"metadata holds a function",
             Mscorlib(BuiltinCode("mscorlib.dll"), "return { f = function() end }"), 1,
             LoadImageErrorCode::BadImage, "holds a function"},
        Case{"metadata refers to itself",
             Mscorlib(BuiltinCode("mscorlib.dll"), "local t = {} t.t = t return t"), 1,
             LoadImageErrorCode::BadImage, "refers to itself"},
        Case{"metadata loops for ever",
             Mscorlib(BuiltinCode("mscorlib.dll"), "while true do end"), 1,
             LoadImageErrorCode::BadImage, "instruction budget"},
        Case{"newer image format",
             [] {
                 auto b = LibraryImage("mscorlib.dll", BuiltinCode("mscorlib.dll"), kMeta);
                 // Byte 4 is the low byte of the format number, right after the four magic bytes.
                 // The rest of the image stays as encoded, checksum included, so the version has
                 // to be judged before the checksum for this row to give NotImplemented.
                 b[4] = 2;
                 return b;
             },
             1, LoadImageErrorCode::NotImplemented, "format version 2"},
        Case{"unknown library", [] { return LibraryImage("Newtonsoft.Json.dll", "return {}"); }, 1,
             LoadImageErrorCode::NoCompiledModule, "Newtonsoft.Json.dll"},
        Case{"hot-update image", [] { return HotImage("mscorlib.dll", "return {}"); }, 1,
             LoadImageErrorCode::OnlyCompiledModules, "hot-update"},
        Case{"mode 7", Mscorlib(BuiltinCode("mscorlib.dll")), 7, LoadImageErrorCode::InvalidMode,
             "7"},
        Case{"mode -1", Mscorlib(BuiltinCode("mscorlib.dll")), -1, LoadImageErrorCode::InvalidMode,
             "-1"}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "mode -1"
        // becomes "mode__1" and "mode 7" becomes "mode_7". Names must also be unique, so two rows
        // may not differ in punctuation alone.
        std::string n = info.param.what;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

class Supplement : public scripttest::ScriptTest {
protected:
    std::vector<std::string> reports;
    // Binds to the runtime that exists at the time of the call, so it has to run before the
    // modules that use Test.Report are loaded.
    void BindReport() {
        runtime->binder().Function("Test.Report",
                                   [this](std::string s) { reports.push_back(std::move(s)); });
    }
};

TEST_F(Supplement, SecondSupplementIsAlreadySupplemented) {
    auto img = LibraryImage("mscorlib.dll", BuiltinCode("mscorlib.dll"), kMeta);
    EXPECT_EQ(runtime->LoadMetadataForAOTAssembly(img, HomologousImageMode::SuperSet),
              LoadImageErrorCode::Success);
    EXPECT_EQ(runtime->LoadMetadataForAOTAssembly(img, HomologousImageMode::SuperSet),
              LoadImageErrorCode::AlreadySupplemented);
    // The earlier supplement is remembered per library and not per mode, so asking with the other
    // mode gives the same answer.
    EXPECT_EQ(runtime->LoadMetadataForAOTAssembly(img, HomologousImageMode::Consistent),
              LoadImageErrorCode::AlreadySupplemented);
}

TEST_F(Supplement, AFailedSupplementLeavesTheModuleOpenForAGoodOne) {
    EXPECT_EQ(runtime->LoadMetadataForAOTAssembly(LibraryImage("System.dll", "return {"),
                                                  HomologousImageMode::SuperSet),
              LoadImageErrorCode::BadImage);
    EXPECT_FALSE(runtime->IsSupplemented("System.dll"));
    EXPECT_EQ(
        runtime->LoadMetadataForAOTAssembly(LibraryImage("System.dll", BuiltinCode("System.dll")),
                                            HomologousImageMode::Consistent),
        LoadImageErrorCode::Success);
    EXPECT_TRUE(runtime->IsSupplemented("System.dll"));
    // A success clears the detail that the failed attempt left behind. The table above cannot show
    // this, since its empty fragments match any text.
    EXPECT_TRUE(runtime->lastSupplementDetail().empty());
}

TEST_F(Supplement, EveryCompiledLibraryAcceptsItsOwnCode) {
    // Pins both the names and their order, so a library added to the runtime has to be added here
    // too.
    EXPECT_EQ(runtime->CompiledModuleNames(),
              (std::vector<std::string>{"mscorlib.dll", "System.dll", "System.Core.dll"}));
    // Uses the strict mode, which fails if a library's shipped source and its compiled form ever
    // drift apart.
    for (const auto& name : runtime->CompiledModuleNames())
        EXPECT_EQ(runtime->LoadMetadataForAOTAssembly(LibraryImage(name, BuiltinCode(name)),
                                                      HomologousImageMode::Consistent),
                  LoadImageErrorCode::Success)
            << name << ": " << runtime->lastSupplementDetail();
}

TEST_F(Supplement, MetadataAndSupersetExportsReachScripts) {
    BindReport();
    // Loaded first to show the state before the supplement: no metadata and no shout, hence the
    // two "nil" entries.
    Load("Before.dll", R"(
        Test.Report(tostring(Shell.Metadata("mscorlib.dll")))
        Test.Report(tostring(require("mscorlib").string.shout)))");
    ASSERT_EQ(runtime->LoadMetadataForAOTAssembly(
                  LibraryImage("mscorlib.dll", WithExtraExport(BuiltinCode("mscorlib.dll")), kMeta),
                  HomologousImageMode::SuperSet),
              LoadImageErrorCode::Success);
    // The library is found with or without the .dll ending, both in Shell.Metadata and in require.
    // System.dll stays unsupplemented, since the state is kept for each library separately.
    Load("After.dll", R"(
        local meta = Shell.Metadata("mscorlib")
        Test.Report(meta.functions["string.trim"].doc)
        Test.Report(require("mscorlib.dll").string.shout("hi"))
        Test.Report(tostring(Shell.IsSupplemented("mscorlib.dll")) .. " " .. tostring(Shell.IsSupplemented("System.dll"))))");
    EXPECT_EQ(reports, (std::vector<std::string>{"nil", "nil", "Removes blanks at both ends.",
                                                 "HI!", "true false"}));
}

// The fingerprints are compared before the image's code runs in the runtime:
// a refused image leaves no trace, an accepted consistent one needs no run,
// an accepted superset runs once to add its exports.
TEST_F(Supplement, OnlyAnAcceptedImagesCodeRunsInTheRuntime) {
    // The added print leaves a log line each time the chunk runs, but it lies outside the exported
    // functions. That is why the consistent row still matches: exports are compared, not the whole
    // source text.
    auto marked = [](std::string code) {
        code.insert(code.rfind("return M"), "print('image code ran')\n");
        return code;
    };
    struct Row {
        const char* what;
        std::string code;
        HomologousImageMode mode;
        LoadImageErrorCode expected;
        size_t runs;
    };
    const std::vector<Row> rows = {
        {"refused", marked(WithChangedTrim(BuiltinCode("mscorlib.dll"))),
         HomologousImageMode::SuperSet, LoadImageErrorCode::BadImage, 0},
        {"consistent", marked(BuiltinCode("mscorlib.dll")), HomologousImageMode::Consistent,
         LoadImageErrorCode::Success, 0},
        {"superset with more", marked(WithExtraExport(BuiltinCode("mscorlib.dll"))),
         HomologousImageMode::SuperSet, LoadImageErrorCode::Success, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // All rows use mscorlib.dll, so without a new runtime the row after a success would get
        // AlreadySupplemented. The log belongs to the fixture and is cleared so that lines from
        // earlier rows are not counted.
        runtime = std::make_unique<plat::script::ScriptRuntime>();
        log->Clear();
        EXPECT_EQ(runtime->LoadMetadataForAOTAssembly(LibraryImage("mscorlib.dll", row.code, kMeta),
                                                      row.mode),
                  row.expected)
            << runtime->lastSupplementDetail();
        size_t runs = 0;
        // Each comparison adds 0 or 1, and only a message equal to the whole printed text counts.
        for (const auto& line : log->Messages()) runs += line == "image code ran";
        EXPECT_EQ(runs, row.runs);
    }
}

TEST(SupplementNames, ModesAndCodesHaveLogNames) {
    using plat::script::ToString;
    EXPECT_EQ(ToString(HomologousImageMode::Consistent), "Consistent");
    EXPECT_EQ(ToString(HomologousImageMode::SuperSet), "SuperSet");
    // A value outside the enum is written as its number, so a log line still shows what was
    // passed.
    EXPECT_EQ(ToString(static_cast<HomologousImageMode>(9)), "9");
    // A name's position is the numeric value of its code, so reordering the enum or inserting a
    // code in the middle makes the loop below fail.
    const char* names[] = {"Success",
                           "BadImage",
                           "NotImplemented",
                           "NoCompiledModule",
                           "OnlyCompiledModules",
                           "AlreadySupplemented",
                           "InvalidMode"};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(ToString(static_cast<LoadImageErrorCode>(i)), names[i]) << i;
    // The arguments fill {0}, {1} and {2} in order, which gives the complete log line for one
    // successful load.
    EXPECT_EQ(plat::engine::FormatText("LoadMetadataForAOTAssembly:{0}. mode:{1} ret:{2}",
                                       {"mscorlib.dll", ToString(HomologousImageMode::SuperSet),
                                        ToString(LoadImageErrorCode::Success)}),
              "LoadMetadataForAOTAssembly:mscorlib.dll. mode:SuperSet ret:Success");
}

}  // namespace
