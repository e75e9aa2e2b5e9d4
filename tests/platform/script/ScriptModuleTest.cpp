#include <gtest/gtest.h>

#include "ScriptTestSupport.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/ObjectTemplate.h"
#include "platform/script/ScriptComponent.h"

namespace {

using plat::engine::ComponentRegistry;
using plat::engine::FieldValue;
using plat::engine::GameObject;
using plat::engine::LogLevel;
using plat::engine::ObjectPath;
using plat::engine::ObjectTemplate;
using plat::script::ScriptComponent;
using plat::script::ScriptError;

// The declared fields give the defaults and also decide which template fields get in. The false in
// button is replaced by an object handle before Awake runs, since Awake already reads
// self.button.name. The updates counter is not declared, so it starts as nil and the "or 0" makes
// the first Update store 1.
const char* kEntryModule = R"lua(
Shell.Component("EntryBehaviour", {
  title = "", count = 0, speed = 0.0, flag = false, button = false, log = "",
  Awake = function(self)
    self.log = self.log .. "Awake(" .. self.title .. "," .. self.count .. "," .. self.speed .. ","
      .. tostring(self.flag) .. "," .. self.button.name .. ");"
  end,
  Start = function(self)
    self.log = self.log .. "Start;"
    self:Invoke("Later", 0.5)
  end,
  Update = function(self) self.updates = (self.updates or 0) + 1 end,
  OnDestroy = function(self) Test.Report("OnDestroy " .. self.gameObject.name) end,
  OnLogin = function(self, payload) self.log = self.log .. "OnLogin(" .. tostring(payload) .. ");" end,
  Later = function(self) self.log = self.log .. "Later;" end,
})
)lua";

ObjectTemplate EntryTemplate() {
    ObjectTemplate button{"Button", true, {}, {}};
    ObjectTemplate panel{"Panel", true, {}, {button}};
    return ObjectTemplate{"Entry",
                          true,
                          {{"EntryBehaviour",
                            {{"title", std::string("Hello")},
                             {"count", int64_t{3}},
                             {"speed", 2.5},
                             {"flag", true},
                             {"button", ObjectPath{"Panel/Button"}},
                             {"undeclared", std::string("x")}}}},
                          {panel}};
}

class ScriptModule : public scripttest::ScriptTest {
protected:
    ScriptModule() {
        // Load puts a local alias for Shell.Test in front of the source, and that is how modules
        // reach this function as Test.Report. Images handed straight to LoadModule do not get the
        // alias.
        runtime->binder().Function("Test.Report",
                                   [this](std::string s) { reports.push_back(std::move(s)); });
    }
    static std::string Text(ScriptComponent* c, std::string_view field) {
        auto v = c->GetField(field);
        return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "<none>";
    }
    // Counts log entries, not occurrences: an entry that holds the fragment twice adds one, and
    // entries below or above the Error level add nothing.
    size_t ErrorsContaining(std::string_view fragment) {
        size_t n = 0;
        for (const auto& e : log->Entries())
            if (e.level == LogLevel::Error && e.message.find(fragment) != std::string::npos) ++n;
        return n;
    }
    std::vector<std::string> reports;
};

TEST_F(ScriptModule, TemplateBeforeTheModuleLosesTheComponentAfterItGetsIt) {
    // An unknown component type costs only that component. The object and its children are still
    // built, so Panel/Button can be found under it.
    GameObject* early = engine.Instantiate(EntryTemplate());
    EXPECT_TRUE(LogHas("Unknown component type 'EntryBehaviour' on object 'Entry'"));
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->GetComponent("EntryBehaviour"), nullptr);
    EXPECT_NE(early->FindChild("Panel/Button"), nullptr);
    // The first Entry goes before the second is made, because PostMessage further down addresses
    // its target by object name.
    engine.Destroy(early);
    engine.Tick(0.1);

    auto handle = Load("Assembly-CSharp.dll", kEntryModule);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->componentTypes, std::vector<std::string>{"EntryBehaviour"});
    EXPECT_TRUE(ComponentRegistry::Has("EntryBehaviour"));

    GameObject* entry = engine.Instantiate(EntryTemplate());
    auto* c = dynamic_cast<ScriptComponent*>(entry->GetComponent("EntryBehaviour"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->moduleName(), "Assembly-CSharp.dll");
    // Template fields reach the script before Awake; an undeclared one does not.
    EXPECT_EQ(Text(c, "log"), "Awake(Hello,3,2.5,true,Button);");
    EXPECT_FALSE(c->GetField("undeclared").has_value());
    // The template gave the path relative to its own root, as Panel/Button. Reading the handle
    // back gives the path from the top, with Entry in front.
    EXPECT_EQ(c->GetField("button"), std::optional<FieldValue>(ObjectPath{"Entry/Panel/Button"}));

    // Start and the first Update share this tick: the log gains "Start;" and updates is already 1.
    engine.Tick(0.1);
    EXPECT_EQ(Text(c, "log"), "Awake(Hello,3,2.5,true,Button);Start;");
    EXPECT_EQ(c->GetField("updates"), std::optional<FieldValue>(int64_t{1}));
    engine.Tick(0.1);
    EXPECT_EQ(c->GetField("updates"), std::optional<FieldValue>(int64_t{2}));

    // Named methods: direct calls, native messages, delayed invocation.
    EXPECT_TRUE(c->HasMethod("OnLogin"));
    EXPECT_FALSE(c->HasMethod("Nope"));
    EXPECT_TRUE(c->CallMethod("OnLogin", std::string("direct")));
    EXPECT_FALSE(c->CallMethod("Nope", std::nullopt));
    engine.PostMessage("Entry", "OnLogin", "fromJava");
    // Start asked for Later after 0.5 seconds. The previous tick added 0.1 and this one adds 0.4,
    // so the delay runs out here, and the log shows the posted message handled ahead of the
    // delayed call.
    engine.Tick(0.4);
    EXPECT_EQ(Text(c, "log"),
              "Awake(Hello,3,2.5,true,Button);Start;OnLogin(direct);OnLogin(fromJava);Later;");

    engine.Destroy(entry);
    engine.Tick(0.1);
    EXPECT_EQ(reports, std::vector<std::string>{"OnDestroy Entry"});
}

TEST_F(ScriptModule, HookErrorsAreLoggedWithModuleAndTracebackAndTheLoopGoesOn) {
    Load("Faulty.dll", R"lua(
local function deep(t) return t.x end
Shell.Component("Faulty", {
  Start = function(self) error("start failed") end,
  Update = function(self) deep(nil) end,
  Ping = function(self) Test.Report("ping") end,
}))lua");
    GameObject* go = engine.CreateObject("F");
    auto* c = go->AddComponent("Faulty");
    ASSERT_NE(c, nullptr);
    engine.Tick(0.1);
    // Both hooks fail in the same tick: an error in Start does not keep Update from running. Each
    // failure logs one entry with its own traceback, hence the count of 2 below.
    EXPECT_EQ(
        ErrorsContaining("Script error in Faulty.dll (Faulty.Start): Faulty.dll:4: start failed"),
        1u);
    EXPECT_EQ(ErrorsContaining("Script error in Faulty.dll (Faulty.Update): Faulty.dll:2: attempt "
                               "to index a nil value"),
              1u);
    EXPECT_EQ(ErrorsContaining("stack traceback:"), 2u);
    EXPECT_EQ(ErrorsContaining("in upvalue 'deep'"), 1u);
    EXPECT_EQ(ErrorsContaining("shell prelude"), 0u);  // only the script's own frames
    engine.Tick(0.1);
    // The second tick adds one more Update error to the first, so a failing hook is called again
    // on the next frame rather than being switched off.
    EXPECT_EQ(ErrorsContaining("(Faulty.Update)"), 2u);
    // The component still answers after its errors.
    EXPECT_TRUE(c->CallMethod("Ping", std::nullopt));
    EXPECT_EQ(reports, std::vector<std::string>{"ping"});
}

// What a person reads of each kind of script error: one line with the file and line.
TEST_F(ScriptModule, EachLoggedErrorReadsAsOneLineWithItsFileAndLine) {
    Load("Game.dll", R"lua(
local function raise(v, level) error(v, level) end
Shell.Component("Faults", {
  Plain = function(self) raise("plain failure") end,
  NoPosition = function(self) raise("no position", 0) end,
  Table = function(self)
    raise({}) end,
  Lines = function(self) error("first\nsecond\tthird") end,
  Index = function(self) local t = nil; return t.x end,
}))lua");
    auto* c = engine.CreateObject("F")->AddComponent("Faults");
    ASSERT_NE(c, nullptr);
    struct Row {
        const char* method;
        std::string line;
    } rows[] = {
        {"Plain", "Game.dll:2: plain failure (Faults.Plain)"},
        {"NoPosition", "Game.dll:2: no position (Faults.NoPosition)"},
        {"Table", "Game.dll:2: (error object is a table value) (Faults.Table)"},
        {"Lines", "Game.dll:8: first second third (Faults.Lines)"},
        {"Index", "Game.dll:9: attempt to index a nil value (local 't') (Faults.Index)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method);
        log->Clear();
        c->CallMethod(row.method, std::nullopt);
        std::vector<std::string> lines;
        for (const auto& e : log->Entries())
            if (auto line = plat::script::ScriptErrorLine(e.message)) lines.push_back(*line);
        EXPECT_EQ(lines, std::vector<std::string>{row.line});
    }
    // Whatever else the log carries is no script error; without any position the
    // module says whose code it was.
    EXPECT_EQ(plat::script::ScriptErrorLine("HotDllMgr: module Game.dll is missing"), std::nullopt);
    EXPECT_EQ(plat::script::ScriptErrorLine(ScriptError("Game.dll", "bad value", "", "callback").what()),
              "bad value (Game.dll, callback)");
    EXPECT_EQ(plat::script::ScriptErrorLine(ScriptError("Game.dll", "bad value").what()),
              "bad value (Game.dll)");
}

// LoadModule is called directly because Load would turn the exception into a test failure. The
// source then has no alias in front, and a try block is used so that the parts of the error can be
// examined.
TEST_F(ScriptModule, LoadErrorsThrowWithModuleAndRegisterNothing) {
    try {
        runtime->LoadModule(
            scripttest::HotImage("Broken.dll", "Shell.Component('Half', {})\nlocal x = = 1"));
        FAIL() << "no error";
    } catch (const ScriptError& e) {
        EXPECT_EQ(e.module(), "Broken.dll");
        EXPECT_NE(e.message().find("Broken.dll:2:"), std::string::npos) << e.what();
    }
    try {
        runtime->LoadModule(
            scripttest::HotImage("Broken2.dll", "Shell.Component('Half', {})\n\nerror('at load')"));
        FAIL() << "no error";
    } catch (const ScriptError& e) {
        EXPECT_EQ(e.module(), "Broken2.dll");
        EXPECT_NE(e.message().find("Broken2.dll:3: at load"), std::string::npos) << e.what();
        EXPECT_NE(e.traceback().find("stack traceback:"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Script error in Broken2.dll (loading)"),
                  std::string::npos);
    }
    EXPECT_FALSE(ComponentRegistry::Has("Half"));
    EXPECT_FALSE(runtime->IsLoaded("Broken2.dll"));
    EXPECT_THROW(runtime->LoadModule({1, 2, 3}), ScriptError);
    // A well-formed image is still refused here when its kind is Library.
    EXPECT_THROW(runtime->LoadModule(scripttest::LibraryImage("mscorlib.dll", "return {}")),
                 ScriptError);
}

TEST_F(ScriptModule, ReloadReplacesTypesAndDropsTheOnesItNoLongerDeclares) {
    Load("Game.dll", R"(
Shell.Component("Kept", { version = 1 })
Shell.Component("Dropped", {}))");
    EXPECT_TRUE(ComponentRegistry::Has("Dropped"));
    GameObject* go = engine.CreateObject("G");
    auto* old = dynamic_cast<ScriptComponent*>(go->AddComponent("Kept"));
    Load("Game.dll", R"(Shell.Component("Kept", { version = 2 }))");
    EXPECT_FALSE(ComponentRegistry::Has("Dropped"));
    auto* fresh = dynamic_cast<ScriptComponent*>(go->AddComponent("Kept"));
    ASSERT_TRUE(old && fresh);
    // The component made before the reload keeps its old definition and stays usable, while one
    // added afterwards to the same object gets the new version.
    EXPECT_EQ(old->GetField("version"), std::optional<FieldValue>(int64_t{1}));
    EXPECT_EQ(fresh->GetField("version"), std::optional<FieldValue>(int64_t{2}));
}

struct NativeThing : plat::engine::Component {};

TEST_F(ScriptModule, ScriptsCannotReplaceAppTypesAndTheirTypesGoWithTheRuntime) {
    ComponentRegistry::Register<NativeThing>("NativeThing");
    // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check the
    // exception type.
    EXPECT_THROW(
        {
            try {
                runtime->LoadModule(
                    scripttest::HotImage("Hijack.dll", "Shell.Component('NativeThing', {})"));
            } catch (const ScriptError& e) {
                EXPECT_NE(std::string(e.what()).find("belongs to the app"), std::string::npos);
                throw;
            }
        },
        ScriptError);
    // This type was registered by the test and not by a script, so it has to be removed by hand or
    // it would stay in the registry for later tests in the process.
    ComponentRegistry::Unregister("NativeThing");

    Load("Temp.dll", "Shell.Component('Transient', {})");
    EXPECT_TRUE(ComponentRegistry::Has("Transient"));
    // From here on the fixture's runtime is null, so nothing after this line may load a module.
    runtime.reset();
    EXPECT_FALSE(ComponentRegistry::Has("Transient"));
}

TEST_F(ScriptModule, ComponentsSeeEachOtherAndTheirHandles) {
    // Reader looks up Holder in Start, which runs in the tick after both were added. It gets the
    // script object itself, so secret is readable, and two handles to one object compare equal.
    Load("Pair.dll", R"(
Shell.Component("Holder", { secret = "s3" })
Shell.Component("Reader", {
  Start = function(self)
    local h = self:GetComponent("Holder")
    Test.Report(h.secret .. " " .. self.gameObject.name .. " " .. self.component.typeName)
    Test.Report(tostring(self.gameObject == h.gameObject))
  end,
}))");
    GameObject* go = engine.CreateObject("Duo");
    go->AddComponent("Holder");
    go->AddComponent("Reader");
    engine.Tick(0.1);
    EXPECT_EQ(reports, (std::vector<std::string>{"s3 Duo Reader", "true"}));
}

TEST_F(ScriptModule, CoroutinesWaitForFramesSecondsAndConditions) {
    Load("Waits.dll", R"lua(
Shell.Component("Waiter", {
  go = false,
  SetGo = function(self) self.go = true end,
  Start = function(self)
    self:StartCoroutine(function(label)
      local first = Shell.Time.frameCount
      Test.Report(label)
      coroutine.yield()
      Test.Report("frames " .. (Shell.Time.frameCount - first))
      coroutine.yield(1.0)
      Test.Report("second")
      coroutine.yield(function() return self.go end)
      Test.Report("condition")
      error("late failure")
    end, "begin")
  end,
}))lua");
    GameObject* go = engine.CreateObject("W");
    auto* c = go->AddComponent("Waiter");
    // Start runs the coroutine at once up to its first yield. The bare yield resumes one frame
    // later, which gives "frames 1" on the second tick, and the 1.0 second wait begins there.
    engine.Tick(0.25);
    EXPECT_EQ(reports, std::vector<std::string>{"begin"});
    engine.Tick(0.25);
    EXPECT_EQ(reports, (std::vector<std::string>{"begin", "frames 1"}));
    engine.Tick(0.25);
    engine.Tick(0.25);
    EXPECT_EQ(reports.size(), 2u);
    // The two ticks above cover 0.5 of the 1.0 seconds. These four bring the total to 1.5, after
    // which the coroutine is held by its condition until SetGo is called.
    for (int i = 0; i < 4; ++i) engine.Tick(0.25);
    EXPECT_EQ(reports.back(), "second");
    engine.Tick(0.25);
    EXPECT_EQ(reports.back(), "second");
    c->CallMethod("SetGo", std::nullopt);
    engine.Tick(0.25);
    EXPECT_EQ(reports.back(), "condition");
    EXPECT_EQ(ErrorsContaining("Script error in Waits.dll (coroutine): Waits.dll:15: late failure"),
              1u);
}

// Natives called from inside a coroutine work on the coroutine's own stack:
// handles, callbacks, records and nested coroutines all come out right.
TEST_F(ScriptModule, ServiceCallsFromInsideACoroutine) {
    std::function<void(std::string)> kept;
    // The function is stored in a local, so the script callback it holds is released before the
    // fixture's runtime is destroyed.
    runtime->binder().Function("Test.Keep",
                               [&](std::function<void(std::string)> f) { kept = std::move(f); });
    Load("CoCalls.dll", R"lua(
Shell.Component("CoUser", {
  Start = function(self)
    self:StartCoroutine(function()
      coroutine.yield()
      local go = Shell.Engine.CreateObject("MadeInCoroutine")
      Test.Report(go.name .. " " .. tostring(go == Shell.Engine.Find("MadeInCoroutine")))
      Test.Keep(function(s) Test.Report("kept " .. s) end)
      self:StartCoroutine(function(tag) Test.Report("inner " .. tag) end, "started inside")
      Test.Report(require("System.Core").Json.encode({ n = 1 }))
      Test.Report(self.gameObject.name)
    end)
  end,
}))lua");
    engine.CreateObject("Co")->AddComponent("CoUser");
    engine.Tick(0.1);
    engine.Tick(0.1);
    ASSERT_TRUE(kept);
    // The coroutine that created this callback has already run to its end, so the callback must
    // not depend on that coroutine's stack.
    kept("later");
    // "inner" comes before the JSON line because a nested coroutine runs as soon as it is started,
    // before its creator goes on.
    EXPECT_EQ(reports, (std::vector<std::string>{"MadeInCoroutine true", "inner started inside",
                                                 R"({"n":1})", "Co", "kept later"}));
    EXPECT_EQ(ErrorsContaining("Script error"), 0u);
}

TEST_F(ScriptModule, ModulesHaveEnvironmentsOfTheirOwn) {
    Load("A.dll", "shared = 'from A'\nreturn { answer = 42 }");
    // The global set by A.dll is nil here, while the table that A returned is reachable through
    // require, which accepts the name without its extension.
    Load("B.dll",
         "Test.Report(tostring(shared) .. ' ' .. require('A').answer .. ' ' .. Shell.ModuleName)");
    EXPECT_EQ(reports, std::vector<std::string>{"nil 42 B.dll"});
}

}  // namespace
