package com.kavri.shell;

import java.nio.charset.StandardCharsets;

/**
 * Starts and stops the shell inside an app that loaded the native library (libstartupshell.so):
 * the engine runs on a thread of its own, with the message receiver "QelUnityManager" and the
 * bridge started, until {@link #stop}.
 *
 * <p>The natives are registered by the library's JNI_OnLoad; the desktop player creates its own
 * VM and does not use this class.
 */
public final class ShellHost {
    private ShellHost() {}

    /**
     * Starts the engine with the app's writable data directory and its package directory (a
     * folder or a "jar:file://...!/assets" URL); returns once the bridge is up.
     *
     * @throws IllegalStateException when the shell already runs or cannot start (the reason is
     *     the message, and a line in the log)
     */
    public static void start(String persistentDir, String packageDir) {
        // The paths cross as UTF-8 bytes: JNI's own string form is not UTF-8.
        nativeStart(
                persistentDir.getBytes(StandardCharsets.UTF_8),
                packageDir.getBytes(StandardCharsets.UTF_8));
    }

    /** Ends the engine (after its current frame) and waits for it; nothing when not running. */
    public static void stop() {
        nativeStop();
    }

    private static native void nativeStart(byte[] persistentDirUtf8, byte[] packageDirUtf8);

    private static native void nativeStop();
}
