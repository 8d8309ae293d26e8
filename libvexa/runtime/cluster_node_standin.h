// A processing node for the cluster tests: it answers the master's surveys,
// dials its private channel, accepts tasks, decrypts the data key, hands each
// task to a work function (which writes per-item result files as a node
// would) and reports the result. Behaviours let a test make it misbehave.
// Test code only; header-only so that the library never contains it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <nng/protocol/survey0/respond.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "cluster_settings.h"
#include "vexa.h"

namespace varelto::test {

struct NodeTask {
    int type = 0, first = 0, count = 0;
    unsigned timeout = 0;
    std::string path;  // decoded project path
    std::string key;   // decrypted data key (128 bytes)
};

struct NodeBehaviour {
    int type = 1;                     // announced node type
    bool silent_after_accept = false; // accepts one task, then never speaks again
    bool wrong_numbers_once = false;  // the first result names another task
    bool status0_once = false;        // the first result says "not done"
    bool drop_channel = false;        // confirms its channel but never keeps it
    bool stale_result_once = false;   // after accepting its second task, repeats the first task's result
};

// Two threads, each owning its socket from open to close: the survey thread
// answers surveys and dials new channels; the channel thread takes tasks on
// the channel it was handed. No socket is ever closed while a receive on it
// can run, and every receive has a time-out, so the node ends promptly.
// Debian 12's nng (1.5.2) crashes when a respondent socket receives a survey
// that queued up from a surveyor which has since closed; the survey thread
// therefore keeps a receive pending nearly all the time, so that surveys are
// taken as they arrive and none waits in the socket while the node works.
class StandinNode {
public:
    using Behaviour = NodeBehaviour;
    using Work = std::function<void(const NodeTask &)>;

    StandinNode(std::string name, std::string master_url, Behaviour b = {}, Work work = {})
        : name_(std::move(name)), url_(std::move(master_url)), b_(b), work_(std::move(work))
    {
        channel_thread_ = std::thread([this] { run_channel(); });
        survey_thread_ = std::thread([this] { run_survey(); });
    }
    // The library's close can wait for ever when the master closes its end at
    // the same moment; a stand-in gives it a few seconds and never holds a
    // test up longer.
    static void close_bounded(nng_socket sock)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread([sock, done] {
            nng_close(sock);
            done->store(true);
        }).detach();
        for (int i = 0; i < 500 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    ~StandinNode()
    {
        stop_ = true;
        survey_thread_.join();
        channel_thread_.join();
        std::lock_guard<std::mutex> g(lock_);
        if (handed_) close_bounded(next_pair_);  // dialled but never taken over
    }
    StandinNode(const StandinNode &) = delete;
    StandinNode &operator=(const StandinNode &) = delete;

    bool connected() const { return connected_; }
    bool accepted_any() const { return accepted_ > 0; }
    // Surveys answered so far: once a second one is answered, the master has
    // handled the answer to the first.
    int surveys_answered() const { return answered_; }
    std::string channel() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return channel_;
    }
    std::vector<NodeTask> done() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return done_;
    }

    // A base port on 127.0.0.1 such that it and the next `count - 1` ports
    // are free now: the master listens on the base and gives its nodes the
    // ports after it. Tests running at the same time draw from the system's
    // ephemeral range, so they rarely meet.
    static int free_port_block(int count)
    {
        for (int attempt = 0; attempt < 200; ++attempt) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) return 0;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            int base = 0;
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
                base = ntohs(a.sin_port);
            close(fd);
            if (base == 0 || base + count > 65535) continue;
            bool all_free = true;
            for (int p = base; p < base + count && all_free; ++p) {
                int t = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in b{};
                b.sin_family = AF_INET;
                b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                b.sin_port = htons(static_cast<uint16_t>(p));
                all_free = t >= 0 && bind(t, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0;
                if (t >= 0) close(t);
            }
            if (all_free) return base;
        }
        return 0;
    }

    // Waits until `pred` holds or `ms` pass.
    static bool wait_for(const std::function<bool()> &pred, int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    static std::string field(const std::string &text, const std::string &key)
    {
        const size_t at = text.find(key + "=");
        if (at == std::string::npos) return {};
        const size_t start = at + key.size() + 1;
        const size_t end = text.find('&', start);
        return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }

    static std::string from_base64(const std::string &text)
    {
        std::string out(base64_decode(text.data(), nullptr, text.size()), '\0');
        out.resize(base64_decode(text.data(), reinterpret_cast<uint8_t *>(out.data()), text.size()));
        return out;
    }

    static bool send(nng_socket s, const std::string &text)
    {
        return nng_send(s, const_cast<char *>(text.c_str()), text.size() + 1, 0) == 0;
    }

    static bool receive(nng_socket s, std::string &text)
    {
        char *buf = nullptr;
        size_t len = 0;
        if (nng_recv(s, &buf, &len, NNG_FLAG_ALLOC) != 0) return false;
        text.assign(buf, len && buf[len - 1] == '\0' ? len - 1 : len);
        nng_free(buf, len);
        return true;
    }

    // Survey thread: a new channel is dialled here (so that the confirmation
    // goes out while the survey is open) and handed to the channel thread.
    void handle_survey(nng_socket survey, const std::string &text)
    {
        if (text == "VARELTO") {
            if (send(survey, "VARELTO?name=" + name_ + "&type=" + std::to_string(b_.type) + "&status=" +
                                 std::to_string(busy_ ? 1 : 0)))
                ++answered_;
        } else if (text.rfind("SOCKET?", 0) == 0 && field(text, "name") == name_) {
            const std::string url = field(text, "url");
            if (b_.drop_channel) {
                // Confirms the channel without keeping it: nothing sent on it
                // can arrive (a channel dialled and closed at once could
                // still take a message while the master has not yet seen
                // the close).
                silent_ = true;
                send(survey, "SOCKET?name=" + name_);
                connected_ = true;
                return;
            }
            if (url != channel()) {
                nng_socket pair;
                if (nng_pair0_open(&pair) != 0) return;
                nng_socket_set_ms(pair, NNG_OPT_RECVTIMEO, 20);
                nng_socket_set_ms(pair, NNG_OPT_SENDTIMEO, 1000);
                if (nng_dial(pair, url.c_str(), nullptr, 0) != 0) {
                    close_bounded(pair);  // never received on
                    return;
                }
                std::lock_guard<std::mutex> g(lock_);
                if (handed_) close_bounded(next_pair_);  // superseded before it was taken over
                next_pair_ = pair;
                handed_ = true;
                channel_ = url;
            }
            send(survey, "SOCKET?name=" + name_);
            connected_ = true;
        }
    }

    void handle_task(nng_socket pair, const std::string &text)
    {
        NodeTask t;
        if (std::sscanf(field(text, "task").c_str(), "%d_%d_%d", &t.type, &t.first, &t.count) != 3) return;
        t.timeout = static_cast<unsigned>(std::stoul(field(text, "timeout")));
        t.path = from_base64(field(text, "path"));
        const std::string cipher = from_base64(field(text, "key"));
        if (cipher.size() == 128) {
            uint8_t key[16], iv[16];
            uint32_t schedule[60];
            cluster::cipher_material(key, iv);
            aes_key_expand(key, schedule, 128);
            t.key.resize(128);
            aes_cbc_decrypt(reinterpret_cast<const uint8_t *>(cipher.data()), 128,
                            reinterpret_cast<uint8_t *>(t.key.data()), schedule, 128, iv);
        }
        busy_ = true;
        send(pair, "OK");
        if (++accepted_ == 2 && b_.stale_result_once) send(pair, last_result_);
        if (b_.silent_after_accept) {
            silent_ = true;
            return;
        }
        if (work_) work_(t);
        int status = 1, first = t.first;
        if (b_.wrong_numbers_once && !misbehaved_) {
            misbehaved_ = true;
            first += 1;
        } else if (b_.status0_once && !misbehaved_) {
            misbehaved_ = true;
            status = 0;
        }
        last_result_ = "TASK?name=" + name_ + "&status=" + std::to_string(status) + "&task=" + std::to_string(t.type) +
                       "_" + std::to_string(first) + "_" + std::to_string(t.count);
        send(pair, last_result_);
        // Waits briefly for the master's acknowledgement; a new task that
        // comes instead is kept for the next turn, a ping is answered.
        std::string reply;
        for (int i = 0; i < 100 && !stop_; ++i) {
            if (!receive(pair, reply)) continue;
            if (reply == "OK") break;
            if (reply == "PING") {
                send(pair, "PING");
            } else if (reply.rfind("TASK?", 0) == 0) {
                held_task_ = reply;
                break;
            }
        }
        busy_ = false;
        if (status != 0 && first == t.first) {
            std::lock_guard<std::mutex> g(lock_);
            done_.push_back(t);
        }
    }

    void run_survey()
    {
        nng_socket survey;
        if (nng_respondent0_open(&survey) != 0) return;
        nng_socket_set_ms(survey, NNG_OPT_RECVTIMEO, 20);
        nng_dial(survey, url_.c_str(), nullptr, NNG_FLAG_NONBLOCK);
        while (!stop_) {
            std::string text;
            if (receive(survey, text) && !silent_) handle_survey(survey, text);
        }
        close_bounded(survey);
    }

    void run_channel()
    {
        nng_socket pair{};
        bool have = false;
        while (!stop_) {
            {
                std::lock_guard<std::mutex> g(lock_);
                if (handed_) {
                    if (have) close_bounded(pair);  // this thread's own socket, no receive running
                    pair = next_pair_;
                    have = true;
                    handed_ = false;
                }
            }
            if (!have) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::string text;
            if (!held_task_.empty()) {
                text.swap(held_task_);
            } else if (!receive(pair, text) || silent_) {
                continue;
            }
            if (text.rfind("TASK?", 0) == 0)
                handle_task(pair, text);
            else if (text == "PING")
                send(pair, "PING");
        }
        if (have) close_bounded(pair);
    }

    const std::string name_, url_;
    const Behaviour b_;
    const Work work_;
    std::atomic<bool> stop_{false}, connected_{false}, busy_{false}, silent_{false};
    std::atomic<int> accepted_{0}, answered_{0};
    bool misbehaved_ = false;      // channel thread only
    std::string held_task_;        // channel thread only
    std::string last_result_;      // channel thread only
    mutable std::mutex lock_;
    std::string channel_;
    nng_socket next_pair_{};       // a dialled channel not yet taken over (under lock_)
    bool handed_ = false;
    std::vector<NodeTask> done_;
    std::thread channel_thread_, survey_thread_;
};

}  // namespace varelto::test
