package com.kavri.shell;

/**
 * The one way from Java back into the game: a named message to a scene object.
 *
 * <p>The native side registers {@link #send} when it starts the VM. The message is only queued
 * there; the engine delivers it on its main thread between frames. Safe to call from any Java
 * thread. A null payload is sent as an empty text.
 */
public final class NativeMessages {
    private NativeMessages() {}

    public static native void send(String objectName, String methodName, String payload);
}
