package com.kavri.shell.sotest;

import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;

/**
 * Runs {@link App} as an Android app's code runs: in a class loader of its own, over the desktop
 * Java side's jar and this jar, that the system class loader cannot see. A native thread's
 * FindClass then finds none of the app's classes, as on Android.
 *
 * <p>Arguments: desktop-side jar, this jar, settings file, scratch folder.
 */
public final class Main {
    private Main() {}

    public static void main(String[] args) throws Exception {
        URL[] jars = {new File(args[0]).toURI().toURL(), new File(args[1]).toURI().toURL()};
        try (URLClassLoader app = new URLClassLoader(jars, ClassLoader.getPlatformClassLoader())) {
            Class<?> entry = Class.forName("com.kavri.shell.sotest.App", true, app);
            int status = (Integer) entry.getMethod("run", String.class, String.class)
                    .invoke(null, args[2], args[3]);
            System.exit(status);
        }
    }
}
