package com.kavri.shell.probe;

import com.kavri.shell.NativeMessages;

/** Static methods of every shape the bridge supports, for the bridge's own tests. */
public class BridgeProbe {
    private static String remembered = "";
    private static int warmUps = 0;

    public BridgeProbe() {}

    @Override
    public String toString() {
        return "BridgeProbe object";
    }

    /** Counts the calls, so a test sees how often the VM's start warmed this class up. */
    public static synchronized void warmUp() {
        warmUps++;
    }

    public static synchronized int warmUps() {
        return warmUps;
    }

    /** What the desktop side's terminal prompt reads next, as if typed. */
    public static void feedStdin(String keys) {
        System.setIn(new java.io.ByteArrayInputStream(
                keys.getBytes(java.nio.charset.StandardCharsets.UTF_8)));
    }

    public static String echo(String s) {
        return s;
    }

    public static int addInts(int a, int b) {
        return a + b;
    }

    public static boolean negate(boolean b) {
        return !b;
    }

    /** The three kinds in order, as Java sees them. */
    public static String describe(String s, int i, boolean b) {
        return s + "|" + i + "|" + b;
    }

    /** UTF-16 code units of the text, to check the conversion from UTF-8. */
    public static int utf16Length(String s) {
        return s.length();
    }

    public static String nothing() {
        return null;
    }

    public static void remember(String s) {
        remembered = s;
    }

    public static String recalled() {
        return remembered;
    }

    public static int failInt(String message) {
        throw new IllegalStateException(message);
    }

    public static void failVoid(String message) {
        throw new UnsupportedOperationException(message);
    }

    public static void sendHere(String object, String method, String payload) {
        NativeMessages.send(object, method, payload);
    }

    /** Sends from a new Java thread and waits for it, so the message is queued on return. */
    public static void sendFromThread(String object, String method, String payload)
            throws InterruptedException {
        Thread t = new Thread(() -> NativeMessages.send(object, method, payload), "probe-sender");
        t.start();
        t.join();
    }

    /** True when the native entry refuses a null object name with a NullPointerException. */
    public static boolean nullNameRefused() {
        try {
            NativeMessages.send(null, "onProbe", "x");
            return false;
        } catch (NullPointerException e) {
            return true;
        }
    }

    public static void sendNullPayload(String object, String method) {
        NativeMessages.send(object, method, null);
    }

    /** The class of what send threw, or the empty text when it returned normally. */
    public static String sendCatching(String object, String method, String payload) {
        try {
            NativeMessages.send(object, method, payload);
            return "";
        } catch (Throwable t) {
            return t.getClass().getName();
        }
    }

    private static volatile boolean flooding = false;
    private static Thread flooder;

    /** Starts a Java thread that sends the message again and again until stopFlood. */
    public static synchronized void startFlood(String object, String method, String payload) {
        flooding = true;
        flooder = new Thread(() -> {
            while (flooding) {
                NativeMessages.send(object, method, payload);
                Thread.yield();  // lets the engines' own use of the lock in
            }
        }, "probe-flooder");
        flooder.start();
    }

    public static synchronized void stopFlood() throws InterruptedException {
        flooding = false;
        if (flooder != null) flooder.join();
        flooder = null;
    }
}
