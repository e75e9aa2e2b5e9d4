-- The demo game: the hot-update code that the shell hands over to. It shows
-- the login panel, logs in through the native bridge, names the player for the
-- signed requests, fetches an on-demand object template, plays a rewarded ad,
-- reports what happened, ends the loading phase and quits a few seconds later.
--
-- Everything the game needs from the app goes through Shell (the service
-- interface); the libraries compiled into the app come through require.
local Core = require("System.Core")
local text = require("mscorlib").string

local log = Shell.Debug.Log

-- Waits inside a coroutine until `done()` holds or `seconds` of game time pass;
-- true when it held.
local function waitFor(done, seconds)
  local deadline = Shell.Time.time + seconds
  coroutine.yield(function() return done() or Shell.Time.time >= deadline end)
  return done()
end

Shell.Component("DemoEntry", {
  -- Template fields (the entry object template may set them).
  rewardTemplate = "LevelRes/Chest/Chest",
  loginWait = 2.0,        -- seconds the login panel waits for the player
  downloadWait = 8.0,     -- seconds the on-demand template may take
  adWait = 5.0,           -- seconds the rewarded ad may take
  quitAfter = 3.0,        -- seconds from the end of the loading phase to quitting

  step = "",

  Awake = function(self)
    Shell.Debug.EnableLog = true
    log("[demo] hot-update code running on resources " .. Shell.GameDefine.resVersion)
  end,

  Start = function(self)
    local entry = Shell.GameEntry.instance
    self.entry = entry
    self.netUrl = entry.netUrl
    self.loading = entry._Loading
    self:StartCoroutine(function() self:Play() end)
  end,

  Play = function(self)
    -- 1. Login: the panel's button (after the agreement box) runs our callback.
    self.step = "login"
    local clicked = false
    self.loading:ShowLogin(function() clicked = true end)
    if not waitFor(function() return clicked end, self.loginWait) then
      log("[demo] nobody pressed login; logging in for the player")
    end
    self.loading:HideLogin()

    local code
    Shell.SdkMgr.Instance:WxLogin(function(c) code = c end)
    if not waitFor(function() return code ~= nil end, self.loginWait) then
      Shell.Debug.LogError("[demo] the login did not answer")
      code = "offline"
    end
    local uid = "u" .. string.sub(Shell.MD5Helper.GetStrMd5(code), 1, 8)
    self.netUrl:SetPlayerInfo(uid, "y" .. code)
    log(text.format("[demo] logged in as {0}; profile request {1}", uid,
                    self.netUrl:GetUrl("/player/profile", true)))

    -- 2. An object template of the on-demand build, fetched when first needed.
    self.step = "download"
    local placed
    local downloader = Shell.VersionDownMgr.instance
    if downloader then
      downloader:InitDownLoad(function(ok)
        if not ok then return end
        Shell.SimpleLoader.InstantiateGameObjectDown(self.rewardTemplate, self.gameObject,
          function(go) placed = go end)
      end)
    end
    if waitFor(function() return placed ~= nil end, self.downloadWait) then
      log("[demo] placed " .. placed.name .. " from " .. self.rewardTemplate)
    else
      Shell.Debug.LogWarning("[demo] " .. self.rewardTemplate .. " is not available")
    end

    -- 3. A rewarded ad (showAd shows one once its callbacks are in place), and
    --    what the player got for it.
    self.step = "ad"
    local outcome
    local sdk = Shell.SdkMgr.Instance
    sdk:showAd(function(info) outcome = { result = "finished", info = info } end,
               function(err) outcome = { result = "failed", info = err } end,
               function() outcome = outcome or { result = "closed" } end,
               function() log("[demo] ad opened") end,
               function(info)
                 local ok, ad = pcall(Core.Json.decode, info)
                 if ok and type(ad) == "table" then log("[demo] ad from " .. tostring(ad.source)) end
               end)
    if not waitFor(function() return outcome ~= nil end, self.adWait) then
      outcome = { result = "timed out" }
    end
    log("[demo] ad " .. outcome.result)
    sdk:ReportData({ eventName = "demo_reward",
                     params1 = { { paramName = "result", paramValue = outcome.result },
                                 { paramName = "detail", paramValue = Core.Json.encode(outcome) } } })

    -- 4. The game is up: the loading phase ends, and the demo leaves soon after.
    self.step = "playing"
    self.entry:LoadingEnd()
    log("[demo] loading ended; quitting in " .. self.quitAfter .. " s")
    self:Invoke("Quit", self.quitAfter)
  end,

  Quit = function(self)
    self.step = "done"
    log("[demo] bye")
    Shell.Application.Quit(0)
  end,
})
