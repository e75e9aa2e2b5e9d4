// Keys from standard input without blocking the frame loop.
//
// On a terminal, TakeTerminal() (at the latest Enable()) switches it to one key
// at a time without echo (the old mode comes back in Restore() and the
// destructor); without a terminal the input is read as it arrives, so keys
// written by a test drive the same keys. Nothing is read before Enable(): until
// then standard input belongs to whoever asks the user a question (the Java
// side's consent prompt, which so also takes single keys).
#pragma once
#include <memory>
#include <string>

namespace player {

class KeyInput {
public:
    explicit KeyInput(int fd);
    ~KeyInput();
    KeyInput(const KeyInput&) = delete;
    KeyInput& operator=(const KeyInput&) = delete;

    bool terminal() const { return terminal_; }
    // Single keys without echo from now on (terminal only; reads nothing).
    void TakeTerminal();
    void Enable();
    bool enabled() const { return enabled_; }
    // The keys that arrived since the last call; empty when none (never waits).
    std::string Poll();
    // True once the input has ended (end of file or a read error).
    bool closed() const { return closed_; }

    // Puts the terminal back as it was (also safe to call more than once).
    void Restore();

private:
    int fd_;
    bool terminal_;
    bool enabled_ = false;
    bool closed_ = false;
    struct Saved;
    std::unique_ptr<Saved> saved_;  // the terminal mode before Enable()
};

}  // namespace player
