package com.android;

import com.kavri.shell.DesktopSide;
import java.io.IOException;
import java.security.GeneralSecurityException;

/**
 * The app's helper class as the game calls it: one public constructor without arguments and one
 * static method per native call, with the names and types the game's bridge uses. Answers that
 * come later go to the scene object "QelUnityManager" as named messages.
 *
 * <p>Creating an object reads the configuration again (see {@link DesktopSide}) and makes it the
 * one that the static methods serve, so a host that points {@code shell.dataDir} at another
 * directory and creates a new object starts over as a fresh install would. Static calls before
 * any object exists fail with an IllegalStateException.
 */
public class UnityInteractHelper {
    private static volatile UnityInteractHelper current;

    private final DesktopSide side;

    public UnityInteractHelper() throws IOException {
        side = DesktopSide.fromSystemProperties();
        side.startConsent();
        // Published only once fully set up: a failed start leaves the previous helper in place.
        current = this;
    }

    /**
     * Prepares the desktop side in a fresh VM before the game starts (see {@link
     * DesktopSide#warmUp}); the host calls it once, right after starting the VM. Creates no
     * helper object and sends nothing.
     */
    public static void warmUp() {
        DesktopSide.warmUp();
    }

    @Override
    public String toString() {
        return "UnityInteractHelper(desktop, data " + side.dataDir() + ")";
    }

    private static DesktopSide side() {
        UnityInteractHelper h = current;
        if (h == null) {
            throw new IllegalStateException("no UnityInteractHelper object has been created");
        }
        return h.side;
    }

    private static void log(String line) {
        System.out.println("[java] " + line);
        System.out.flush();
    }

    // ---- ads ----

    public static void showRewardVideoAd(String adDataJson) {
        side().showRewardVideoAd(adDataJson);
    }

    // ---- start-up ----

    public static void initOtherSDK() {
        side();
        log("initOtherSDK: other SDKs started");
    }

    public static void initIpCountry() {
        side().initIpCountry();
    }

    public static void FinishCustomSplash() {
        side().finishCustomSplash();
    }

    public static String getConfig() {
        return side().configJson();
    }

    public static void initQelParams(String paramDataJson) {
        side().initQelParams(paramDataJson);
    }

    public static void setUserInfo(String userInfoJson) {
        side().setUserInfo(userInfoJson);
    }

    // ---- device ----

    public static int getScreenWidth() {
        return side().screenWidth();
    }

    public static int getScreenHeight() {
        return side().screenHeight();
    }

    public static int isNetworkAvailable() {
        return side().isNetworkAvailable();
    }

    public static boolean hasSafeArea() {
        return side().hasSafeArea();
    }

    public static String getCurrentCountry() {
        return side().currentCountry();
    }

    public static void setServerIpCountry(String country) {
        side().setServerIpCountry(country);
    }

    public static String getRealCountry() {
        return side().realCountry();
    }

    public static String getClientInfo() {
        return side().clientInfoJson();
    }

    public static String getChannelName() {
        return side().channelName();
    }

    public static String getVersionName() {
        return side().versionName();
    }

    public static int getVersionCode() {
        return side().versionCode();
    }

    public static void setVibrator(int milliseconds) {
        side();
        log("vibrate " + milliseconds + " ms");
    }

    public static void cancelVibrator() {
        side();
        log("vibration cancelled");
    }

    // ---- identifiers and tokens ----

    public static String requestTDId() {
        return side().tdId();
    }

    public static String getHSToken() {
        return side().hsToken();
    }

    public static void requestSMId() {
        side().requestSMId();
    }

    // ---- cipher and proof ----

    public static String getNgister(String route, String time, String nonce)
            throws GeneralSecurityException {
        return side().ngister(route, time, nonce);
    }

    /** The proof of a signed query over everything it carries (the request builder's form). */
    public static String getNgister(String route, String time, String nonce, String valuesJson)
            throws GeneralSecurityException {
        return side().queryProof(route, time, nonce, valuesJson);
    }

    public static String getAesEncrypData(String content) throws GeneralSecurityException {
        return side().encrypt(content);
    }

    public static String getAesDncrypData(String content) throws GeneralSecurityException {
        return side().decrypt(content);
    }

    // ---- analytics ----

    public static void reportData(String reportJson) throws IOException {
        side().reportData(reportJson);
    }

    public static void reportKeyBehavior() {
        side();
        log("reportKeyBehavior");
    }

    public static int getActivityNumByDate(String activityDate) throws IOException {
        return side().activityNumByDate(activityDate);
    }

    public static void unityLog(String logStatus, String message, String isUiShow) {
        side();
        log("unityLog [" + logStatus + "] " + message + ("true".equals(isUiShow) ? " (ui)" : ""));
    }

    // ---- logins ----

    public static void wxLogin() {
        side().wxLogin();
    }

    public static void ysdkLogin() {
        side().ysdkLogin();
    }

    // ---- presentation ----

    public static void showToast(String msg) {
        side();
        log("toast: " + msg);
    }

    public static void showCustomToast(String customToastJson) {
        side().showCustomToast(customToastJson);
    }

    public static void onJump(String url) {
        side();
        log("jump to " + url);
    }

    public static void openWebViewDialog(String title, String url, int kind, String extra) {
        side().openWebViewDialog(title, url, kind, extra);
    }

    public static void openFullDialog(String url) {
        side();
        log("full-screen page: " + url);
    }

    public static void finishActivity() {
        side();
        log("finishActivity: the app would close its activity here");
    }
}
