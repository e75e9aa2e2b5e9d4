// A Redis of the test's own on 127.0.0.1: each connection answers its commands from a
// script, byte for byte and piece by piece, so a test can send what a real Redis sends
// only rarely (a reply split across segments, a late reply, a malformed one).
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace servertest {

class FakeRedis {
public:
    struct Piece {
        int delayMs = 0;  // wait before sending these bytes
        std::string bytes;
    };
    using Answer = std::vector<Piece>;   // the reply to one command
    using Script = std::vector<Answer>;  // one connection's replies in order, then it closes

    // Connection i follows scripts[i]; connections beyond them are closed at once.
    explicit FakeRedis(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~FakeRedis() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : connections_) t.join();
        close(listener_);
    }

    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
    // Every command received, as (connection index, words), in arrival order.
    std::vector<std::pair<size_t, std::vector<std::string>>> Commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }

private:
    void Accept() {
        size_t index = 0;
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (index >= scripts_.size()) {
                close(fd);
                continue;
            }
            connections_.emplace_back([this, fd, i = index] { Serve(fd, i); });
            ++index;
        }
    }

    void Serve(int fd, size_t index) {
        std::string in;
        size_t next = 0;
        while (!stop_) {
            while (auto words = TakeCommand(in)) {
                {
                    std::lock_guard lock(mutex_);
                    commands_.emplace_back(index, *words);
                }
                if (next >= scripts_[index].size()) {
                    close(fd);
                    return;
                }
                for (const Piece& piece : scripts_[index][next]) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(piece.delayMs));
                    send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
                }
                ++next;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        close(fd);
    }

    // One whole command ("*N" then N bulk strings) off the front of `in`.
    static std::optional<std::vector<std::string>> TakeCommand(std::string& in) {
        size_t pos = 0;
        auto line = [&]() -> std::optional<std::string> {
            size_t end = in.find("\r\n", pos);
            if (end == std::string::npos) return std::nullopt;
            std::string l = in.substr(pos, end - pos);
            pos = end + 2;
            return l;
        };
        auto head = line();
        if (!head || head->empty() || (*head)[0] != '*') return std::nullopt;
        std::vector<std::string> words;
        for (int i = std::atoi(head->c_str() + 1); i > 0; --i) {
            auto len = line();
            if (!len) return std::nullopt;
            size_t n = static_cast<size_t>(std::atol(len->c_str() + 1));
            if (in.size() < pos + n + 2) return std::nullopt;
            words.push_back(in.substr(pos, n));
            pos += n + 2;
        }
        in.erase(0, pos);
        return words;
    }

    std::vector<Script> scripts_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
    std::mutex mutex_;
    std::vector<std::pair<size_t, std::vector<std::string>>> commands_;
};

}  // namespace servertest
