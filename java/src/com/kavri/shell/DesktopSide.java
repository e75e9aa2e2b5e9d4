package com.kavri.shell;

import java.io.IOException;
import java.net.NetworkInterface;
import java.net.SocketException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.GeneralSecurityException;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.time.LocalDateTime;
import java.time.format.DateTimeFormatter;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.Locale;
import java.util.Map;
import java.util.UUID;

/**
 * What the app's Java layer does on a desktop: consent, remote flags, device information,
 * cipher and request proof, analytics, and simulated ads and logins.
 *
 * <p>Configuration, read when the helper object is created:
 *
 * <ul>
 *   <li>{@code -Dshell.dataDir=<dir>}: the app's data directory (required). Files kept there:
 *       "identity.json" (device, SM and TD ids), "consent.json" (consent given), "analytics.jsonl"
 *       (one reported event per line) and the optional, hand-written "desktop.json".
 *   <li>{@code -Dshell.settings=<file>}: the build settings file (required); its "desktop" block
 *       gives aes_key, ngister_key, channel_name, version_name, package_name.
 *   <li>{@code -Dshell.consent=agree|refuse|ask}: how the consent question is answered (default:
 *       the "consent" member of desktop.json, else agree). "ask" prompts on the terminal, where
 *       p and u stand for the prompt's links to the privacy policy and the user agreement.
 * </ul>
 *
 * <p>"desktop.json" (all members optional, re-read on every call that uses it):
 *
 * <pre>
 *   { "consent": "agree",            "remote_config": { "ysdk_flag": true, ... },
 *     "country": "CN",               "ip_region": "CN", "ip_forbid": false,
 *     "network_available": true,     "screen_width": 1280, "screen_height": 720,
 *     "safe_area": false,            "ad_result": "ok" | "error",
 *     "hs_channel": false }          (true: every login also sends "onGetHSToken")
 * </pre>
 */
public final class DesktopSide {
    /** The scene object that receives every message of the Java side. */
    public static final String RECEIVER = "QelUnityManager";

    static final String IDENTITY_FILE = "identity.json";
    static final String CONSENT_FILE = "consent.json";
    static final String ANALYTICS_FILE = "analytics.jsonl";
    static final String DESKTOP_FILE = "desktop.json";

    /** The remote flags in the order the game's record declares them. */
    static final String[] CONFIG_FLAGS = {"ck_flag", "tly_flag", "forbid_red_envelope",
            "forbid_used", "ok_spin_flag", "dir_flag", "recog_ire", "recog_tf", "forbid_pai",
            "ysdk_flag"};

    private static final DateTimeFormatter STAMP =
            DateTimeFormatter.ofPattern("yyyy-MM-dd'T'HH:mm:ss.SSS");

    private final DataDir data;
    private final Path settingsPath;
    private final String aesKey;
    private final String ngisterKey;
    private final String channelName;
    private final String versionName;
    private final String packageName;
    private final String sessionId = UUID.randomUUID().toString();
    private final String hsToken = ShellCrypto.randomHex(16);
    private final Map<String, Object> identity;
    private String serverIpCountry = "";
    private String userId = "";
    private String yid = "";
    private static final String PLATFORM = "android";
    private int adCount = 0;

    public DesktopSide(Path dataDir, Path settingsPath) throws IOException {
        this.data = new DataDir(dataDir);
        this.settingsPath = settingsPath;
        Map<String, Object> settings;
        try {
            settings = Json.parseObject(Files.readString(settingsPath, StandardCharsets.UTF_8));
        } catch (IllegalArgumentException e) {
            throw new IllegalStateException(settingsPath + ": " + e.getMessage());
        }
        Map<String, Object> desktop = Json.getObject(settings, "desktop");
        if (desktop == null) {
            throw new IllegalStateException(settingsPath + " has no \"desktop\" block");
        }
        aesKey = required(desktop, "aes_key");
        ngisterKey = required(desktop, "ngister_key");
        channelName = Json.getString(desktop, "channel_name", "");
        versionName = Json.getString(desktop, "version_name", "");
        packageName = Json.getString(desktop, "package_name", "");
        identity = loadIdentity();
    }

    /**
     * Runs, once and before the game's first frame, the code paths that are slow only the first
     * time in a fresh VM (class loading, the crypto providers, the random source, time zone
     * data, file channels), so creating the helper object and the first calls cost what they
     * cost in a warm app. It reads the settings file but touches neither the data directory nor
     * the game: the consent answer still comes from the constructor, once. A failure here is
     * only logged; the same fault then surfaces where it always did.
     */
    public static void warmUp() {
        Path scratch = null;
        try {
            String settings = System.getProperty("shell.settings");
            if (settings != null && !settings.isEmpty()) {
                Json.getObject(Json.parseObject(Files.readString(Paths.get(settings),
                                       StandardCharsets.UTF_8)),
                        "desktop");
            }
            ShellCrypto.warmUp();
            sha256Hex(UUID.randomUUID().toString());
            macAddress();
            // The data directory's write path, in a directory of its own that goes again.
            scratch = Files.createTempDirectory("shell-warm-up");
            DataDir dir = new DataDir(scratch);
            Map<String, Object> record = new LinkedHashMap<>();
            record.put("agreed", Boolean.TRUE);
            record.put("time", now());
            dir.writeAtomic(CONSENT_FILE, Json.write(record));
            Json.getBool(dir.readObject(CONSENT_FILE), "agreed", false);
            dir.readObject(DESKTOP_FILE);
        } catch (IOException | GeneralSecurityException | RuntimeException e) {
            log("warm-up skipped: " + e);
        } finally {
            if (scratch != null) deleteScratch(scratch);
        }
    }

    private static void deleteScratch(Path dir) {
        try (var entries = Files.list(dir)) {
            for (Path p : (Iterable<Path>) entries::iterator) Files.deleteIfExists(p);
            Files.deleteIfExists(dir);
        } catch (IOException e) {
            log("warm-up: cannot remove " + dir + ": " + e.getMessage());
        }
    }

    /** Builds the side from the system properties described above. */
    public static DesktopSide fromSystemProperties() throws IOException {
        return new DesktopSide(Paths.get(requiredProperty("shell.dataDir")),
                Paths.get(requiredProperty("shell.settings")));
    }

    private static String requiredProperty(String name) {
        String v = System.getProperty(name);
        if (v == null || v.isEmpty()) {
            throw new IllegalStateException("system property " + name + " is not set");
        }
        return v;
    }

    private String required(Map<String, Object> block, String key) {
        String v = Json.getString(block, key, null);
        if (v == null || v.isEmpty()) {
            throw new IllegalStateException(settingsPath + ": desktop." + key + " is missing");
        }
        return v;
    }

    public Path dataDir() {
        return data.root();
    }

    static void log(String line) {
        System.out.println("[java] " + line);
        System.out.flush();
    }

    private static void send(String method, String payload) {
        NativeMessages.send(RECEIVER, method, payload);
    }

    private static String now() {
        return LocalDateTime.now().format(STAMP);
    }

    // ---- stored state ----

    private synchronized Map<String, Object> loadIdentity() throws IOException {
        Map<String, Object> id;
        try {
            id = data.readObject(IDENTITY_FILE);
        } catch (IllegalStateException e) {
            log("identity file unreadable, making a new one: " + e.getMessage());
            id = null;
        }
        if (id == null) id = new LinkedHashMap<>();
        boolean changed = false;
        for (String key : new String[] {"device_id", "sm_id", "td_id"}) {
            if (!(id.get(key) instanceof String) || ((String) id.get(key)).isEmpty()) {
                id.put(key, key.equals("device_id") ? UUID.randomUUID().toString()
                                                    : ShellCrypto.randomHex(16));
                changed = true;
            }
        }
        if (changed) data.writeAtomic(IDENTITY_FILE, Json.write(id));
        return id;
    }

    private String identity(String key) {
        return (String) identity.get(key);
    }

    private Map<String, Object> desktopConfig() {
        try {
            Map<String, Object> cfg = data.readObject(DESKTOP_FILE);
            return cfg == null ? Collections.emptyMap() : cfg;
        } catch (IOException e) {
            throw new IllegalStateException(data.file(DESKTOP_FILE) + ": " + e.getMessage());
        }
    }

    // ---- consent ----

    /**
     * Sends the one consent answer. Called right after the helper object is created; the
     * message is queued, so it reaches the game after it has registered its callbacks.
     */
    public void startConsent() throws IOException {
        String mode = System.getProperty("shell.consent");
        if (mode == null || mode.isEmpty()) {
            mode = Json.getString(desktopConfig(), "consent", "agree");
        }
        switch (mode) {
            case "refuse":
                log("consent: refused by setting");
                send("onRefuseAndExist", "");
                return;
            case "agree":
            case "ask":
                break;
            default:
                throw new IllegalStateException("shell.consent must be agree, refuse or ask, not "
                        + mode);
        }
        if (consentRecorded()) {
            log("consent: given on an earlier run");
            send("onAgreeAlready", "");
            return;
        }
        if (mode.equals("agree")) {
            agreeNow();
            return;
        }
        Thread prompt = new Thread(this::askOnTerminal, "shell-consent-prompt");
        prompt.setDaemon(true);
        prompt.start();
    }

    private boolean consentRecorded() throws IOException {
        try {
            Map<String, Object> c = data.readObject(CONSENT_FILE);
            return c != null && Json.getBool(c, "agreed", false);
        } catch (IllegalStateException e) {
            log("consent file unreadable, asking again: " + e.getMessage());
            return false;
        }
    }

    private synchronized void agreeNow() throws IOException {
        Map<String, Object> c = new LinkedHashMap<>();
        c.put("agreed", Boolean.TRUE);
        c.put("time", now());
        data.writeAtomic(CONSENT_FILE, Json.write(c));
        log("consent: agreed now");
        send("onAgreeAndEnter", "");
    }

    /**
     * One keystroke answers: y agrees; n, Enter or the end of the input declines. The player
     * puts its terminal into single-key mode before the JVM starts, so no Enter is needed;
     * other keys are ignored. Bytes are read one at a time, so nothing typed after the answer
     * is taken from the player's own keys.
     */
    private void askOnTerminal() {
        System.out.println("Privacy policy and user agreement: do you agree?"
                + " (y: agree, n: decline, p: read the privacy policy, u: read the user agreement)");
        System.out.flush();
        boolean agreed = false;
        try {
            for (;;) {
                int key = System.in.read();
                if (key == 'y' || key == 'Y') {
                    agreed = true;
                    break;
                }
                if (key < 0 || key == 'n' || key == 'N' || key == '\n' || key == '\r') break;
                // The prompt's two links, as the app's consent dialog has them: the
                // game opens the page; the question stays open.
                if (key == 'p' || key == 'P') {
                    log("consent: privacy policy link");
                    send("onClickPrivacy", "");
                } else if (key == 'u' || key == 'U') {
                    log("consent: user agreement link");
                    send("onClickUserRule", "");
                }
            }
        } catch (IOException e) {
            agreed = false;
        }
        System.out.println(agreed ? "consent: agreed" : "consent: declined");
        System.out.flush();
        try {
            if (agreed) {
                agreeNow();
            } else {
                log("consent: refused on the terminal");
                send("onRefuseAndExist", "");
            }
        } catch (IOException e) {
            log("consent: cannot record the answer: " + e.getMessage());
            send("onRefuseAndExist", "");
        }
    }

    // ---- remote flags ----

    public String configJson() {
        Map<String, Object> remote = Json.getObject(desktopConfig(), "remote_config");
        Map<String, Object> out = new LinkedHashMap<>();
        for (String flag : CONFIG_FLAGS) {
            out.put(flag, remote != null && Json.getBool(remote, flag, false));
        }
        return Json.write(out);
    }

    public void finishCustomSplash() {
        log("FinishCustomSplash: splash closed");
        // The desktop shows no splash ad: it ends with the splash.
        send("onSplashAdFinish", "");
        send("onGetConfig", configJson());
    }

    // ---- device and client ----

    public String clientInfoJson() {
        String mac = macAddress();
        Map<String, Object> c = new LinkedHashMap<>();
        c.put("session_id", sessionId);
        c.put("device_id", identity("device_id"));
        c.put("android_id", sha256Hex(identity("device_id")).substring(0, 16));
        c.put("device_serial", "");
        c.put("device_type", "desktop");
        c.put("network_type", isNetworkAvailable() == 1 ? 1 : 0);
        c.put("version_name", versionName);
        c.put("channel_name", channelName);
        c.put("package_name", packageName);
        c.put("box_pkg_name", packageName);
        c.put("idfa", "");
        c.put("imei", "");
        c.put("oaid", "");
        c.put("mdi", "");
        c.put("ii", "");
        c.put("rii", "");
        c.put("os_name", System.getProperty("os.name", ""));
        c.put("os_version", System.getProperty("os.version", ""));
        c.put("platform", PLATFORM);
        c.put("phone_model", readSysFile("/sys/devices/virtual/dmi/id/product_name",
                                     System.getProperty("os.arch", "")));
        c.put("phone_brand", readSysFile("/sys/devices/virtual/dmi/id/sys_vendor", "desktop"));
        c.put("wifi_mac_addr", mac);
        c.put("mac_addr", mac);
        c.put("Latitude", "");
        c.put("Longitude", "");
        return Json.write(c);
    }

    private static String readSysFile(String path, String fallback) {
        try {
            String v = Files.readString(Paths.get(path), StandardCharsets.UTF_8).trim();
            return v.isEmpty() ? fallback : v;
        } catch (IOException | SecurityException e) {
            return fallback;
        }
    }

    private static String sha256Hex(String text) {
        try {
            return ShellCrypto.hex(MessageDigest.getInstance("SHA-256")
                                           .digest(text.getBytes(StandardCharsets.UTF_8)));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }

    private static String macAddress() {
        try {
            for (NetworkInterface nif : Collections.list(NetworkInterface.getNetworkInterfaces())) {
                if (nif.isLoopback()) continue;
                byte[] hw = nif.getHardwareAddress();
                if (hw == null || hw.length != 6) continue;
                StringBuilder sb = new StringBuilder();
                for (byte b : hw) {
                    if (sb.length() > 0) sb.append(':');
                    sb.append(String.format("%02x", b & 0xff));
                }
                return sb.toString();
            }
        } catch (SocketException | NullPointerException e) {
            // No interface list on this machine.
        }
        return "";
    }

    public int isNetworkAvailable() {
        Object forced = desktopConfig().get("network_available");
        if (forced instanceof Boolean) return (Boolean) forced ? 1 : 0;
        try {
            for (NetworkInterface nif : Collections.list(NetworkInterface.getNetworkInterfaces())) {
                if (nif.isUp() && !nif.isLoopback()) return 1;
            }
        } catch (SocketException | NullPointerException e) {
            // Treated as offline.
        }
        return 0;
    }

    public int screenWidth() {
        return Json.getInt(desktopConfig(), "screen_width", 1280);
    }

    public int screenHeight() {
        return Json.getInt(desktopConfig(), "screen_height", 720);
    }

    public boolean hasSafeArea() {
        return Json.getBool(desktopConfig(), "safe_area", false);
    }

    public String realCountry() {
        String c = Json.getString(desktopConfig(), "country", "");
        if (c.isEmpty()) c = Locale.getDefault().getCountry();
        return c.isEmpty() ? "CN" : c;
    }

    public synchronized String currentCountry() {
        return serverIpCountry.isEmpty() ? realCountry() : serverIpCountry;
    }

    public synchronized void setServerIpCountry(String country) {
        serverIpCountry = country == null ? "" : country;
        log("setServerIpCountry " + serverIpCountry);
    }

    public String channelName() {
        return channelName;
    }

    public String versionName() {
        return versionName;
    }

    /** "1.0.2" -> 10002: major * 10000 + minor * 100 + patch; 1 when the name is not dotted. */
    public int versionCode() {
        String[] parts = versionName.split("\\.");
        int code = 0;
        try {
            for (int i = 0; i < 3; i++) {
                code = code * 100 + (i < parts.length ? Integer.parseInt(parts[i]) : 0);
            }
        } catch (NumberFormatException e) {
            return 1;
        }
        return code;
    }

    public String tdId() {
        return identity("td_id");
    }

    public String hsToken() {
        log("getHSToken: token handed to the game");
        return hsToken;
    }

    // ---- cipher and proof ----

    public String encrypt(String plain) throws GeneralSecurityException {
        return ShellCrypto.encrypt(aesKey, plain);
    }

    public String decrypt(String wire) throws GeneralSecurityException {
        return ShellCrypto.decrypt(aesKey, wire);
    }

    public String ngister(String route, String time, String nonce)
            throws GeneralSecurityException {
        String channel = channelName.isEmpty() ? "web" : channelName;
        String userId, yid;
        synchronized (this) {
            userId = this.userId;
            yid = this.yid;
        }
        return ShellCrypto.ngister(ngisterKey, route, time, nonce, identity("device_id"),
                versionName, channel, userId, yid, PLATFORM);
    }

    public String queryProof(String route, String time, String nonce, String valuesJson)
            throws GeneralSecurityException {
        return ShellCrypto.queryProof(ngisterKey, route, time, nonce, valuesJson);
    }

    // ---- analytics ----

    /**
     * Appends the event, with the time it was reported first, as one line of analytics.jsonl.
     * Not logged: the shell logs every event it reports, so a line here would show it twice.
     */
    public synchronized void reportData(String json) throws IOException {
        Map<String, Object> event = Json.parseObject(json);
        Map<String, Object> line = new LinkedHashMap<>();
        line.put("time", now());
        line.putAll(event);
        data.appendLine(ANALYTICS_FILE, Json.write(line));
    }

    /** How many reported events carry the given day ("2024-05-01" or "20240501"). */
    public synchronized int activityNumByDate(String date) throws IOException {
        String day = date.replace("-", "");
        Path p = data.file(ANALYTICS_FILE);
        if (day.isEmpty() || !Files.exists(p)) return 0;
        int n = 0;
        for (String text : Files.readAllLines(p, StandardCharsets.UTF_8)) {
            try {
                String t = Json.getString(Json.parseObject(text), "time", "");
                if (t.length() >= 10 && t.substring(0, 10).replace("-", "").equals(day)) n++;
            } catch (IllegalArgumentException e) {
                // A torn last line after a crash is skipped.
            }
        }
        return n;
    }

    // ---- ads, logins, IP check ----

    public synchronized void showRewardVideoAd(String adDataJson) {
        boolean force = Json.getBool(Json.parseObject(adDataJson), "is_force", false);
        String adId = (force ? "desktop-interstitial-" : "desktop-reward-") + (++adCount);
        if ("error".equals(Json.getString(desktopConfig(), "ad_result", "ok"))) {
            log("ad " + adId + ": no fill");
            send("onVideoError", "no ad available (" + adId + ")");
            return;
        }
        log("ad " + adId + ": shown");
        Map<String, Object> info = new LinkedHashMap<>();
        info.put("cpm", "0");
        info.put("isApp", "true");
        info.put("isClose", "true");
        info.put("source", "desktop");
        info.put("unitId", adId);
        send("onVideoOpensuccess", adId);
        send("onGetAdInfo", Json.write(info));
        send("onVideoFinish", adId);
        send("onVideoClose", adId);
    }

    public void initIpCountry() {
        Map<String, Object> cfg = desktopConfig();
        Map<String, Object> ip = new LinkedHashMap<>();
        ip.put("region", Json.getString(cfg, "ip_region", realCountry()));
        ip.put("is_forbid", Json.getBool(cfg, "ip_forbid", false));
        send("initIpEnd", Json.write(ip));
    }

    public void wxLogin() {
        log("wxLogin: one-time code sent");
        send("onGetWechatCode", "wx-" + ShellCrypto.randomHex(16));
        sendHsTokenIfHsChannel();
    }

    public void ysdkLogin() {
        log("ysdkLogin: signed in");
        send("onYSDKLoginSuccess", "");
        sendHsTokenIfHsChannel();
    }

    /**
     * On the HS channel ("hs_channel": true in desktop.json) a login is also answered with the
     * channel's token, the one {@link #hsToken} hands out; the token is never logged.
     */
    private void sendHsTokenIfHsChannel() {
        if (!Json.getBool(desktopConfig(), "hs_channel", false)) return;
        log("login on the HS channel: token sent");
        send("onGetHSToken", hsToken);
    }

    public void requestSMId() {
        send("getSMId", identity("sm_id"));
    }

    // ---- parameters given by the game ----

    public void initQelParams(String json) {
        // The values include SDK keys: only their names are logged.
        log("initQelParams " + Json.parseObject(json).keySet());
    }

    public void setUserInfo(String json) {
        Map<String, Object> user = Json.parseObject(json);
        synchronized (this) {
            // The request proof vouches for the user the game signed in last.
            userId = Json.getString(user, "user_id", "");
            yid = Json.getString(user, "yid", "");
        }
        log("setUserInfo user_id=" + Json.getString(user, "user_id", ""));
    }

    // ---- presentation ----

    public void showCustomToast(String json) {
        Map<String, Object> t = Json.parseObject(json);
        log("toast: " + Json.getString(t, "tips", ""));
    }

    public void openWebViewDialog(String title, String url, int kind, String extra) {
        String what;
        switch (kind) {
            case 0:
                what = "privacy policy";
                break;
            case 1:
                what = "user agreement";
                break;
            case 2:
                what = "help centre";
                break;
            default:
                what = "page kind " + kind;
        }
        log("web page (" + what + ") \"" + title + "\": " + url
                + (extra == null || extra.isEmpty() ? "" : " " + extra));
    }
}
