/*
 * Runs Lua modules against the script libraries for text, tables, classes, collections, events,
 * JSON and queries, and checks the outcome from C++. The detailed checks are Lua asserts inside
 * the loaded source, and each chunk ends by calling Test.Report, a native that the fixture binds
 * to a vector. A failed assert raises an error and ends the chunk before that call, so the vector
 * compared after Load shows whether the script reached its last line.
 */
#include <gtest/gtest.h>

#include "ScriptTestSupport.h"

namespace {

class Libraries : public scripttest::ScriptTest {
protected:
    Libraries() {
        // Bound in the constructor because the name must exist before a test loads a module that
        // calls it. Capturing this puts the reports into the fixture in call order.
        runtime->binder().Function("Test.Report",
                                   [this](std::string s) { reports.push_back(std::move(s)); });
    }
    std::vector<std::string> reports;
};

TEST_F(Libraries, TextAndTableHelpers) {
    // Empty parts count: "a,,b," splits into "a", "", "b" and "", so four. The "a.b" case gives 2
    // only because the separator is taken literally; as a Lua pattern a dot would match every
    // character. Format placeholders count from 0, while Lua tables count from 1. The filter keeps
    // 2 and 4, and the map turns them into "20,40".
    Load("Text.dll", R"lua(
local M = require("mscorlib")
local S, T = M.string, M.table
local parts = S.split("a,,b,", ",")
assert(#parts == 4 and parts[2] == "" and parts[4] == "", "split keeps empty parts")
assert(#S.split("a.b", ".") == 2, "plain separators by default")
assert(#S.split("a1b22c", "%d+", false) == 3, "patterns on request")
assert(not pcall(S.split, "x", ""), "empty separator")
assert(S.trim("  hi \t\n") == "hi")
assert(S.startsWith("prefix-x", "prefix") and not S.startsWith("pre", "prefix"))
assert(S.endsWith("file.dll", ".dll") and S.endsWith("x", ""))
assert(S.format("{0} of {1}, {0}", "one", 2) == "one of 2, one")
assert(not pcall(S.format, "{1}", "only zero"))
assert(S.join({ 1, "b", true }, "-") == "1-b-true")
assert(S.isNullOrEmpty(nil) and S.isNullOrEmpty("") and not S.isNullOrEmpty(" "))
local keys = T.keys({ b = 1, a = 2 })
assert(keys[1] == "a" and keys[2] == "b")
assert(T.count({ x = 1, y = 2, 3 }) == 3)
local src = { inner = { 1 } }
local deep = T.deepCopy(src)
deep.inner[1] = 9
assert(src.inner[1] == 1)
assert(T.indexOf({ "x", "y" }, "y") == 2 and T.contains({ 1 }, 1) and not T.contains({}, 1))
assert(S.join(T.map(T.filter({ 1, 2, 3, 4 }, function(v) return v % 2 == 0 end), function(v) return v * 10 end), ",") == "20,40")

local Animal = M.class("Animal")
function Animal:ctor(name) self.name = name end
function Animal:speak() return self.name .. " makes a sound" end
local Dog = M.class("Dog", Animal)
function Dog:speak() return self.name .. " barks" end
local d = Dog.new("Rex")
assert(d:speak() == "Rex barks" and Animal.new("Cat"):speak() == "Cat makes a sound")
assert(M.is(d, Dog) and M.is(d, Animal) and not M.is(Animal.new("x"), Dog) and not M.is(5, Dog))
Test.Report("ok")
)lua");
    EXPECT_EQ(reports, std::vector<std::string>{"ok"});
}

TEST_F(Libraries, CollectionsAndEvents) {
    // Positions count from 1 and close up after a removal: "c" moves from 3 to 2 once "b" is gone,
    // so Get(3) must then raise. In the event part b removes a during the first Invoke, after a
    // has run, which gives a1 and b1, and then only b2.
    Load("Coll.dll", R"lua(
local System = require("System")
local List, Queue, Event = System.Collections.List, System.Collections.Queue, System.Event
local l = List.new({ "a", "b" })
l:Add("c")
assert(l:Count() == 3 and l:Get(3) == "c")
assert(l:Remove("b") and not l:Remove("zz") and l:Count() == 2 and l:Get(2) == "c")
assert(not pcall(l.Get, l, 3), "out of range")
assert(#l:ToArray() == 2)
local q = Queue.new()
q:Enqueue(1) q:Enqueue(2)
assert(q:Dequeue() == 1 and q:Count() == 1 and q:Dequeue() == 2 and q:Count() == 0)
assert(not pcall(q.Dequeue, q))
local e, seen = Event.new(), {}
local function a(x) seen[#seen + 1] = "a" .. x end
local function b(x) seen[#seen + 1] = "b" .. x; e:Remove(a) end
e:Add(a) e:Add(b)
e:Invoke(1)
e:Invoke(2)
assert(table.concat(seen, ",") == "a1,b1,b2")
Test.Report("ok")
)lua");
    EXPECT_EQ(reports, std::vector<std::string>{"ok"});
}

TEST_F(Libraries, JsonAndQueries) {
    // The doubled backslashes leave JSON escapes for the decoder, which must join the pair d83d
    // and de00 into one character. The orderBy case has two people aged 30, b before c, and they
    // must keep that order behind a, who is 20.
    Load("Json.dll", R"lua(
local Core = require("System.Core.dll")
local Json, Linq = Core.Json, Core.Linq
local text = Json.encode({ name = "Zoë \"Z\"\n", list = { 1, 2.5, true, Json.null }, empty = {}, n = -3 })
Test.Report(text)
local back = Json.decode(text)
assert(back.name == "Zoë \"Z\"\n" and back.list[2] == 2.5 and back.list[4] == Json.null and back.n == -3)
assert(math.type(back.n) == "integer")
local u = Json.decode('{"s":"\\u00e9\\ud83d\\ude00\\/","a":[ ],"o":{ }, "e":1e2}')
assert(u.s == "é😀/" and #u.a == 0 and next(u.o) == nil and u.e == 100)
for _, bad in ipairs({ "", "{", "[1,]", '{"a" 1}', "tru", "1 2", '"open' }) do
  local ok, err = pcall(Json.decode, bad)
  assert(not ok and err:find("JSON at"), bad)
end
local cyc = {} cyc.self = cyc
assert(not pcall(Json.encode, cyc))
assert(not pcall(Json.encode, { [true] = 1 }))
assert(not pcall(Json.encode, 0/0))

local people = { { n = "b", age = 30 }, { n = "a", age = 20 }, { n = "c", age = 30 } }
local sorted = Linq.orderBy(people, function(p) return p.age end)
assert(sorted[1].n == "a" and sorted[2].n == "b" and sorted[3].n == "c", "stable")
assert(#Linq.where(people, function(p) return p.age > 25 end) == 2)
assert(Linq.select(people, function(p) return p.n end)[3] == "c")
assert(Linq.first(people, function(p) return p.age == 30 end).n == "b" and Linq.first({}) == nil)
assert(Linq.any(people, function(p) return p.n == "c" end) and not Linq.any({}))
assert(Linq.all(people, function(p) return p.age >= 20 end))
assert(Linq.sum(people, function(p) return p.age end) == 80 and Linq.sum({ 1, 2 }) == 3)
Test.Report("ok")
)lua");
    // This must be an ASSERT because the next lines index the vector: a chunk that stopped after
    // its first report would leave no reports[1].
    ASSERT_EQ(reports.size(), 2u);
    // Keys come out in alphabetical order, not in the order the Lua table was written, which makes
    // comparing the whole string possible. The empty table becomes [], and the ë stays unescaped.
    EXPECT_EQ(reports[0], R"({"empty":[],"list":[1,2.5,true,null],"n":-3,"name":"Zoë \"Z\"\n"})");
    EXPECT_EQ(reports[1], "ok");
}

}  // namespace
