package com.kavri.shell.probe;

/** A class without a constructor that takes no arguments. */
public class NoDefaultProbe {
    public NoDefaultProbe(int unused) {}
}
