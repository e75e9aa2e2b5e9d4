package com.kavri.shell.probe;

/** A class whose constructor and warm-up fail. */
public class ThrowingProbe {
    public static void warmUp() {
        throw new IllegalStateException("warm-up refused");
    }

    public ThrowingProbe() {
        throw new IllegalStateException("constructor refused");
    }
}
