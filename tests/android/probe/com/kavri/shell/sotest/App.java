package com.kavri.shell.sotest;

import com.kavri.shell.NativeMessages;
import com.kavri.shell.ShellHost;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;

/**
 * The app's side of the round trip: loads libstartupshell.so into this VM, starts the shell, sends
 * "initIpEnd" from a Java thread and waits for the shell's answering call "initOtherSDK" into the
 * helper class, made from the engine's native thread.
 */
public final class App {
    private App() {}

    /** Standard output, kept as it passes, to see the helper's log line. */
    private static final class Tee extends OutputStream {
        private final PrintStream out;
        private final ByteArrayOutputStream seen = new ByteArrayOutputStream();

        Tee(PrintStream out) {
            this.out = out;
        }

        @Override
        public synchronized void write(int b) {
            out.write(b);
            seen.write(b);
        }

        @Override
        public synchronized void write(byte[] b, int off, int len) {
            out.write(b, off, len);
            seen.write(b, off, len);
        }

        synchronized boolean saw(String text) {
            return seen.toString(StandardCharsets.UTF_8).contains(text);
        }
    }

    private static int fail(String why) {
        System.out.println("FAIL: " + why);
        return 1;
    }

    private static boolean waitFor(Tee tee, String text) throws InterruptedException {
        for (int i = 0; i < 400; i++) {
            if (tee.saw(text)) return true;
            Thread.sleep(50);
        }
        return false;
    }

    public static int run(String settings, String scratch) throws Exception {
        File root = new File(scratch);
        if (!root.isDirectory() && !root.mkdirs()) return fail("cannot make " + root);
        File data = Files.createTempDirectory(root.toPath(), "run").toFile();
        System.setProperty("shell.dataDir", data.getPath());
        System.setProperty("shell.settings", settings);
        System.setProperty("shell.consent", "agree");
        Tee tee = new Tee(System.out);
        System.setOut(new PrintStream(tee, true, StandardCharsets.UTF_8));

        System.loadLibrary("startupshell");
        ShellHost.start(data.getPath(), data.getPath());
        try {
            ShellHost.start(data.getPath(), data.getPath());
            return fail("a second start was accepted");
        } catch (IllegalStateException expected) {
            // one shell per process
        }

        // The helper object was made on the engine's thread: its consent answer is the first
        // message; then the IP check's answer, from a Java thread of the app.
        Thread sender = new Thread(
                () -> NativeMessages.send("QelUnityManager", "initIpEnd", "{\"is_forbid\":false}"),
                "app-sender");
        sender.start();
        sender.join();
        boolean answered = waitFor(tee, "[java] initOtherSDK: other SDKs started");
        ShellHost.stop();
        if (!answered) return fail("the shell never called initOtherSDK");
        ShellHost.stop();  // nothing left to stop
        System.out.println("round trip through libstartupshell.so: ok");
        return 0;
    }
}
