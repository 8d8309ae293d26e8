// TCP client and server channels on POSIX sockets: lazy non-blocking
// connects, an inactivity time-out with reconnection, and a server that keeps
// up to 32 clients packed at the front of its slot table.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/util/clock.h"
#include "stream_channel.h"
#include "vexa/net.h"

namespace varelto::stream {

namespace {

// Takes the descriptor by reference and sets it to -1, so a second call on the same record does
// nothing and cannot close a number the system has since given to another file.
void close_socket(int &sock)
{
    if (sock >= 0) ::close(sock);
    sock = -1;
}

bool set_nonblocking(int sock)
{
    // The current flags are read first so that adding O_NONBLOCK leaves the others as they were.
    int flags = fcntl(sock, F_GETFL, 0);
    return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Time-outs off, 32 KB buffers, no Nagle delay. False only when the
// time-outs cannot be set (the socket is then unusable).
bool configure_socket(chan_t *c, int sock)
{
    // A zero timeval means no time-out at all to SO_RCVTIMEO and SO_SNDTIMEO. How long a
    // connection may stay idle is judged in client_step from last_activity instead.
    timeval tv{0, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        set_msg(c, "sockopt error: notimeo");
        return false;
    }
    int size = kSocketBufferSize;
    // A refused buffer size or TCP_NODELAY leaves only a message, since the socket still works
    // with the system's defaults.
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        set_msg(c, "sockopt error: bufsiz");
    int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) set_msg(c, "sockopt error: nodelay");
    return true;
}

// Creates the socket of a connection record: listening (server) or ready to
// connect (client). State 1 on success, -1 on failure.
void create_tcp_socket(chan_t *c, TcpConn &conn, bool server)
{
    conn.sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn.sock < 0) {
        // On each failure path the message is set before close_socket, because close may change
        // errno.
        set_msg(c, "socket error (%d)", errno);
        conn.state = -1;
        return;
    }
    if (!configure_socket(c, conn.sock)) {
        close_socket(conn.sock);
        conn.state = -1;
        return;
    }
    if (server) {
        int one = 1;
        // Must come before bind: it lets a restarted server take its port again while old
        // connections are still in TIME_WAIT.
        setsockopt(conn.sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The server listens on the host it is given (every address when none).
        if (!resolve_ipv4(conn.host, conn.port, true, SOCK_STREAM, conn.addr)) {
            set_msg(c, "address error (%s)", conn.host);
            close_socket(conn.sock);
            conn.state = -1;
            return;
        }
        // bind and listen share one message, so errno is what tells the two failures apart.
        if (bind(conn.sock, reinterpret_cast<sockaddr *>(&conn.addr), sizeof conn.addr) != 0 ||
            listen(conn.sock, 5) != 0) {
            set_msg(c, "bind error (%d) : %d", errno, conn.port);
            close_socket(conn.sock);
            conn.state = -1;
            return;
        }
        // A client can vanish between the readiness test and accept4. On a blocking listener
        // accept4 would then wait for the next one.
        set_nonblocking(conn.sock);
    } else if (!resolve_ipv4(conn.host, conn.port, false, SOCK_STREAM, conn.addr)) {
        set_msg(c, "address error (%s)", conn.host);
        close_socket(conn.sock);
        // State -1 is final: client_step returns 0 for it before doing anything else, so a host
        // that does not resolve is looked up once, not on every read.
        conn.state = -1;
        return;
    }
    conn.state = 1;
    conn.last_activity = tick_ms();
}

// Zero-time-out readiness test; true also when the test itself fails, so that
// the following receive or send reports the error.
bool ready(int sock, short events)
{
    pollfd p{sock, events, 0};
    int r = poll(&p, 1, 0);
    // poll reports POLLERR and POLLHUP even when they were not asked for, so a broken connection
    // also counts as ready and its error surfaces in the next call.
    return r != 0;
}

// Errors that mean "try again later". Callers turn them into a count of 0, so the connection is
// kept.
bool transient(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// One receive on a connected socket: >0 bytes, 0 nothing (or the peer
// closed: peer_closed is set), -1 error (errno kept).
int receive(TcpConn &conn, void *buf, int size)
{
    if (!ready(conn.sock, POLLIN)) return 0;
    ssize_t n = recv(conn.sock, buf, static_cast<size_t>(size), 0);
    if (n < 0) return transient(errno) ? 0 : -1;
    if (n == 0) {
        // last_activity is left alone here. A client channel therefore stays in state 2 after the
        // peer closes and ends through its inactivity time-out, while tcp_server_read looks at the
        // flag and frees the slot at once.
        conn.peer_closed = true;
        return 0;
    }
    conn.last_activity = tick_ms();
    return static_cast<int>(n);
}

// Gives the bytes the system took, which may be fewer than length, 0 when nothing can be sent now,
// or -1 with errno kept for the caller's message. MSG_NOSIGNAL turns a write to a closed
// connection into EPIPE instead of a SIGPIPE that would end the process.
int transmit(TcpConn &conn, const void *data, int length)
{
    if (!ready(conn.sock, POLLOUT)) return 0;
    ssize_t n = send(conn.sock, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0) return transient(errno) ? 0 : -1;
    if (n > 0) conn.last_activity = tick_ms();
    return static_cast<int>(n);
}

// The client's connection step: 1 when connected and the read or write may go on.
int client_step(chan_t *c, TcpClient *t)
{
    TcpConn &conn = t->conn;
    if (conn.state < 0) return 0;
    // State 0 means no socket, either at the first use or after a disconnect. The new socket takes
    // the record to state 1, and the same call goes on to connect.
    if (conn.state == 0) {
        create_tcp_socket(c, conn, false);
        if (conn.state != 1) return 0;
    }
    if (conn.state == 1) {
        // A negative wait forbids connecting, zero allows it at once, and a positive one counts
        // from the disconnect: with disconnect_tick 5000 and a wait of 2000, a call at 6999
        // returns 0 and one at 7000 connects.
        if (conn.reconnect_wait < 0) return 0;
        if (conn.reconnect_wait > 0 &&
            tick_ms() - conn.disconnect_tick < static_cast<uint32_t>(conn.reconnect_wait))
            return 0;
        set_nonblocking(conn.sock);
        // Each step repeats connect on the same socket to learn how the attempt is going:
        // EINPROGRESS at first, EALREADY while it is pending, then 0 or EISCONN once it is
        // established.
        if (connect(conn.sock, reinterpret_cast<sockaddr *>(&conn.addr), sizeof conn.addr) != 0) {
            int err = errno;
            if (err == EINPROGRESS || err == EALREADY || err == EWOULDBLOCK || err == EINTR) {
                set_msg(c, "connecting...");
                return 0;
            }
            if (err != EISCONN) {
                set_msg(c, "connect error (%d)", err);
                // A socket whose connect failed is not used again. State 0 makes the next step
                // create a new one.
                close_socket(conn.sock);
                conn.state = 0;
                return 0;
            }
        }
        set_msg(c, "%s", conn.host);
        conn.state = 2;
        // The record outlives its sockets, so the flag from an earlier connection has to be
        // cleared here.
        conn.peer_closed = false;
        conn.last_activity = tick_ms();
    }
    // Checked only when connected. With a time-out of 300 and last activity at 1000, a call at
    // 1300 goes on and one at 1301 disconnects. Zero or less turns the check off.
    if (t->inactivity_timeout > 0 &&
        tick_ms() - conn.last_activity > static_cast<uint32_t>(t->inactivity_timeout)) {
        set_msg(c, "timeout");
        tcp_disconnect(conn, t->reconnect_interval);
        return 0;
    }
    return 1;
}

// Moves used slots to the front (keeping their order) and updates the
// listening state and the message from the number of clients.
void compact_and_count(chan_t *c, TcpServer *s)
{
    int used = 0;
    for (int i = 0; i < kServerSlots; ++i) {
        if (s->clients[i].state == 0) continue;
        if (i != used) {
            // The copy hands the descriptor to the new slot and the old one is reset without
            // closing it. With slots 0, 1, 3 and 4 in use, 3 moves to 2 and 4 to 3.
            s->clients[used] = s->clients[i];
            s->clients[i] = TcpConn{};
        }
        ++used;
    }
    if (used == 0) {
        // Listener state 1 means listening without clients and 2 means at least one client;
        // server_step lets reads and writes go on only for 2.
        s->listener.state = 1;
        set_msg(c, "waiting...");
    } else if (used == 1) {
        s->listener.state = 2;
        set_msg(c, "%s", s->clients[0].host);
    } else {
        s->listener.state = 2;
        set_msg(c, "%d clients", used);
    }
}

// Accepts the waiting connections while slots are free, then recounts. Gives 1 when at least one
// client is there to read from or write to.
int server_step(chan_t *c, TcpServer *s)
{
    if (s->listener.state <= 0) return 0;
    for (;;) {
        int slot = -1;
        for (int i = 0; i < kServerSlots; ++i)
            if (s->clients[i].state == 0) {
                slot = i;
                break;
            }
        // With all slots taken nothing is accepted, and further connections wait in the system's
        // queue until a slot is freed.
        if (slot < 0 || !ready(s->listener.sock, POLLIN)) break;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int sock = accept4(s->listener.sock, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (sock < 0) {
            // A connection dropped before it was accepted is no fault of the listener, so the loop
            // just ends until the next step.
            if (transient(errno) || errno == ECONNABORTED) break;
            set_msg(c, "accept error (%d)", errno);
            close_socket(s->listener.sock);
            // With state 0 later steps return at the top and no longer touch the closed socket.
            s->listener.state = 0;
            return 0;
        }
        if (!configure_socket(c, sock) || !set_nonblocking(sock)) {
            ::close(sock);
            continue;
        }
        TcpConn &conn = s->clients[slot];
        // Clears what the slot's former client left behind, above all peer_closed, which would
        // make the next read drop the new client.
        conn = TcpConn{};
        conn.sock = sock;
        conn.addr = peer;
        inet_ntop(AF_INET, &peer.sin_addr, conn.host, sizeof conn.host);
        conn.port = ntohs(peer.sin_port);
        set_msg(c, "%s", conn.host);
        conn.state = 2;
        conn.last_activity = tick_ms();
    }
    compact_and_count(c, s);
    return s->listener.state == 2 ? 1 : 0;
}

} // namespace

// Leaves host, port and address in the record, so a client can connect again from them. The wait
// and the tick stored here are what client_step compares.
void tcp_disconnect(TcpConn &conn, int reconnect_wait)
{
    close_socket(conn.sock);
    conn.state = 0;
    conn.reconnect_wait = reconnect_wait;
    conn.disconnect_tick = tick_ms();
}

// Only parses the path and fills the record. The socket, the name lookup and the connect wait for
// the first read or write, so a wrong host is not noticed here.
TcpClient *tcp_client_open(chan_t *c, const char *path)
{
    std::string host;
    int port = 0;
    if (!parse_host_port(c, path, host, port)) return nullptr;
    auto *t = new TcpClient;
    std::snprintf(t->conn.host, sizeof t->conn.host, "%s", host.c_str());
    t->conn.port = port;
    return t;
}

// Each read also drives the connection, so a caller has to keep calling while it gets 0. That
// result covers connecting, no data, a closed peer and a failure; the channel's message tells
// more.
int tcp_client_read(chan_t *c, TcpClient *t, void *buf, int size)
{
    if (client_step(c, t) != 1) return 0;
    int n = receive(t->conn, buf, size);
    if (n < 0) {
        set_msg(c, "recv error (%d)", errno);
        tcp_disconnect(t->conn, t->reconnect_interval);
        return 0;
    }
    return n;
}

int tcp_client_write(chan_t *c, TcpClient *t, const void *data, int length)
{
    if (client_step(c, t) != 1) return 0;
    int n = transmit(t->conn, data, length);
    if (n < 0) {
        set_msg(c, "send error (%d)", errno);
        tcp_disconnect(t->conn, t->reconnect_interval);
        return 0;
    }
    return n;
}

void tcp_client_close(TcpClient *t)
{
    close_socket(t->conn.sock);
    delete t;
}

void tcp_client_wait(TcpClient *t, bool for_write, int ms)
{
    if (!t || t->conn.sock < 0 || t->conn.state < 1) {
        sleepms(ms);
        return;
    }
    // A connect in progress completes when the socket becomes writable.
    short events = (for_write || t->conn.state == 1) ? POLLOUT : POLLIN;
    pollfd p{t->conn.sock, events, 0};
    // A failed poll returns at once, so the short sleep keeps a waiting loop from spinning.
    if (poll(&p, 1, ms) < 0) sleepms(1);
}

// Unlike the client, the server resolves, binds and listens right here, so a bad address or a
// taken port gives a null result with the reason in the message.
TcpServer *tcp_server_open(chan_t *c, const char *path)
{
    std::string host;
    int port = 0;
    if (!parse_host_port(c, path, host, port)) return nullptr;
    auto *s = new TcpServer;
    std::snprintf(s->listener.host, sizeof s->listener.host, "%s", host.c_str());
    s->listener.port = port;
    create_tcp_socket(c, s->listener, true);
    if (s->listener.state != 1) {
        // create_tcp_socket has already closed the socket on each of its failure paths, so only
        // the record is left to free.
        delete s;
        return nullptr;
    }
    return s;
}

int tcp_server_read(chan_t *c, TcpServer *s, void *buf, int size)
{
    if (server_step(c, s) != 1) return 0;
    // One call returns the bytes of a single client, the first in slot order that has some, so
    // data from two clients is never mixed in the buffer.
    for (auto &client : s->clients) {
        if (client.state != 2) continue;
        int n = receive(client, buf, size);
        if (n < 0 || client.peer_closed) {
            // A client that failed or hung up gives its slot back.
            if (n < 0) set_msg(c, "recv error (%d)", errno);
            tcp_disconnect(client, kReconnectIntervalMs);
            compact_and_count(c, s);
            // The loop must end here, because compact_and_count may have moved another client into
            // the slot that the reference names.
            return 0;
        }
        if (n > 0) return n;
    }
    return 0;
}

int tcp_server_write(chan_t *c, TcpServer *s, const void *data, int length)
{
    if (server_step(c, s) != 1) return 0;
    int last = 0;
    for (auto &client : s->clients) {
        if (client.state != 2) continue;
        int n = transmit(client, data, length);
        if (n < 0) {
            set_msg(c, "send error (%d)", errno);
            tcp_disconnect(client, kReconnectIntervalMs);
            compact_and_count(c, s);
            return 0;
        }
        // The result is the last client's count and not a sum: five clients that each take 4 bytes
        // give 4.
        last = n;
    }
    return last;
}

void tcp_server_close(TcpServer *s)
{
    for (auto &client : s->clients)
        if (client.state != 0) close_socket(client.sock);
    close_socket(s->listener.sock);
    delete s;
}

int tcp_server_client_count(const TcpServer *s)
{
    int n = 0;
    for (const auto &client : s->clients)
        if (client.state != 0) ++n;
    return n;
}

} // namespace varelto::stream
