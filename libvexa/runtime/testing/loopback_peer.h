// Test helpers of the stream channels: loopback (127.0.0.1) peers that the
// network tests start themselves, and a channel record for one test. Every
// wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/util/clock.h"
#include "vexa/net.h"

namespace varelto::test {

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
class Listener {
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 64);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // An accepted connection, or -1 when none arrives in time.
    int accept_one(int timeout_ms = 3000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    bool pending(int timeout_ms = 0)
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, timeout_ms) > 0;
    }
    void close_now()
    {
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A connected client socket to 127.0.0.1:port, or -1.
inline int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, const std::string &data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `needle` has arrived (or the peer closes, or time runs out).
inline std::string read_until(int fd, const std::string &needle, int timeout_ms = 3000)
{
    std::string got;
    uint32_t t0 = tick_ms();
    while (got.find(needle) == std::string::npos) {
        int left = timeout_ms - static_cast<int>(tick_ms() - t0);
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Everything the peer sends until it closes or falls silent for quiet_ms.
inline std::string read_available(int fd, int quiet_ms = 200)
{
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Serves one connection at a time on its own thread: each accepted socket is
// handed to `serve`, then closed. Stops after `connections` connections or
// when destroyed.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(int fd, int index)> serve, int connections = 1)
        : serve_(std::move(serve)), connections_(connections)
    {
        thread_ = std::thread([this] {
            for (int i = 0; i < connections_ && !stop_; ++i) {
                int fd = -1;
                while (!stop_ && (fd = listener_.accept_one(50)) < 0) {
                }
                if (fd < 0) break;
                serve_(fd, i);
                ::close(fd);
            }
        });
    }
    ~ScriptedServer()
    {
        stop_ = true;
        thread_.join();
    }
    int port() const { return listener_.port(); }
    std::string address() const { return listener_.address(); }

private:
    Listener listener_;
    std::function<void(int, int)> serve_;
    int connections_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A channel record, initialised for one test and closed (its lock released)
// at the end.
struct ScopedChannel {
    chan_t c;
    ScopedChannel() { chan_init(&c); }
    ~ScopedChannel()
    {
        chan_close(&c);
        mutex_destroy(&c.lock);
    }
    ScopedChannel(const ScopedChannel &) = delete;
    ScopedChannel &operator=(const ScopedChannel &) = delete;
};

// Polls `fn` until it gives true or timeout_ms pass.
inline bool eventually(const std::function<bool()> &fn, int timeout_ms = 3000)
{
    uint32_t t0 = tick_ms();
    while (static_cast<int>(tick_ms() - t0) < timeout_ms) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return fn();
}

} // namespace varelto::test
