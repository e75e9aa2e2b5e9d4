#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ScriptTestSupport.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Files.h"
#include "platform/json/Value.h"

namespace {

namespace fs = std::filesystem;
using plat::script::HomologousImageMode;
using plat::script::LoadImageErrorCode;

class ModImageTool : public scripttest::ScriptTest {
protected:
    ModImageTool() {
        // Of this process alone: other runs of the suite may be at work at the same time.
        dir = fs::path(::testing::TempDir()) /
              ("modimage-" + std::to_string(::getpid()) + "-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~ModImageTool() override { fs::remove_all(dir); }
    int Tool(const std::string& args) {
        std::string cmd =
            std::string(MODIMAGE_EXE) + " " + args + " >" + (dir / "out.txt").string() + " 2>&1";
        int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    std::string Output() { return plat::engine::ReadFileText((dir / "out.txt").string()); }
    void WriteSource(const std::string& file, const std::string& text) {
        std::ofstream(dir / file) << text;
    }
    fs::path dir;
};

TEST_F(ModImageTool, BuiltinImagesSupplementTheCompiledModulesWithTheirMetadata) {
    ASSERT_EQ(Tool("builtins --out-dir " + dir.string()), 0) << Output();
    for (const char* name : {"mscorlib.dll", "System.dll", "System.Core.dll"}) {
        auto bytes = plat::engine::ReadFileBytes((dir / (std::string(name) + ".bytes")).string());
        EXPECT_EQ(runtime->LoadMetadataForAOTAssembly(bytes, HomologousImageMode::Consistent),
                  LoadImageErrorCode::Success)
            << name << ": " << runtime->lastSupplementDetail();
    }
    std::vector<std::string> docs;
    runtime->binder().Function("Test.Doc", [&](std::string d) { docs.push_back(std::move(d)); });
    Load("Reader.dll", R"(
Test.Doc(Shell.Metadata("mscorlib.dll").functions["string.split"].doc)
Test.Doc(Shell.Metadata("System.Core.dll").functions["Json.encode"].params[1])
Test.Doc(Shell.Metadata("System.dll").classes.Event.doc))");
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_NE(docs[0].find("Splits"), std::string::npos);
    EXPECT_EQ(docs[1], "value");
    ASSERT_EQ(Tool("info " + (dir / "System.dll.bytes").string()), 0);
    EXPECT_NE(Output().find("against the compiled module (Consistent): Success"), std::string::npos)
        << Output();
    // The same for a script: one JSON document.
    ASSERT_EQ(Tool("info --json " + (dir / "System.dll.bytes").string()), 0) << Output();
    auto info = plat::json::Value::Parse(Output());
    EXPECT_EQ(info.At("name").AsString(), "System.dll");
    EXPECT_EQ(info.At("kind").AsString(), "library");
    EXPECT_FALSE(info.At("exports").AsArray().empty());
    EXPECT_EQ(info.At("exports").AsArray().at(0).At("fingerprint").AsString().size(), 16u);
    EXPECT_EQ(info.At("compiled_module").At("result").AsString(), "Success");
}

TEST_F(ModImageTool, BuildsHotModulesAndRefusesBrokenSources) {
    WriteSource("Assembly-CSharp.lua", "Shell.Component('ToolMade', { answer = 42 })\n");
    ASSERT_EQ(Tool("build " + (dir / "Assembly-CSharp.lua").string() +
                   " --version 1.0.2 --out-dir " + dir.string()),
              0)
        << Output();
    // With no --name given, the source name decides the result: Assembly-CSharp.lua becomes the
    // module Assembly-CSharp.dll in the file Assembly-CSharp.dll.bytes. With no --kind given, the
    // image is a hot-update module.
    auto img = plat::script::ModuleImage::Decode(
        plat::engine::ReadFileBytes((dir / "Assembly-CSharp.dll.bytes").string()));
    ASSERT_TRUE(img.image) << img.error;
    EXPECT_EQ(img.image->name, "Assembly-CSharp.dll");
    EXPECT_EQ(img.image->version, "1.0.2");
    EXPECT_EQ(img.image->kind, plat::script::ModuleKind::HotUpdate);
    auto handle = runtime->LoadModule(
        plat::engine::ReadFileBytes((dir / "Assembly-CSharp.dll.bytes").string()));
    EXPECT_EQ(handle->componentTypes, std::vector<std::string>{"ToolMade"});

    WriteSource("Broken.lua", "local x = = 1\n");
    EXPECT_EQ(Tool("build " + (dir / "Broken.lua").string() + " --out-dir " + dir.string()), 2);
    // As a compiler says it, so an editor can jump to the line.
    EXPECT_EQ(Output().rfind((dir / "Broken.lua").string() + ":1: error: ", 0), 0u) << Output();
    EXPECT_FALSE(fs::exists(dir / "Broken.dll.bytes"));
    // The stray comma sits on the second line of the metadata source, hence the :2: expected
    // below. The rfind call with position 0 tests that the output starts with that text.
    WriteSource("meta.lua", "return {\n  x = ,\n}\n");
    EXPECT_EQ(Tool("build " + (dir / "Assembly-CSharp.lua").string() + " --kind library --meta " +
                   (dir / "meta.lua").string() + " --out-dir " + dir.string()),
              2);
    EXPECT_EQ(Output().rfind((dir / "meta.lua").string() + ":2: error: ", 0), 0u) << Output();
    // A file that cannot be read is status 1 with the system's reason.
    EXPECT_EQ(Tool("build " + (dir / "missing.lua").string()), 1) << Output();
    EXPECT_NE(Output().find("No such file or directory"), std::string::npos) << Output();
    // Here the module source doubles as metadata: it is valid Lua but returns no table, and the
    // tool still answers with 2.
    EXPECT_EQ(Tool("build " + (dir / "Assembly-CSharp.lua").string() + " --meta " +
                   (dir / "Assembly-CSharp.lua").string() + " --out-dir " + dir.string()),
              2);
    // A name with a path in it is refused, so --name cannot move the output out of the chosen
    // directory.
    EXPECT_EQ(Tool("build " + (dir / "Assembly-CSharp.lua").string() + " --name ../up --out-dir " +
                   dir.string()),
              2);
}

}  // namespace
