package com.kavri.shell;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.Map;

/** The app's data directory: the desktop side's own small state files. */
final class DataDir {
    private final Path root;

    DataDir(Path root) throws IOException {
        this.root = root;
        Files.createDirectories(root);
    }

    Path root() {
        return root;
    }

    Path file(String name) {
        return root.resolve(name);
    }

    /** The JSON object stored in `name`, or null when the file does not exist. */
    Map<String, Object> readObject(String name) throws IOException {
        Path p = file(name);
        if (!Files.exists(p)) return null;
        String text = Files.readString(p, StandardCharsets.UTF_8);
        try {
            return Json.parseObject(text);
        } catch (IllegalArgumentException e) {
            throw new IllegalStateException(p + ": " + e.getMessage());
        }
    }

    /** Writes a temporary file in the same directory, syncs it and renames it over `name`. */
    void writeAtomic(String name, String text) throws IOException {
        Path target = file(name);
        Path tmp = Files.createTempFile(root, name + ".", ".tmp");
        try {
            try (FileChannel ch = FileChannel.open(tmp, StandardOpenOption.WRITE,
                         StandardOpenOption.TRUNCATE_EXISTING)) {
                ch.write(ByteBuffer.wrap(text.getBytes(StandardCharsets.UTF_8)));
                ch.force(true);
            }
            try {
                Files.move(tmp, target, StandardCopyOption.ATOMIC_MOVE,
                        StandardCopyOption.REPLACE_EXISTING);
            } catch (AtomicMoveNotSupportedException e) {
                Files.move(tmp, target, StandardCopyOption.REPLACE_EXISTING);
            }
        } finally {
            Files.deleteIfExists(tmp);
        }
    }

    /** Appends one line (a log-style file; a torn last line is the worst a crash leaves). */
    void appendLine(String name, String line) throws IOException {
        try (FileChannel ch = FileChannel.open(file(name), StandardOpenOption.CREATE,
                     StandardOpenOption.WRITE, StandardOpenOption.APPEND)) {
            ch.write(ByteBuffer.wrap((line + "\n").getBytes(StandardCharsets.UTF_8)));
            ch.force(false);
        }
    }
}
