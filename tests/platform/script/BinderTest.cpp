/*
 * Binds C++ functions, properties, records and objects to Lua and checks how values, errors and
 * callbacks cross between the two. The Binding fixture registers all names in its constructor; a
 * test then runs a script, which sends its findings through Test.Report into reports for the C++
 * side to compare. Script functions can be kept in the Wallet or in kept and called after the
 * script has finished. The Wallet and g_flag are process-wide, so the fixture's destructor resets
 * them for the next test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ScriptTestSupport.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/OrderedMap.h"

namespace {

using plat::engine::OrderedMap;

// A record as the bridge passes them.
struct Account {
    // Bound field by field as a class, so a script can build one with new, change its fields, or
    // pass a plain table where an Account is expected.
    std::string id;
    int level = 0;
    std::optional<std::string> nick;
    std::vector<std::string> tags;
};

// A service singleton as the shell has them.
class Wallet {
public:
    // The object outlives each test, so anything stored in it stays until someone resets it.
    static Wallet& Instance() {
        static Wallet w;
        return w;
    }
    int Add(int a, int b) const { return a + b; }
    std::string Describe(const Account& a) const {
        std::string tags;
        // The comma goes in only once there is text before it, so {"a","b"} gives a,b and an empty
        // list gives nothing.
        for (const auto& t : a.tags) tags += (tags.empty() ? "" : ",") + t;
        // For id u1, level 3, no nick and tags a and b the result is u1:3:-:a,b. With no tags the
        // text ends in a colon.
        return a.id + ":" + std::to_string(a.level) + ":" + a.nick.value_or("-") + ":" + tags;
    }
    // Replaces the earlier callback. A script's nil arrives as an empty function and so clears it.
    void OnReward(std::function<void(std::string, int)> cb) { reward = std::move(cb); }
    // The shared pointer lets the script go on using the new Account after this call returns.
    std::shared_ptr<Account> Make(std::string id) {
        auto a = std::make_shared<Account>();
        a->id = std::move(id);
        return a;
    }
    // Stands for a bound method that throws; the script sees the exception's text as an ordinary
    // error that pcall can catch.
    void Fail() { throw std::out_of_range("key not found"); }
    int64_t coins = 0;
    std::function<void(std::string, int)> reward;
};

// Records with a JSON mapping travel as tables.
struct Param {
    // Both are optional, so a key the script leaves out stays distinct from an empty string.
    std::optional<std::string> paramName, paramValue;
};
SHELL_JSON_RECORD(Param, paramName, paramValue)
struct Report {
    std::string eventName;
    int32_t count = 0;
    std::vector<Param> params1;
};
SHELL_JSON_RECORD(Report, eventName, count, params1)

bool g_flag = false;

// A manager that registers itself in a static field, as the version managers do.
struct Manager {
    // Does not own the object. It is set by the constructor and cleared by the destructor, which
    // is how a script handle can find out that the Manager is gone.
    static inline Manager* instance = nullptr;
    Manager() { instance = this; }
    ~Manager() { instance = nullptr; }
    int calls = 0;
};

// Every test gets its own reports, kept and level, with the bindings made afresh on the runtime's
// binder.
class Binding : public scripttest::ScriptTest {
protected:
    Binding() {
        auto& b = runtime->binder();
        // These names are what scripts use. Error messages about objects use the short class name,
        // such as "Wallet:Add" or "Account".
        b.Class<Account>("Test.Account")
            .Constructor()
            .Property("id", &Account::id)
            .Property("level", &Account::level)
            .Property("nick", &Account::nick)
            .Property("tags", &Account::tags);
        // Returns the new count, so the script's result and manager->calls can be compared.
        b.Class<Manager>("Test.Manager").Method("Call", [](Manager& m) { return ++m.calls; });
        // Member pointers and lambdas can be mixed; a lambda takes the object as its first
        // parameter. hasReward has a getter but no setter, which makes it read-only to scripts.
        b.Class<Wallet>("Test.Wallet")
            .Method("Add", &Wallet::Add)
            .Method("Describe", &Wallet::Describe)
            .Method("OnReward", &Wallet::OnReward)
            .Method("Make", &Wallet::Make)
            .Method("Fail", &Wallet::Fail)
            .Method("Twice", [](Wallet& w, int x) { return w.Add(x, x); })
            .Property("coins", &Wallet::coins)
            .Property("hasReward", [](Wallet& w) { return static_cast<bool>(w.reward); });
        // The explicit Wallet& return type matters: without it the lambda would return a copy, and
        // a script setting coins would not change the singleton.
        b.Property("Test.Wallet.Instance", []() -> Wallet& { return Wallet::Instance(); });
        // Captures the fixture, so reports from the script and from later callbacks end up in one
        // list, in the order they were made. Test.Sum is registered twice below, with one and with
        // two parameters; the number of arguments picks the form.
        b.Function("Test.Report", [this](std::string s) { reports.push_back(std::move(s)); })
            .Function("Test.EchoBool", [](bool v) { return v; })
            .Function("Test.EchoInt", [](int v) { return v; })
            .Function("Test.EchoUInt", [](uint32_t v) { return v; })
            .Function("Test.EchoFloat", [](float v) { return v; })
            .Function("Test.EchoDouble", [](double v) { return v; })
            .Function("Test.EchoString", [](std::string v) { return v; })
            .Function("Test.EchoView", [](std::string_view v) { return std::string(v); })
            .Function("Test.EchoOptional", [](std::optional<std::string> v) { return v; })
            .Function("Test.EchoBytes", [](std::vector<uint8_t> v) { return v; })
            .Function("Test.Names",
                      [] {
                          return std::vector<std::string>{"a", "b"};
                      })
            .Function("Test.Dict",
                      [] {
                          // Reaches the script as a table with string keys, so Test.Dict().k reads
                          // "v".
                          OrderedMap<std::string, std::string> m;
                          m.Set("k", "v");
                          return m;
                      })
            .Function("Test.Apply", [](std::function<int(int)> f, int x) { return f ? f(x) : -1; })
            .Function("Test.Keep",
                      [this](std::function<void(std::string)> f) { kept = std::move(f); })
            .Function("Test.Describe",
                      [](const Report& r) {
                          // A Report named ad with count 3 and two params gives ad/3/a=1/b=-,
                          // where the dash marks an absent value.
                          std::string s = r.eventName + "/" + std::to_string(r.count);
                          for (const auto& p : r.params1)
                              s += "/" + p.paramName.value_or("-") + "=" +
                                   p.paramValue.value_or("-");
                          return s;
                      })
            .Function(
                "Test.MakeReport",
                [] {
                    // The param has a name but no value, so the script should find nil in
                    // paramValue.
                    return std::make_shared<Report>(Report{"login", 2, {Param{"k", std::nullopt}}});
                })
            .Function("Test.JsonText", [](plat::json::Value v) { return v.Dump(); })
            .Function("Test.Sum", [](int a) { return a; })
            .Property("Test.Manager.instance",
                      [] {
                          // Pairs the current pointer with a function that reads the static field
                          // again, so a handle the script holds can be checked later instead of
                          // trusting the old pointer.
                          return plat::script::Tracked<Manager>{Manager::instance,
                                                                [] { return Manager::instance; }};
                      })
            .Function("Test.Sum", [](int a, int b) { return a + b; })
            .Variable("Test.flag", &g_flag)
            .Property("Test.version", [] { return std::string("1.2"); })
            .Property(
                "Test.level", [this] { return level; }, [this](int v) { level = v; });
    }
    ~Binding() override {
        // Also drops a script function left in reward, which would otherwise carry over into the
        // next test.
        Wallet::Instance() = Wallet{};
        g_flag = false;
    }
    void Run(const std::string& code) { Load("Binder.dll", code); }

    std::vector<std::string> reports;
    // The last function passed to Test.Keep, which the tests call after the script has ended.
    std::function<void(std::string)> kept;
    int level = 0;
};

TEST_F(Binding, ValuesRoundTrip) {
    // A failed assert ends the script at once, so the single "ok" at its end proves that all lines
    // before it passed. The values sit at edges: 4000000000 fits only the unsigned 32-bit type,
    // 0.5 is exact in a float, and the strings hold a zero byte that must not cut them short. nil
    // is accepted as false, and 3.0 comes back as an integer.
    Run(R"lua(
assert(Test.EchoBool(true) == true and Test.EchoBool(nil) == false)
assert(Test.EchoInt(-7) == -7 and math.type(Test.EchoInt(3.0)) == "integer")
assert(Test.EchoUInt(4000000000) == 4000000000)
assert(Test.EchoFloat(0.5) == 0.5 and Test.EchoDouble(1e300) == 1e300)
assert(Test.EchoString("Grüße\0x") == "Grüße\0x" and Test.EchoString(12) == "12")
assert(Test.EchoView("view") == "view")
assert(Test.EchoOptional(nil) == nil and Test.EchoOptional("x") == "x")
assert(Test.EchoBytes("\0\1\255") == "\0\1\255")
local n = Test.Names(); assert(#n == 2 and n[1] == "a" and n[2] == "b")
assert(Test.Dict().k == "v")
assert(Test.Sum(4) == 4 and Test.Sum(4, 5) == 9)
Test.Report("ok"))lua");
    EXPECT_EQ(reports, std::vector<std::string>{"ok"});
}

TEST_F(Binding, RecordsAndJsonTravelAsTables) {
    // Fields left out of a table keep their C++ defaults, so an empty table describes as "/0". The
    // table cyc refers to itself; the conversion has to detect that, since following it would
    // never end.
    Run(R"lua(
Test.Report(Test.Describe({ eventName = "ad", count = 3, params1 = { { paramName = "a", paramValue = "1" }, { paramName = "b" } } }))
Test.Report(Test.Describe({ eventName = "empty", params1 = {} }))
Test.Report(Test.Describe({}))
local r = Test.MakeReport()
Test.Report(r.eventName .. " " .. r.count .. " " .. r.params1[1].paramName .. " " .. tostring(r.params1[1].paramValue))
Test.Report(Test.JsonText({ b = { 1, 2.5, "x" }, n = require("System.Core").Json.null, t = true }))
local ok, e = pcall(Test.JsonText, { f = print })
Test.Report(e)
local cyc = {} cyc.me = cyc
local ok2, e2 = pcall(Test.JsonText, cyc)
Test.Report(e2)
local ok3, e3 = pcall(Test.Describe, "not a table")
Test.Report(e3)
)lua");
    // Five results and three caught errors. The count is fatal because the lines below index into
    // the list.
    ASSERT_EQ(reports.size(), 8u);
    EXPECT_EQ(reports[0], "ad/3/a=1/b=-");
    EXPECT_EQ(reports[1], "empty/0");
    EXPECT_EQ(reports[2], "/0");
    EXPECT_EQ(reports[3], "login 2 k nil");
    // Json.null stands for a null inside a table, as a Lua table cannot hold a nil value.
    EXPECT_EQ(reports[4], R"({"b":[1,2.5,"x"],"n":null,"t":true})");
    // Only part of each message is searched for, so a position in front of it does not matter.
    EXPECT_NE(reports[5].find("a function has no JSON form"), std::string::npos) << reports[5];
    EXPECT_NE(reports[6].find("contains itself"), std::string::npos) << reports[6];
    EXPECT_NE(reports[7].find("table of fields expected, got string"), std::string::npos)
        << reports[7];
}

TEST_F(Binding, BadArgumentsAreScriptErrorsTheScriptCanCatch) {
    // Each call to msg must fail and adds one report, so the order here has to match the list
    // below. 2^40 is a whole number but too large for an int, so it gets the range message, unlike
    // 1.5. Calling Add with a dot makes the string the object itself, which is why argument #1 is
    // blamed.
    Run(R"lua(
local function msg(f, ...) local ok, e = pcall(f, ...) assert(not ok) Test.Report(e) end
msg(Test.EchoInt, "x")
msg(Test.EchoInt, 1.5)
msg(Test.EchoInt, 2^40)
msg(Test.EchoUInt, -1)
msg(Test.EchoBool, 1)
msg(Test.EchoString, {})
msg(Test.Sum, 1, 2, 3)
msg(Test.Wallet.Instance.Add, "not a wallet", 1, 2)
msg(Test.Wallet.Instance.Fail, Test.Wallet.Instance)
)lua");
    std::vector<std::string> want = {
        "bad argument #1 to 'Test.EchoInt' (integer expected, got string)",
        "bad argument #1 to 'Test.EchoInt' (integer expected, got number)",
        "bad argument #1 to 'Test.EchoInt' (integer in range expected, got number)",
        "bad argument #1 to 'Test.EchoUInt' (non-negative integer in range expected, got number)",
        "bad argument #1 to 'Test.EchoBool' (boolean expected, got number)",
        "bad argument #1 to 'Test.EchoString' (string expected, got table)",
        "no form of 'Test.Sum' takes 3 arguments",
        "bad argument #1 to 'Wallet:Add' (Wallet expected, got string)",
        "key not found",
    };
    ASSERT_EQ(reports.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NE(reports[i].find(want[i]), std::string::npos) << reports[i] << " / " << want[i];
}

TEST_F(Binding, StaticPropertiesAndVariables) {
    // Assignments to names under Test pass through the binder: flag writes to g_flag through its
    // pointer, level calls its setter, and version has none and fails.
    Run(R"lua(
Test.flag = true
Test.level = 12
Test.Report(Test.version .. " " .. Test.level)
local ok, e = pcall(function() Test.version = "2" end)
Test.Report(tostring(ok) .. " " .. e)
local ok2, e2 = pcall(function() Test.level = "high" end)
Test.Report(tostring(ok2))
-- The service tables are shared by every module: no new names.
local ok3, e3 = pcall(function() Test.scratch = "a value of this module" end)
Test.Report(tostring(ok3) .. " " .. e3 .. " " .. tostring(Test.scratch))
)lua");
    EXPECT_TRUE(g_flag);
    // Still 12, because the assignment of "high" failed before the setter could store anything.
    EXPECT_EQ(level, 12);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0], "1.2 12");
    // "false" is the result of pcall; the 5 is the script line of the assignment. The full name
    // shows that Test sits under Shell, though binding and Has use the name without it.
    EXPECT_NE(reports[1].find("false Binder.dll:5: Shell.Test.version is read-only"),
              std::string::npos)
        << reports[1];
    EXPECT_EQ(reports[2], "false");
    EXPECT_NE(reports[3].find("false Binder.dll:10: 'scratch' is not bound by the app"),
              std::string::npos)
        << reports[3];
    // Reading an unbound name gives nil without an error; only assigning to it is refused.
    EXPECT_NE(reports[3].find(" nil"), std::string::npos) << reports[3];
    EXPECT_TRUE(runtime->binder().Has("Test.Wallet.Instance"));
    EXPECT_TRUE(runtime->binder().Has("Test.Sum"));
    EXPECT_FALSE(runtime->binder().Has("Test.Nope"));
    // A second function may share a function's name as another form, as Test.Sum does, but a
    // function may not take the name of a property.
    EXPECT_THROW(runtime->binder().Function("Test.version", [] {}), std::logic_error);
}

TEST_F(Binding, ObjectsMethodsFieldsAndRecords) {
    // Reading Instance twice must give handles that compare equal. Describe takes a plain table,
    // an Account built by the script and one returned by C++. A table with the unknown key bogus
    // is refused rather than having the key ignored.
    Run(R"lua(
local w = Test.Wallet.Instance
assert(w == Test.Wallet.Instance)
Test.Report(tostring(w:Add(2, 3)) .. " " .. w:Twice(4))
w.coins = 7
Test.Report(w:Describe({ id = "u1", level = 3, tags = { "a", "b" } }))
local a = Test.Account.new({ id = "u2" })
a.level = 9
Test.Report(w:Describe(a) .. " " .. a.id)
local m = w:Make("u3")
m.nick = "N"
Test.Report(w:Describe(m))
local ok, e = pcall(function() return w:Describe({ id = "u4", bogus = 1 }) end)
Test.Report(e)
local ok2, e2 = pcall(function() w.hasReward = true end)
Test.Report(e2)
local ok3, e3 = pcall(function() w.unknown = 1 end)
Test.Report(e3)
)lua");
    EXPECT_EQ(Wallet::Instance().coins, 7);
    ASSERT_EQ(reports.size(), 7u);
    EXPECT_EQ(reports[0], "5 8");
    EXPECT_EQ(reports[1], "u1:3:-:a,b");
    // The level set after new is seen by C++, so the script changes the object itself and not a
    // detached table.
    EXPECT_EQ(reports[2], "u2:9:-: u2");
    EXPECT_EQ(reports[3], "u3:0:N:");
    EXPECT_NE(reports[4].find("Account has no settable field 'bogus'"), std::string::npos)
        << reports[4];
    EXPECT_NE(reports[5].find("property 'hasReward' of Wallet is read-only"), std::string::npos)
        << reports[5];
    EXPECT_NE(reports[6].find("Wallet has no property 'unknown'"), std::string::npos) << reports[6];
}

TEST_F(Binding, CallbacksRunLaterAndTheirErrorsAreLogged) {
    // Apply with nil receives an empty function and returns -1. A callback returning text where an
    // int is due yields 0 and a log entry, so the C++ caller gets a usable value and no exception.
    Run(R"lua(
Test.Wallet.Instance:OnReward(function(kind, n) Test.Report(kind .. n) end)
Test.Report(tostring(Test.Apply(function(v) return v * 2 end, 21)))
Test.Report(tostring(Test.Apply(nil, 1)))
Test.Report(tostring(Test.Apply(function() return "no number" end, 1)))
)lua");
    // Calling an empty std::function would throw, so the test stops here if the script did not set
    // it.
    ASSERT_TRUE(Wallet::Instance().reward);
    Wallet::Instance().reward("gold", 5);
    // gold5 comes last because the callback ran only after the whole script had finished.
    EXPECT_EQ(reports, (std::vector<std::string>{"42", "-1", "0", "gold5"}));
    EXPECT_TRUE(
        LogHas("Script error in Binder.dll (callback): wrong result type: bad argument #1 to "
               "'callback result' (integer expected, got string)"));

    // The error is raised one call deep, inside explode, so the log can show a stack trace and not
    // only the message. Since explode is a local captured by the callback, the trace calls it an
    // upvalue.
    Run(R"lua(
local function explode() error("reward failed") end
Test.Wallet.Instance:OnReward(function() explode() end)
)lua");
    Wallet::Instance().reward("gold", 1);  // returns normally
    EXPECT_TRUE(LogHas("Script error in Binder.dll (callback): Binder.dll:2: reward failed"));
    EXPECT_TRUE(LogHas("in upvalue 'explode'"));

    Run("Test.Wallet.Instance:OnReward(nil)");
    EXPECT_FALSE(Wallet::Instance().reward);
}

TEST_F(Binding, CallbacksFromOtherThreadsRunOnTheMainThreadNextFrame) {
    Run(R"lua(Test.Keep(function(s) Test.Report(s) end))lua");
    ASSERT_TRUE(kept);
    // Joined before the check, so the empty list that follows means the call was queued, not that
    // the worker had yet to run.
    std::thread worker([this] { kept("from worker"); });
    worker.join();
    EXPECT_TRUE(reports.empty());
    // The queued call runs during this tick. From the main thread, as below, the callback runs at
    // once without one.
    engine.Tick(0.1);
    EXPECT_EQ(reports, std::vector<std::string>{"from worker"});
    kept("from main");
    EXPECT_EQ(reports.back(), "from main");
}

TEST_F(Binding, HandlesToDestroyedObjectsSayItInsteadOfCrashing) {
    // held is global to the script so that the later callback still finds it. IsValid can be asked
    // of a dead object, while reading name raises an error that pcall catches.
    Run(R"lua(
held = Shell.Engine.CreateObject("Temp")
Test.Keep(function()
  Test.Report(tostring(held:IsValid()))
  local ok, e = pcall(function() return held.name end)
  Test.Report(e)
end)
Test.Report(held.name .. " " .. tostring(held:IsValid()) .. " " .. tostring(Shell.Engine.Find("Temp") == held))
)lua");
    engine.Destroy(engine.Find("Temp"));
    engine.Tick(0.1);
    // The script function takes no parameters, so the string passed here is ignored.
    kept("");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], "Temp true true");
    EXPECT_EQ(reports[1], "false");
    EXPECT_NE(reports[2].find("the GameObject has been destroyed"), std::string::npos)
        << reports[2];
}

TEST_F(Binding, TrackedInstancesGoAwayWithTheirObject) {
    // Has to exist before the script runs, as the script reads Test.Manager.instance straight
    // away.
    auto manager = std::make_unique<Manager>();
    Run(R"lua(
held = Test.Manager.instance
Test.Report(tostring(held:Call()) .. " " .. tostring(held:IsValid()))
Test.Keep(function()
  Test.Report(tostring(held:IsValid()) .. " " .. tostring(Test.Manager.instance))
  local ok, e = pcall(held.Call, held)
  Test.Report(e)
end)
)lua");
    EXPECT_EQ(manager->calls, 1);
    // The destructor clears the static field, so the next check already finds the handle invalid
    // without a tick in between.
    manager.reset();
    kept("");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], "1 true");
    // The old handle is invalid, and reading the property anew gives nil because the pointer is
    // null.
    EXPECT_EQ(reports[1], "false nil");
    EXPECT_NE(reports[2].find("the Manager has been destroyed"), std::string::npos) << reports[2];
}

}  // namespace
