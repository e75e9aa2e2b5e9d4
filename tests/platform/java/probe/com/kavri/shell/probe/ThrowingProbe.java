package com.kavri.shell.probe;

/** A class whose constructor fails. */
public class ThrowingProbe {
    public ThrowingProbe() {
        throw new IllegalStateException("constructor refused");
    }
}
