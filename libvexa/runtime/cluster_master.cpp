// The cluster master: discovers processing nodes by surveys on a listening
// surveyor socket, gives each node a private pair channel and a thread of its
// own, and hands tasks from the queue to the nodes while a driver waits.
//
// Every message is NUL-terminated text sent with its NUL (see vexa.h for the
// records). Who may serve as a node is checked twice: a connection from a
// host that is not on the allow-list is closed before it can take part in
// the survey, and a node's private channel accepts only the host the node
// announced itself from. Task results are taken only on the channel of the
// node that holds the task, and only when they name that node and its task.

#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <nng/protocol/survey0/survey.h>
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "cluster_master.h"
#include "cluster_settings.h"
#include "core/clock.h"
#include "core/match_file.h"
#include "core/mutex_lock.h"
#include "core/project_key.h"
#include "job_control.h"
#include "vexa.h"

namespace varelto::cluster {
namespace {

nng_socket socket_of(uint32_t id)
{
    nng_socket s;
    s.id = id;
    return s;
}

uint32_t now() { return tick_ms(); }
uint32_t since(uint32_t t) { return now() - t; }

using Lock = MutexLock;

// The host a node's private channel accepts, and where it reports.
struct ChannelGuard {
    std::mutex lock;
    std::string host;
    std::string name;
};

// The numbers that name a task in messages 5 and 7.
struct TaskNumbers {
    int32_t type, first, count;
    bool operator==(const TaskNumbers &o) const { return type == o.type && first == o.first && count == o.count; }
};

// How many of a node's earlier tasks are remembered: a result for one of them
// that arrives late (after the task was taken back) or twice is recognised.
constexpr size_t kRememberedTasks = 16;

// What a master keeps beyond its shared record: the channel guards of its
// nodes, the tasks each node was given, and the refusals already reported
// (each is reported once).
struct Extras {
    std::mutex lock;
    std::set<std::string> reported;
    std::map<const svr_worker_t *, std::unique_ptr<ChannelGuard>> guards;
    std::map<const svr_worker_t *, std::deque<TaskNumbers>> given;
};

std::mutex g_registry_lock;
std::map<const svr_t *, std::unique_ptr<Extras>> g_registry;

Extras *extras_of(const svr_t *svr)
{
    std::lock_guard<std::mutex> g(g_registry_lock);
    auto it = g_registry.find(svr);
    return it == g_registry.end() ? nullptr : it->second.get();
}

// Writes a diagnostic line once per key and master.
void report_once(const svr_t *svr, const std::string &key, const std::string &line)
{
    if (Extras *x = extras_of(svr)) {
        std::lock_guard<std::mutex> g(x->lock);
        if (!x->reported.insert(key).second) return;
    }
    std::fputs(line.c_str(), stderr);
}

std::string peer_address(nng_pipe pipe)
{
    nng_sockaddr sa;
    if (nng_pipe_get_addr(pipe, NNG_OPT_REMADDR, &sa) != 0) return {};
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa.s_family == NNG_AF_INET) {
        inet_ntop(AF_INET, &sa.s_in.sa_addr, buf, sizeof buf);
    } else if (sa.s_family == NNG_AF_INET6) {
        const uint8_t *a = sa.s_in6.sa_addr;
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(a, mapped, 12) == 0)
            inet_ntop(AF_INET, a + 12, buf, sizeof buf);
        else
            inet_ntop(AF_INET6, a, buf, sizeof buf);
    }
    return buf;
}

// Connections to the surveyor from hosts off the allow-list are closed
// before they can receive a survey or answer one.
void survey_pipe_event(nng_pipe pipe, nng_pipe_ev, void *arg)
{
    const auto *svr = static_cast<const svr_t *>(arg);
    const std::string host = peer_address(pipe);
    if (host_allowed(host)) return;
    nng_pipe_close(pipe);
    report_once(svr, "host:" + host,
                "CLUSTER_NODE_REFUSED host=" + (host.empty() ? std::string("unknown") : host) +
                    " reason=not_on_allow_list\n");
}

// A node's private channel accepts only the host the node announced from.
void channel_pipe_event(nng_pipe pipe, nng_pipe_ev, void *arg)
{
    auto *guard = static_cast<ChannelGuard *>(arg);
    const std::string host = peer_address(pipe);
    std::string expected, name;
    {
        std::lock_guard<std::mutex> g(guard->lock);
        expected = guard->host;
        name = guard->name;
    }
    if (!host.empty() && host == expected && host_allowed(host)) return;
    nng_pipe_close(pipe);
    std::fprintf(stderr, "CLUSTER_NODE_REFUSED name=%s host=%s reason=foreign_channel_peer\n", name.c_str(),
                 host.empty() ? "unknown" : host.c_str());
}

bool is_running(svr_t *svr)
{
    Lock g(&svr->lock);
    return svr->running != 0;
}

bool is_waiting(svr_t *svr)
{
    Lock g(&svr->lock);
    return svr->waiting != 0;
}

bool is_connected(svr_worker_t *node)
{
    Lock g(&node->lock);
    return node->connected == 1;
}

void set_connected(svr_worker_t *node, int32_t value)
{
    Lock g(&node->lock);
    node->connected = value;
}

int32_t state_of(svr_worker_t *node, uint32_t *state_time = nullptr)
{
    Lock g(&node->lock);
    if (state_time) *state_time = node->state_time;
    return node->state;
}

bool send_text(nng_socket sock, const std::string &text)
{
    return nng_send(sock, const_cast<char *>(text.c_str()), text.size() + 1, 0) == 0;
}

// A received message: its text when it ends with its NUL, else nothing.
struct Received {
    bool got = false;  // something arrived
    std::string text;  // empty when it was not a NUL-terminated text
    size_t bytes = 0;  // length with the NUL
    std::string host;
};

Received receive(nng_socket sock)
{
    Received r;
    nng_msg *msg = nullptr;
    if (nng_recvmsg(sock, &msg, 0) != 0) return r;
    r.got = true;
    const size_t len = nng_msg_len(msg);
    const char *body = static_cast<const char *>(nng_msg_body(msg));
    if (len > 0 && body[len - 1] == '\0' && std::strlen(body) == len - 1) {
        r.text.assign(body, len - 1);
        r.bytes = len;
    }
    r.host = peer_address(nng_msg_get_pipe(msg));
    nng_msg_free(msg);
    return r;
}

bool begins(const Received &r, const char *word, size_t more_than)
{
    return r.bytes > more_than && r.text.compare(0, std::strlen(word), word) == 0;
}

constexpr int kSocketCloseWaitMs = 5000;

// Closes a socket of the master. The library's close waits until every pipe
// of the socket has wound down, and with peers still dialling in it has been
// seen to wait for ever. A close must never hold a job (and with it the
// context's busy marker) for good, so it runs on a thread of its own and gets
// a bounded time; past that it is left to finish in the background with a
// diagnostic line. The pipe callbacks are removed first, so nothing calls back
// into records that the master frees afterwards.
struct CloseState {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
};

void *close_in_background(void *arg)
{
    auto *holder = static_cast<std::pair<nng_socket, std::shared_ptr<CloseState>> *>(arg);
    nng_close(holder->first);
    {
        std::lock_guard<std::mutex> g(holder->second->lock);
        holder->second->done = true;
    }
    holder->second->done_cv.notify_all();
    delete holder;
    return nullptr;
}

void close_socket(nng_socket sock)
{
    nng_pipe_notify(sock, NNG_PIPE_EV_ADD_PRE, nullptr, nullptr);
    auto state = std::make_shared<CloseState>();
    auto *holder = new (std::nothrow) std::pair<nng_socket, std::shared_ptr<CloseState>>(sock, state);
    thread_attr_t attr;
    thread_attr_init(&attr);
    thread_attr_setdetached(&attr, 1);
    thread_t *handle = nullptr;
    if (!holder || thread_create(&handle, &attr, close_in_background, holder) != VEXA_THREAD_OK) {
        delete holder;
        nng_close(sock);
        return;
    }
    std::free(handle);  // a detached thread's block stays with its creator
    std::unique_lock<std::mutex> lk(state->lock);
    if (!state->done_cv.wait_for(lk, std::chrono::milliseconds(kSocketCloseWaitMs), [&] { return state->done; }))
        std::fprintf(stderr, "CLUSTER_SOCKET_CLOSE_TIMEOUT socket=%d waited_ms=%d\n", nng_socket_id(sock),
                     kSocketCloseWaitMs);
}

void set_timeouts(nng_socket sock)
{
    const int ms = timing().socket_timeout_ms;
    nng_socket_set_ms(sock, NNG_OPT_RECVTIMEO, ms);
    nng_socket_set_ms(sock, NNG_OPT_SENDTIMEO, ms);
}

svr_worker_t *find_node(svr_t *svr, const char *name)
{
    for (svr_worker_t *w = svr->workers; w; w = w->next)
        if (std::strcmp(w->name, name) == 0) return w;
    return nullptr;
}

// Frees the node's task for another node (under the queue's lock).
void release_task_locked(svr_worker_t *node)
{
    if (node->task) {
        node->task->worker = nullptr;
        node->task = nullptr;
    }
}

void give_up(svr_t *svr, svr_worker_t *node, const char *reason)
{
    {
        Lock q(&svr->queue.lock);
        release_task_locked(node);
    }
    svr_set_state(node, 0);
    set_connected(node, 0);
    std::fprintf(stderr, "CLUSTER_NODE_LOST name=%s reason=%s\n", node->name, reason);
}

void remove_with_journal(const std::string &path)
{
    if (path.empty()) return;
    remove_file(path.c_str());
    remove_file((path + "-journal").c_str());
}

// The data-file path of one item in a kind's folder.
std::string item_path(vexa_t *ctx, int kind, int item) { return item_file_path(ctx, kind, std::to_string(item)); }

// The channel address: the master's url with its port replaced.
bool channel_url(const char *url, int port, char out[64])
{
    const char *colon = std::strrchr(url, ':');
    if (!colon) return false;
    const int n = std::snprintf(out, 64, "%.*s:%d", static_cast<int>(colon - url), url, port);
    return n > 0 && n < 64;
}

// Builds message 5 for the node. The project path and the encrypted data key
// are Base64 without line breaks; the key material is wiped after use.
std::string task_message(svr_t *svr, const svr_worker_t *node, int32_t type, int32_t first, int32_t count,
                         int32_t timeout)
{
    vexa_t *ctx = svr->ctx;
    const char *path = ctx ? ctx->path : "";
    const uint64_t plen = std::strlen(path);
    std::string path64(base64_encode(reinterpret_cast<const uint8_t *>(path), nullptr, plen, 0), '\0');
    base64_encode(reinterpret_cast<const uint8_t *>(path), path64.data(), plen, 0);

    uint8_t key[16], iv[16], cipher[128] = {};
    uint32_t schedule[60];
    cipher_material(key, iv);
    aes_key_expand(key, schedule, 128);
    if (ctx) aes_cbc_encrypt(reinterpret_cast<const uint8_t *>(ctx->data_key), 128, cipher, schedule, 128, iv);
    std::string key64(base64_encode(cipher, nullptr, 128, 0), '\0');
    base64_encode(cipher, key64.data(), 128, 0);
    explicit_bzero(key, sizeof key);
    explicit_bzero(iv, sizeof iv);
    explicit_bzero(schedule, sizeof schedule);
    explicit_bzero(cipher, sizeof cipher);

    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "&task=%d_%d_%d&timeout=%u", type, first, count,
                  static_cast<uint32_t>(timeout));
    std::string msg = std::string("TASK?name=") + node->name + "&path=" + path64 + "&key=" + key64 + numbers;
    explicit_bzero(key64.data(), key64.size());
    return msg;
}

// Sends "PING" when it is due; `last` is set on a successful send, or on any
// attempt when `always` (the between-stages ping).
void ping_if_due(nng_socket sock, uint32_t &last, bool &pinged, bool always)
{
    if (pinged && since(last) <= static_cast<uint32_t>(timing().ping_ms)) return;
    const bool sent = send_text(sock, "PING");
    if (sent || always) {
        last = now();
        pinged = true;
    }
}

void remember_given(svr_t *svr, const svr_worker_t *node, const TaskNumbers &numbers)
{
    Extras *x = extras_of(svr);
    if (!x) return;
    std::lock_guard<std::mutex> g(x->lock);
    auto &given = x->given[node];
    given.push_back(numbers);
    while (given.size() > kRememberedTasks) given.pop_front();
}

bool given_before(svr_t *svr, const svr_worker_t *node, const TaskNumbers &numbers)
{
    Extras *x = extras_of(svr);
    if (!x) return false;
    std::lock_guard<std::mutex> g(x->lock);
    auto it = x->given.find(node);
    if (it == x->given.end()) return false;
    for (const TaskNumbers &n : it->second)
        if (n == numbers) return true;
    return false;
}

// A result (message 7) from the node for a task it was given earlier but no
// longer holds (`current` is the task it holds now): the task was taken back
// while the node still worked on it, or the result comes twice. It is
// acknowledged so that the node goes on, and it counts at most once: when the
// task still waits in the queue with no node, a done result removes it;
// otherwise (done already, or another node has it now) nothing changes.
// False when the text is not such a result; the caller decides then.
bool settle_earlier_result(svr_t *svr, svr_worker_t *node, nng_socket sock, const Received &r,
                           const TaskNumbers &current)
{
    char name[64] = {};
    int status = 0;
    TaskNumbers n{};
    if (std::sscanf(r.text.c_str(), "TASK?name=%63[^&]&status=%d&task=%d_%d_%d", name, &status, &n.type, &n.first,
                    &n.count) != 5 ||
        std::strcmp(name, node->name) != 0 || n == current || !given_before(svr, node, n))
        return false;
    if (status != 0) {
        Lock q(&svr->queue.lock);
        for (svr_task_t *t = svr->queue.head; t; t = t->next)
            if (!t->worker && t->type == n.type && t->first == n.first && t->count == n.count) {
                taskqueue_pop(&svr->queue, t);
                break;
            }
    }
    send_text(sock, "OK");
    std::fprintf(stderr, "CLUSTER_LATE_RESULT name=%s task=%d_%d_%d status=%d\n", node->name, n.type, n.first,
                 n.count, status);
    return true;
}

void node_cycle(svr_t *svr, svr_worker_t *node, nng_socket sock, uint32_t &last, bool &pinged)
{
    if (!is_connected(node)) return;
    if (!is_waiting(svr)) {
        ping_if_due(sock, last, pinged, true);
        return;
    }
    const Timing t = timing();
    uint32_t state_time = 0;
    switch (state_of(node, &state_time)) {
    case 0: {
        svr_task_t *task = nullptr;
        int32_t type = 0, first = 0, count = 0, timeout = 0;
        {
            Lock q(&svr->queue.lock);
            for (svr_task_t *c = svr->queue.head; c; c = c->next) {
                if (c->worker) continue;
                if (node->type == 0 && (c->type == 1 || c->type == 3 || c->type == 6)) continue;
                c->worker = node;
                node->task = c;
                task = c;
                type = c->type;
                first = c->first;
                count = c->count;
                timeout = c->timeout;
                break;
            }
        }
        if (!task) break;
        remember_given(svr, node, TaskNumbers{type, first, count});
        std::string msg = task_message(svr, node, type, first, count, timeout);
        const bool sent = send_text(sock, msg);
        explicit_bzero(msg.data(), msg.size());
        if (!sent)
            svr_clean_task(svr, node);
        else
            svr_set_state(node, 1);
        break;
    }
    case 1: {
        const Received r = receive(sock);
        if (r.got && begins(r, "TASK", 4)) {
            // A result of an earlier task that crossed our new task on the
            // way: settled, and the wait for the acceptance goes on.
            settle_earlier_result(svr, node, sock, r, TaskNumbers{-1, -1, -1});
        } else if (r.got && begins(r, "OK", 2)) {
            bool holds = false;
            {
                Lock q(&svr->queue.lock);
                if (node->task) {
                    node->task->started = now();
                    holds = true;
                }
            }
            svr_set_state(node, holds ? 2 : 0);
            if (holds) last = now();
        } else if (since(state_time) > static_cast<uint32_t>(t.give_up_ms)) {
            give_up(svr, node, "no_acceptance");
        }
        break;
    }
    case 2: {
        svr_task_t *task = nullptr;
        int32_t type = 0, first = 0, count = 0, timeout = 0;
        uint32_t started = 0;
        {
            Lock q(&svr->queue.lock);
            task = node->task;
            if (task) {
                type = task->type;
                first = task->first;
                count = task->count;
                timeout = task->timeout;
                started = task->started;
            }
        }
        if (!task) {
            svr_set_state(node, 0);
            break;
        }
        if (timeout != 0 && since(started) > static_cast<uint32_t>(timeout)) {
            give_up(svr, node, "task_timeout");
            break;
        }
        const Received r = receive(sock);
        if (r.got && begins(r, "TASK", 4)) {
            char name[64] = {};
            int status = 0, rt = 0, rf = 0, rc = 0;
            const int fields =
                std::sscanf(r.text.c_str(), "TASK?name=%63[^&]&status=%d&task=%d_%d_%d", name, &status, &rt, &rf, &rc);
            bool valid = fields == 5 && std::strcmp(name, node->name) == 0 && rt == type && rf == first && rc == count;
            // A late or repeated result of an earlier task of this node is
            // settled without giving up the node, which is still working on
            // its current task.
            if (!valid && settle_earlier_result(svr, node, sock, r, TaskNumbers{type, first, count})) break;
            if (valid) {
                Lock q(&svr->queue.lock);
                if (node->task != task) {
                    valid = false;
                } else if (status != 0) {
                    node->last_first = first;
                    node->last_count = count;
                    node->task = nullptr;
                    taskqueue_pop(&svr->queue, task);
                } else {
                    release_task_locked(node);
                }
            }
            if (!valid) {
                give_up(svr, node, "invalid_result");
            } else if (!send_text(sock, "OK")) {
                give_up(svr, node, "reply_failed");
            } else {
                svr_set_state(node, 0);
            }
        } else if (r.got && begins(r, "PING", 4)) {
            last = now();
        } else if (since(last) > static_cast<uint32_t>(t.give_up_ms)) {
            give_up(svr, node, "silent");
        }
        break;
    }
    default: break;
    }
    if (state_of(node) == 0) ping_if_due(sock, last, pinged, false);
}

void *svr_worker_thread(void *arg)
{
    auto **pair = static_cast<void **>(arg);
    auto *svr = static_cast<svr_t *>(pair[0]);
    auto *node = static_cast<svr_worker_t *>(pair[1]);
    std::free(arg);
    const nng_socket sock = socket_of(node->sock);
    uint32_t last = 0;
    bool pinged = false;  // the first ping goes out at once
    while (is_running(svr)) {
        node_cycle(svr, node, sock, last, pinged);
        sleepms(timing().cycle_ms);
    }
    close_socket(sock);
    set_connected(node, 0);
    return nullptr;
}

void broadcast_channel(svr_t *svr, const svr_worker_t *node)
{
    send_text(socket_of(svr->sock), std::string("SOCKET?name=") + node->name + "&url=" + node->url);
}

// A new node: a pair socket listening on the next free port above the
// master's, a record in front of the list and a thread of its own.
int32_t add_new_node(svr_t *svr, const char *name, int type, const std::string &host)
{
    if (svr->nworker >= node_cap()) {
        report_once(svr, std::string("cap:") + name,
                    std::string("CLUSTER_NODE_REFUSED name=") + name + " host=" + host + " reason=node_cap\n");
        return 0;
    }
    if (svr->port == 0) {
        const char *colon = std::strrchr(svr->url, ':');
        svr->port = colon ? std::atoi(colon + 1) : 0;
    }
    nng_socket sock;
    if (nng_pair0_open(&sock) != 0) {
        std::fprintf(stderr, "CLUSTER_NODE_REFUSED name=%s host=%s reason=no_channel_socket\n", name, host.c_str());
        return 0;
    }
    auto guard = std::make_unique<ChannelGuard>();
    guard->host = host;
    guard->name = name;
    nng_pipe_notify(sock, NNG_PIPE_EV_ADD_PRE, channel_pipe_event, guard.get());

    char url[64] = {};
    bool listening = false;
    while (svr->port < 65535) {
        ++svr->port;
        if (!channel_url(svr->url, svr->port, url)) {
            // The channel address would not fit its record.
            std::fprintf(stderr, "CLUSTER_NODE_REFUSED name=%s host=%s reason=channel_address_too_long\n", name,
                         host.c_str());
            break;
        }
        if (nng_listen(sock, url, nullptr, 0) == 0) {
            listening = true;
            break;
        }
    }
    if (!listening) {
        close_socket(sock);
        return 0;
    }
    set_timeouts(sock);

    auto *node = static_cast<svr_worker_t *>(std::calloc(1, sizeof(svr_worker_t)));
    auto **arg = static_cast<void **>(std::malloc(2 * sizeof(void *)));
    if (!node || !arg) {
        std::free(node);
        std::free(arg);
        close_socket(sock);
        return 0;
    }
    std::snprintf(node->name, sizeof node->name, "%s", name);
    std::memcpy(node->url, url, sizeof node->url);
    node->type = type;
    node->sock = sock.id;
    node->state_time = now();
    mutex_init(&node->lock, nullptr);
    arg[0] = svr;
    arg[1] = node;

    thread_attr_t attr;
    thread_attr_init(&attr);
    if (thread_create(&node->thread, &attr, svr_worker_thread, arg) != VEXA_THREAD_OK) {
        std::free(arg);
        mutex_destroy(&node->lock);
        std::free(node);
        close_socket(sock);
        std::fprintf(stderr, "CLUSTER_NODE_REFUSED name=%s host=%s reason=no_thread\n", name, host.c_str());
        return 0;
    }
    if (Extras *x = extras_of(svr)) {
        std::lock_guard<std::mutex> g(x->lock);
        x->guards[node] = std::move(guard);
    } else {
        guard.release();  // kept alive for the socket's callbacks
    }
    node->next = svr->workers;
    svr->workers = node;
    ++svr->nworker;
    broadcast_channel(svr, node);
    return 1;
}

void confirm_channel(svr_t *svr, const Received &r)
{
    char name[64] = {};
    if (std::sscanf(r.text.c_str(), "SOCKET?name=%63[^&]", name) != 1) return;
    svr_worker_t *node = find_node(svr, name);
    if (!node) return;
    if (Extras *x = extras_of(svr)) {
        std::lock_guard<std::mutex> g(x->lock);
        auto it = x->guards.find(node);
        if (it != x->guards.end()) {
            std::lock_guard<std::mutex> gg(it->second->lock);
            if (it->second->host != r.host) return;  // only the node itself confirms
        }
    }
    set_connected(node, 1);
    std::printf("%s connected\n", name);
    std::fflush(stdout);
}

void *survey_loop(void *arg)
{
    auto *svr = static_cast<svr_t *>(arg);
    const nng_socket sock = socket_of(svr->sock);
    for (uint32_t cycle = 0; is_running(svr); ++cycle) {
        const Timing t = timing();
        if (cycle % static_cast<uint32_t>(t.survey_every > 0 ? t.survey_every : 1) == 0) send_text(sock, "VARELTO");
        const Received r = receive(sock);
        if (r.got && begins(r, "VARELTO", 7))
            svr_add_worker(svr, r.text.c_str(), r.host.c_str());
        else if (r.got && begins(r, "SOCKET", 6))
            confirm_channel(svr, r);
        sleepms(t.cycle_ms);
    }
    close_socket(sock);
    return nullptr;
}

}  // namespace

int32_t svr_add_worker(svr_t *svr, const char *text, const char *host)
{
    char name[64] = {};
    int type = 0, status = 0;
    if (std::sscanf(text, "VARELTO?name=%63[^&]&type=%d&status=%d", name, &type, &status) != 3) return 0;
    const std::string from = host ? host : "";
    if (!host_allowed(from)) {
        report_once(svr, "host:" + from, "CLUSTER_NODE_REFUSED name=" + std::string(name) + " host=" + from +
                                             " reason=not_on_allow_list\n");
        return 0;
    }
    svr_worker_t *node = find_node(svr, name);
    if (!node) return add_new_node(svr, name, type, from);

    {
        // Only a node that accepted its task and now says it is idle has lost
        // it (it restarted). A task still on its way (sent, not yet accepted)
        // is not lost: the node reads it after answering the survey, and
        // taking it back then would have it done twice.
        Lock q(&svr->queue.lock);
        if (node->task && status == 0 && state_of(node) == 2) {
            release_task_locked(node);
            svr_set_state(node, 0);
        }
    }
    if (Extras *x = extras_of(svr)) {
        std::lock_guard<std::mutex> g(x->lock);
        auto it = x->guards.find(node);
        if (it != x->guards.end()) {
            std::lock_guard<std::mutex> gg(it->second->lock);
            it->second->host = from;
        }
    }
    set_connected(node, 0);
    sleepms(timing().cycle_ms);
    broadcast_channel(svr, node);
    return 1;
}

void svr_set_state(svr_worker_t *node, int32_t state)
{
    Lock g(&node->lock);
    node->state = state;
    node->state_time = now();
}

// The clean-up of a task whose message could not be sent: partial outputs of
// an earlier attempt are removed, then task and node are unlinked.
void svr_clean_task(svr_t *svr, svr_worker_t *node)
{
    Lock q(&svr->queue.lock);
    svr_task_t *task = node->task;
    if (!task) return;
    vexa_t *ctx = svr->ctx;
    // Only the folder layout has per-item files; any other layout keeps all.
    if (ctx && folder_layout(ctx)) {
        const int first = task->first;
        const int end = first + (task->count > 0 ? task->count : 0);
        switch (task->type) {
        case 1:
            for (int i = first; i < end; ++i)
                if (i >= 0 && i < ctx->npht) remove_with_journal(item_path(ctx, VEXA_DAT_FEAT, ctx->pht[i].id));
            break;
        case 3:
            if (first >= 0 && first < ctx->npair && ctx->pair)
                remove_with_journal(match_file_path(ctx, ctx->pair[first].left, ctx->pair[first].right));
            break;
        case 5:
            for (int i = first; i < end; ++i)
                if (i >= 0 && i < ctx->npht) {
                    char buf[VEXA_DAT_PATH_MAX];
                    vexa_get_crt_path(ctx, ctx->pht[i].id, buf);
                    if (buf[0]) remove_file(buf);
                }
            break;
        case 6:
            // The depth map of the cluster's reference photo, nothing else.
            if (first >= 0 && first < ctx->ncluster && ctx->cluster)
                remove_with_journal(item_path(ctx, VEXA_DAT_DEPTH, ctx->cluster[first].id));
            break;
        case 7: remove_with_journal(item_path(ctx, VEXA_DAT_DENSE, first + 1)); break;
        // A dense LOD task (8) never reached its node: the tile's fused
        // points are its input and must stay.
        default: break;
        }
    }
    release_task_locked(node);
}

}  // namespace varelto::cluster

using namespace varelto::cluster;

namespace {

void release_master(svr_t *svr)
{
    {
        Lock g(&svr->lock);
        svr->running = 0;
    }
    // Discovery is joined first: it may still be adding a node.
    if (svr->discovery) thread_join(svr->discovery, nullptr);
    svr->discovery = nullptr;
    for (svr_worker_t *w = svr->workers; w;) {
        svr_worker_t *next = w->next;
        if (w->thread) thread_join(w->thread, nullptr);
        mutex_destroy(&w->lock);
        std::free(w);
        w = next;
    }
    svr->workers = nullptr;
    svr->nworker = 0;
    {
        std::lock_guard<std::mutex> g(g_registry_lock);
        g_registry.erase(svr);
    }
    taskqueue_free(&svr->queue);
    if (svr->ctx && svr->ctx->svr == svr) svr->ctx->svr = nullptr;
    mutex_destroy(&svr->lock);
    std::free(svr);
}

}  // namespace

extern "C" {

void svr_init(svr_t *svr)
{
    if (!svr) return;
    nng_socket sock;
    if (nng_surveyor0_open(&sock) != 0) return;
    {
        std::lock_guard<std::mutex> g(g_registry_lock);
        g_registry[svr] = std::make_unique<Extras>();
    }
    nng_pipe_notify(sock, NNG_PIPE_EV_ADD_PRE, survey_pipe_event, svr);
    if (nng_listen(sock, svr->url, nullptr, 0) != 0) {
        close_socket(sock);
        std::lock_guard<std::mutex> g(g_registry_lock);
        g_registry.erase(svr);
        return;
    }
    svr->sock = sock.id;
    {
        Lock g(&svr->lock);
        svr->running = 1;
    }
    taskqueue_init(&svr->queue);
    set_timeouts(sock);
    thread_attr_t attr;
    thread_attr_init(&attr);
    if (thread_create(&svr->discovery, &attr, survey_loop, svr) != VEXA_THREAD_OK) {
        svr->discovery = nullptr;
        {
            Lock g(&svr->lock);
            svr->running = 0;
        }
        close_socket(sock);
        taskqueue_free(&svr->queue);
        std::lock_guard<std::mutex> g(g_registry_lock);
        g_registry.erase(svr);
    }
}

void svr_wait(svr_t *svr, const char *msg)
{
    if (!svr) return;
    int32_t start = 0;
    {
        Lock q(&svr->queue.lock);
        start = svr->queue.count;
    }
    {
        Lock g(&svr->lock);
        svr->waiting = 1;
    }
    vexa_t *ctx = svr->ctx;
    if (ctx) vexa_begin_prog(ctx, start, msg);
    int32_t seen = start;
    while (!ctx || !vexa_prog_cancelled(ctx)) {
        int32_t count = 0;
        {
            Lock q(&svr->queue.lock);
            count = svr->queue.count;
        }
        if (count < seen) {
            seen = count;
            if (ctx) vexa_update_prog(ctx, start - count, nullptr);
        }
        if (count == 0) break;
        sleepms(timing().cycle_ms);
    }
    if (ctx) vexa_end_prog(ctx);
    Lock g(&svr->lock);
    svr->waiting = 0;
}

void svr_release(svr_t *svr)
{
    if (svr) release_master(svr);
}

void svr_free(svr_t *svr)
{
    if (!svr) return;
    vexa_t *ctx = svr->ctx;
    release_master(svr);
    if (ctx) varelto::jobs::release_marker(ctx);
}

}  // extern "C"
