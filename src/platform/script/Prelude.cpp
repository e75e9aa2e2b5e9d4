#include "platform/script/Prelude.h"

namespace plat::script::detail {

// Runs once per state with the whole standard library in reach, receives the
// runtime's log and require natives, and returns the functions the runtime
// keeps. Nothing it does not hand out stays reachable from script code.
const std::string_view kPrelude = R"lua(
local log, requireModule = ...
local G = _G
local rawload, rawtype, rawpairs, rawerror, rawselect = load, type, pairs, error, select
local rawsetmetatable, rawgetmetatable, rawtostring = setmetatable, getmetatable, tostring
local concat, unpack = table.concat, table.unpack
local collect = collectgarbage

local function copy(t)
  local r = {}
  for k, v in rawpairs(t) do r[k] = v end
  return r
end

-- string.dump would hand out binary chunks; the string table is shared with
-- every string through its metatable, so it goes from the shared table itself.
string.dump = nil
rawgetmetatable("").__metatable = false

-- The service tables below Shell are shared by every module. A module sees
-- them through views of its own: it can call, read and set the bound
-- properties, add names, but not replace what is bound, so no module can put
-- its own function in place of a native the others call.
local rawget, rawset, rawnext, metaOf = rawget, rawset, next, debug.getmetatable
local views = rawsetmetatable({}, { __mode = "k" })

local function viewOf(t, cache)
  local v = cache[t]
  if v then return v end
  local function wrap(x)
    if rawtype(x) == "table" then return viewOf(x, cache) end
    return x
  end
  v = {}
  -- The table's own handlers (bound properties) are tail-called, so their
  -- errors point at the script line, as without the view.
  rawsetmetatable(v, {
    __index = function(_, k)
      local raw = rawget(t, k)
      if raw ~= nil then return wrap(raw) end
      local mt = metaOf(t)
      if mt and mt.__index then return mt.__index(t, k) end
      return nil
    end,
    __newindex = function(_, k, val)
      if rawget(t, k) ~= nil then
        rawerror("'" .. rawtostring(k) .. "' is bound by the app and cannot be replaced", 2)
      end
      -- Bound properties are set through their table's own handler, which
      -- refuses names the app did not bind.
      local mt = metaOf(t)
      if mt and mt.__newindex then return mt.__newindex(t, k, val) end
      rawerror("'" .. rawtostring(k) .. "' is not bound by the app; the tables below Shell "
               .. "cannot be extended", 2)
    end,
    __pairs = function()
      return function(_, k)
        local nk, nv = rawnext(t, k)
        return nk, wrap(nv)
      end, v, nil
    end,
    __metatable = "locked",
  })
  cache[t] = v
  views[v] = true
  return v
end

-- Library exports and supplied metadata are shared by every module: each
-- sees them through a view that reads through and refuses every write (new
-- names included). A table with a metatable of its own is an object (a class,
-- a sentinel such as Json.null) and is handed out as it is, so that identity
-- comparisons with what the library returns hold.
local readOnlyViews = rawsetmetatable({}, { __mode = "k" })
local function readOnly(t)
  if rawtype(t) ~= "table" or rawgetmetatable(t) ~= nil or views[t] then return t end
  local v = readOnlyViews[t]
  if v then return v end
  v = {}
  rawsetmetatable(v, {
    __index = function(_, k) return readOnly(rawget(t, k)) end,
    __newindex = function(_, k)
      rawerror("'" .. rawtostring(k) .. "' is in a table shared by every module and cannot be "
               .. "changed", 2)
    end,
    __pairs = function()
      return function(_, k)
        local nk, nv = rawnext(t, k)
        return nk, readOnly(nv)
      end, v, nil
    end,
    __len = function() return #t end,
    __metatable = "read-only",
  })
  readOnlyViews[t] = v
  views[v] = true
  return v
end

local base = {}
for _, k in ipairs({ "assert", "error", "ipairs", "next", "pairs", "pcall", "select", "tonumber",
                     "tostring", "type", "xpcall", "rawequal", "rawget", "rawset", "rawlen",
                     "setmetatable", "getmetatable" }) do
  base[k] = G[k]
end
base._VERSION = _VERSION
base.rawset = function(t, k, v)
  if views[t] then rawerror("the tables below Shell are bound by the app and cannot be changed", 2) end
  return rawset(t, k, v)
end

local libs = {
  string = copy(string), table = copy(table), math = copy(math), utf8 = copy(utf8),
  coroutine = copy(coroutine),
  os = { time = os.time, clock = os.clock, date = os.date, difftime = os.difftime },
  debug = { traceback = debug.traceback },
}

local function gc(opt, arg)
  opt = opt or "collect"
  if opt == "collect" or opt == "count" or opt == "step" then return collect(opt, arg) end
  rawerror("collectgarbage('" .. rawtostring(opt) .. "') is not available", 2)
end

local function print(...)
  local n = rawselect("#", ...)
  local parts = {}
  for i = 1, n do parts[i] = rawtostring((rawselect(i, ...))) end
  log(concat(parts, "\t"))
end

local function newEnv(shell, root)
  if shell then
    rawsetmetatable(shell, { __index = viewOf(root, rawsetmetatable({}, { __mode = "k" })),
                             __metatable = "locked" })
  end
  local env = copy(base)
  for name, lib in rawpairs(libs) do env[name] = copy(lib) end
  env._G = env
  env.unpack = unpack
  env.collectgarbage = gc
  env.print = print
  env.require = requireModule
  env.Shell = shell
  env.load = function(chunk, chunkname, mode, e)
    if mode ~= nil and mode ~= "t" then
      rawerror("only text chunks can be loaded (mode 't')", 2)
    end
    if e == nil then e = env end
    return rawload(chunk, chunkname, "t", e)
  end
  return env
end

-- Component hooks and named methods: call self[name] when it is a function.
local function invoke(self, name, ...)
  local hook = self[name]
  if rawtype(hook) ~= "function" then return false end
  hook(self, ...)
  return true
end

local function has(self, name) return rawtype(self[name]) == "function" end

local function deepcopy(v, seen)
  if rawtype(v) ~= "table" then return v end
  seen = seen or {}
  if seen[v] then return seen[v] end
  local r = {}
  seen[v] = r
  for k, x in rawpairs(v) do r[deepcopy(k, seen)] = deepcopy(x, seen) end
  return rawsetmetatable(r, rawgetmetatable(v))
end

-- What every script component can call on self, besides its own functions.
local ComponentBase = {}
function ComponentBase:Invoke(method, seconds) self.component:Invoke(method, seconds) end
function ComponentBase:CancelInvoke() self.component:CancelInvoke() end
function ComponentBase:StartCoroutine(fn, ...) self.component:StartCoroutine(fn, ...) end
function ComponentBase:StopAllCoroutines() self.component:StopAllCoroutines() end
function ComponentBase:GetComponent(typeName) return self.gameObject:GetComponent(typeName) end
function ComponentBase:Destroy() self.component:Destroy() end

-- The metatable of a type's instances: the type's table first, then the base.
local function define(def)
  return { __index = function(_, k)
    local v = def[k]
    if v == nil then v = ComponentBase[k] end
    return v
  end }
end

-- A new instance: the declared fields (non-function values) copied from their defaults.
local function instantiate(def, meta)
  local self = {}
  for k, v in rawpairs(def) do
    if rawtype(v) ~= "function" then self[k] = deepcopy(v) end
  end
  return rawsetmetatable(self, meta)
end

return { newEnv = newEnv, invoke = invoke, has = has, instantiate = instantiate, define = define,
         readOnly = readOnly }
)lua";

}  // namespace plat::script::detail
