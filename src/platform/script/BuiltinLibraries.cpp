/*
 * Carries the Lua source of three modules as raw string literals and hands them out through one
 * table of names, versions and text. The first module supplies text and table helpers and a small
 * class function. The second builds its list, queue and event classes with that function, and the
 * third adds JSON encoding and decoding plus list queries, some of which delegate to the first
 * module's table helpers. Both later modules require the first in their opening line, so it must
 * be resolvable before either chunk runs. No Lua is executed here; a caller has to load each chunk
 * and keep the table it returns.
 */
#include "platform/script/BuiltinLibraries.h"

namespace plat::script {

namespace {

// Text, table and class helpers.
constexpr std::string_view kMscorlib = R"lua(
local M = { string = {}, table = {} }
local S, T = M.string, M.table

-- Splits on a separator (plain text unless plain == false); keeps empty parts.
function S.split(s, sep, plain)
  sep = sep or ","
  if sep == "" then error("separator must not be empty", 2) end
  local parts, start = {}, 1
  while true do
    local i, j = string.find(s, sep, start, plain ~= false)
    if not i then
      parts[#parts + 1] = string.sub(s, start)
      return parts
    end
    parts[#parts + 1] = string.sub(s, start, i - 1)
    start = j + 1
  end
end

function S.trim(s) return (string.gsub(string.gsub(s, "^%s+", ""), "%s+$", "")) end
function S.startsWith(s, prefix) return string.sub(s, 1, #prefix) == prefix end
function S.endsWith(s, suffix) return suffix == "" or string.sub(s, -#suffix) == suffix end
function S.isNullOrEmpty(s) return s == nil or s == "" end

-- "{0} of {1}" formats, as the shell's own log lines use them.
function S.format(fmt, ...)
  local args = table.pack(...)
  return (string.gsub(fmt, "{(%d+)}", function(i)
    i = tonumber(i)
    if i >= args.n then error("format index {" .. i .. "} has no argument", 3) end
    return tostring(args[i + 1])
  end))
end

function S.join(list, sep)
  local parts = {}
  for i, v in ipairs(list) do parts[i] = tostring(v) end
  return table.concat(parts, sep or "")
end

function T.keys(t)
  local r = {}
  for k in pairs(t) do r[#r + 1] = k end
  table.sort(r, function(a, b) return tostring(a) < tostring(b) end)
  return r
end

function T.count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

function T.copy(t)
  local r = {}
  for k, v in pairs(t) do r[k] = v end
  return r
end

function T.deepCopy(v, seen)
  if type(v) ~= "table" then return v end
  seen = seen or {}
  if seen[v] then return seen[v] end
  local r = {}
  seen[v] = r
  for k, x in pairs(v) do r[T.deepCopy(k, seen)] = T.deepCopy(x, seen) end
  return setmetatable(r, getmetatable(v))
end

function T.map(list, f)
  local r = {}
  for i, v in ipairs(list) do r[i] = f(v, i) end
  return r
end

function T.filter(list, f)
  local r = {}
  for i, v in ipairs(list) do
    if f(v, i) then r[#r + 1] = v end
  end
  return r
end

function T.indexOf(list, x)
  for i, v in ipairs(list) do
    if v == x then return i end
  end
  return nil
end

function T.contains(list, x) return T.indexOf(list, x) ~= nil end

function T.merge(dst, src)
  for k, v in pairs(src) do dst[k] = v end
  return dst
end

-- local Dog = class("Dog", Animal); function Dog:ctor(name) ... end; local d = Dog.new("Rex")
function M.class(name, base)
  local cls = { __name = name, super = base }
  cls.__index = cls
  if base then setmetatable(cls, { __index = base }) end
  function cls.new(...)
    local obj = setmetatable({}, cls)
    if obj.ctor then obj:ctor(...) end
    return obj
  end
  return cls
end

function M.is(obj, cls)
  if type(obj) ~= "table" then return false end
  local mt = getmetatable(obj)
  while type(mt) == "table" do
    if mt == cls then return true end
    mt = mt.super
  end
  return false
end

return M
)lua";

// Collections and events.
constexpr std::string_view kSystem = R"lua(
local core = require("mscorlib")
local System = { Collections = {} }

local List = core.class("List")
function List:ctor(items)
  self.items, self.n = {}, 0
  if items then
    for _, v in ipairs(items) do self:Add(v) end
  end
end
function List:Add(v)
  self.n = self.n + 1
  self.items[self.n] = v
end
function List:Get(i)
  if math.type(i) ~= "integer" or i < 1 or i > self.n then
    error("index " .. tostring(i) .. " is out of range", 2)
  end
  return self.items[i]
end
function List:RemoveAt(i)
  if math.type(i) ~= "integer" or i < 1 or i > self.n then
    error("index " .. tostring(i) .. " is out of range", 2)
  end
  local v = table.remove(self.items, i)
  self.n = self.n - 1
  return v
end
function List:Remove(v)
  for i = 1, self.n do
    if self.items[i] == v then
      self:RemoveAt(i)
      return true
    end
  end
  return false
end
function List:Count() return self.n end
function List:Clear() self.items, self.n = {}, 0 end
function List:ToArray() return table.move(self.items, 1, self.n, 1, {}) end
System.Collections.List = List

local Queue = core.class("Queue")
function Queue:ctor() self.first, self.last, self.items = 1, 0, {} end
function Queue:Enqueue(v)
  self.last = self.last + 1
  self.items[self.last] = v
end
function Queue:Dequeue()
  if self.first > self.last then error("the queue is empty", 2) end
  local v = self.items[self.first]
  self.items[self.first] = nil
  self.first = self.first + 1
  return v
end
function Queue:Count() return self.last - self.first + 1 end
System.Collections.Queue = Queue

-- Handlers run in the order they were added; changes during Invoke apply to the next one.
local Event = core.class("Event")
function Event:ctor() self.handlers = {} end
function Event:Add(fn) self.handlers[#self.handlers + 1] = fn end
function Event:Remove(fn)
  for i, h in ipairs(self.handlers) do
    if h == fn then
      table.remove(self.handlers, i)
      return true
    end
  end
  return false
end
function Event:Invoke(...)
  local snapshot = table.move(self.handlers, 1, #self.handlers, 1, {})
  for _, h in ipairs(snapshot) do h(...) end
end
System.Event = Event

return System
)lua";

// JSON text and list queries.
constexpr std::string_view kSystemCore = R"lua(
local core = require("mscorlib")
local Core = { Json = {}, Linq = {} }
local Json, Linq = Core.Json, Core.Linq

-- Stands for JSON null where nil would lose the key or the array slot.
Json.null = setmetatable({}, { __name = "json.null", __tostring = function() return "null" end })

local escapes = { ['"'] = '\\"', ['\\'] = '\\\\', ['\b'] = '\\b', ['\f'] = '\\f',
                  ['\n'] = '\\n', ['\r'] = '\\r', ['\t'] = '\\t' }

local function encodeString(s)
  return '"' .. string.gsub(s, '[%c"\\]', function(c)
    return escapes[c] or string.format("\\u%04x", string.byte(c))
  end) .. '"'
end

local function isArray(t)
  local n = #t
  if n == 0 then return next(t) == nil end
  local count = 0
  for k in pairs(t) do
    if math.type(k) ~= "integer" or k < 1 or k > n then return false end
    count = count + 1
  end
  return count == n
end

local function encode(v, out, seen)
  local t = type(v)
  if v == nil or v == Json.null then
    out[#out + 1] = "null"
  elseif t == "boolean" then
    out[#out + 1] = tostring(v)
  elseif t == "number" then
    if v ~= v or v == math.huge or v == -math.huge then
      error("cannot encode " .. tostring(v) .. " as JSON", 0)
    end
    out[#out + 1] = math.type(v) == "integer" and tostring(v) or string.format("%.17g", v)
  elseif t == "string" then
    out[#out + 1] = encodeString(v)
  elseif t == "table" then
    if seen[v] then error("cannot encode a table that contains itself", 0) end
    seen[v] = true
    if isArray(v) then
      out[#out + 1] = "["
      for i = 1, #v do
        if i > 1 then out[#out + 1] = "," end
        encode(v[i], out, seen)
      end
      out[#out + 1] = "]"
    else
      local keys = {}
      for k in pairs(v) do
        if type(k) ~= "string" then error("JSON object keys must be strings", 0) end
        keys[#keys + 1] = k
      end
      table.sort(keys)
      out[#out + 1] = "{"
      for i, k in ipairs(keys) do
        if i > 1 then out[#out + 1] = "," end
        out[#out + 1] = encodeString(k)
        out[#out + 1] = ":"
        encode(v[k], out, seen)
      end
      out[#out + 1] = "}"
    end
    seen[v] = nil
  else
    error("cannot encode a " .. t .. " as JSON", 0)
  end
end

-- Objects come out with their keys sorted, so equal tables give equal text.
function Json.encode(v)
  local out = {}
  encode(v, out, {})
  return table.concat(out)
end

local function fail(i, msg) error(string.format("JSON at %d: %s", i, msg), 0) end
local function skip(s, i) return string.find(s, "[^ \t\r\n]", i) or #s + 1 end
local simple = { b = "\b", f = "\f", n = "\n", r = "\r", t = "\t", ['"'] = '"', ["\\"] = "\\", ["/"] = "/" }

local function decodeString(s, i)
  local parts, j = {}, i + 1
  while true do
    local c = string.sub(s, j, j)
    if c == "" then fail(i, "unterminated string") end
    if c == '"' then return table.concat(parts), j + 1 end
    if c == "\\" then
      local e = string.sub(s, j + 1, j + 1)
      if simple[e] then
        parts[#parts + 1] = simple[e]
        j = j + 2
      elseif e == "u" then
        local hex = string.match(s, "^%x%x%x%x", j + 2)
        if not hex then fail(j, "bad \\u escape") end
        local cp = tonumber(hex, 16)
        j = j + 6
        if cp >= 0xD800 and cp <= 0xDBFF then
          local lo = string.match(s, "^\\u(%x%x%x%x)", j)
          local l = lo and tonumber(lo, 16)
          if l and l >= 0xDC00 and l <= 0xDFFF then
            cp = 0x10000 + (cp - 0xD800) * 0x400 + (l - 0xDC00)
            j = j + 6
          end
        end
        parts[#parts + 1] = utf8.char(cp)
      else
        fail(j, "bad escape")
      end
    else
      local k = string.find(s, '["\\]', j) or (#s + 1)
      parts[#parts + 1] = string.sub(s, j, k - 1)
      j = k
    end
  end
end

local decodeValue
function decodeValue(s, i, depth)
  if depth > 200 then fail(i, "nesting too deep") end
  i = skip(s, i)
  local c = string.sub(s, i, i)
  if c == "{" then
    local obj = {}
    i = skip(s, i + 1)
    if string.sub(s, i, i) == "}" then return obj, i + 1 end
    while true do
      if string.sub(s, i, i) ~= '"' then fail(i, "object key expected") end
      local key
      key, i = decodeString(s, i)
      i = skip(s, i)
      if string.sub(s, i, i) ~= ":" then fail(i, "':' expected") end
      local v
      v, i = decodeValue(s, i + 1, depth + 1)
      obj[key] = v
      i = skip(s, i)
      local d = string.sub(s, i, i)
      if d == "}" then return obj, i + 1 end
      if d ~= "," then fail(i, "',' or '}' expected") end
      i = skip(s, i + 1)
    end
  elseif c == "[" then
    local arr, n = {}, 0
    i = skip(s, i + 1)
    if string.sub(s, i, i) == "]" then return arr, i + 1 end
    while true do
      local v
      v, i = decodeValue(s, i, depth + 1)
      n = n + 1
      arr[n] = v
      i = skip(s, i)
      local d = string.sub(s, i, i)
      if d == "]" then return arr, i + 1 end
      if d ~= "," then fail(i, "',' or ']' expected") end
      i = i + 1
    end
  elseif c == '"' then
    return decodeString(s, i)
  elseif string.sub(s, i, i + 3) == "true" then
    return true, i + 4
  elseif string.sub(s, i, i + 4) == "false" then
    return false, i + 5
  elseif string.sub(s, i, i + 3) == "null" then
    return Json.null, i + 4
  end
  local num = string.match(s, "^-?%d+%.?%d*[eE]?[-+]?%d*", i)
  local v = num and tonumber(num)
  if not v then fail(i, c == "" and "unexpected end" or ("unexpected '" .. c .. "'")) end
  return math.tointeger(v) or v, i + #num
end

-- null decodes to Json.null.
function Json.decode(s)
  if type(s) ~= "string" then error("JSON text expected", 2) end
  local v, i = decodeValue(s, 1, 0)
  i = skip(s, i)
  if i <= #s then fail(i, "trailing characters") end
  return v
end

function Linq.where(list, f) return core.table.filter(list, f) end
function Linq.select(list, f) return core.table.map(list, f) end
function Linq.first(list, f)
  for i, v in ipairs(list) do
    if not f or f(v, i) then return v end
  end
  return nil
end
function Linq.any(list, f)
  for i, v in ipairs(list) do
    if not f or f(v, i) then return true end
  end
  return false
end
function Linq.all(list, f)
  for i, v in ipairs(list) do
    if not f(v, i) then return false end
  end
  return true
end
function Linq.sum(list, f)
  local s = 0
  for i, v in ipairs(list) do s = s + (f and f(v, i) or v) end
  return s
end
-- Stable: equal keys keep their order.
function Linq.orderBy(list, key)
  local entries = {}
  for i, v in ipairs(list) do entries[i] = { v = v, k = key and key(v) or v, i = i } end
  table.sort(entries, function(a, b)
    if a.k ~= b.k then return a.k < b.k end
    return a.i < b.i
  end)
  return core.table.map(entries, function(e) return e.v end)
end

return Core
)lua";

}  // namespace

const std::vector<BuiltinLibrary>& BuiltinLibraries() {
    // Built on the first call and kept for the rest of the program; the language makes this
    // initialisation run once even if several threads arrive together. The order of entries
    // matters because the dependencies act while a chunk loads, not later: System calls
    // core.class("List") at its top level, and System.Core reads mscorlib through require before
    // defining anything, so mscorlib has to come first. The entries carry a .dll suffix while the
    // Lua code asks for plain "mscorlib", so a rename must keep both spellings matched. Only views
    // are stored, so the Lua text itself is not copied.
    static const std::vector<BuiltinLibrary> libs = {
        {"mscorlib.dll", "1.0.0", kMscorlib},
        {"System.dll", "1.0.0", kSystem},
        {"System.Core.dll", "1.0.0", kSystemCore},
    };
    // Handing out a reference is sound because the vector has static lifetime and is const, so
    // callers can neither reorder nor extend it. The views inside point at string literals, which
    // outlive even the vector, so a copied entry stays valid on its own. The vector itself is
    // destroyed at program exit, so destructors of other static objects should not rely on it.
    return libs;
}

}  // namespace plat::script
