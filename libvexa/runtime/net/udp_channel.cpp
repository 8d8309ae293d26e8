// UDP server and client channels. The server answers the last sender; the
// client is connected to its host and may broadcast.

#include <netdb.h>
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

// Asks without waiting. A failed poll gives -1 and so counts as ready, which leaves the error to
// the following call.
bool ready(int sock, short events)
{
    pollfd p{sock, events, 0};
    return poll(&p, 1, 0) != 0;
}

} // namespace

// Gives a record that is ready for use, or null with the reason in the channel's message. The
// caller owns the record and frees it with udp_close.
UdpRecord *udp_open(chan_t *c, const char *path, bool server)
{
    std::string host;
    int port = 0;
    if (!parse_host_port(c, path, host, port)) return nullptr;
    auto *u = new UdpRecord;
    std::snprintf(u->host, sizeof u->host, "%s", host.c_str());
    u->port = port;
    u->server = server;
    u->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (u->sock < 0) {
        set_msg(c, "socket error (%d)", errno);
        delete u;
        return nullptr;
    }
    bool ok;
    if (server) {
        // Bound to the host given (every address when none).
        ok = resolve_ipv4(u->host, port, true, SOCK_DGRAM, u->addr);
        if (!ok) set_msg(c, "address error (%s)", u->host);
        else if (bind(u->sock, reinterpret_cast<sockaddr *>(&u->addr), sizeof u->addr) != 0) {
            set_msg(c, "bind error (%d) : %d", errno, port);
            ok = false;
        }
    } else {
        int one = 1;
        ok = resolve_ipv4(u->host, port, false, SOCK_DGRAM, u->addr) &&
             connect(u->sock, reinterpret_cast<sockaddr *>(&u->addr), sizeof u->addr) == 0 &&
             setsockopt(u->sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0;
        if (!ok) set_msg(c, "address error (%s)", u->host);
    }
    // Both modes fail through here, so the socket and the record are released in one place.
    if (!ok) {
        ::close(u->sock);
        delete u;
        return nullptr;
    }
    u->state = 1;
    u->last_activity = tick_ms();
    return u;
}

// The server's read blocks until a datagram comes, while the client's gives 0 at once when none is
// there. A datagram longer than size is cut and its rest is lost.
int udp_read(chan_t *c, UdpRecord *u, void *buf, int size)
{
    if (u->server) {
        // Waits for one datagram and remembers its sender.
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(u->sock, buf, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) {
            set_msg(c, "recv error (%d)", errno);
            return 0;
        }
        // Replaced by each datagram, so with several senders udp_write answers whoever was heard
        // last.
        u->peer = from;
        u->peer_known = true;
        u->peer_tick = tick_ms();
        // An empty datagram is valid: it makes its sender the peer but does not count as activity.
        if (n > 0) u->last_activity = u->peer_tick;
        return static_cast<int>(n);
    }
    if (!ready(u->sock, POLLIN)) return 0;
    // The socket itself is in blocking mode, and a datagram that poll announced may still be
    // discarded, so the flag keeps this call from waiting.
    ssize_t n = recv(u->sock, buf, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        set_msg(c, "recv error (%d)", errno);
        return 0;
    }
    if (n > 0) u->last_activity = tick_ms();
    return static_cast<int>(n);
}

int udp_write(chan_t *c, UdpRecord *u, const void *data, int length)
{
    ssize_t n;
    if (u->server) {
        // Until a first datagram has been read there is no address to send to, and 0 is returned
        // without a message.
        if (!u->peer_known) return 0;
        n = sendto(u->sock, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<sockaddr *>(&u->peer), sizeof u->peer);
    } else {
        if (!ready(u->sock, POLLOUT)) return 0;
        n = send(u->sock, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) {
        // A full send buffer or an interrupted call is not reported as an error; the caller sees 0
        // bytes and may try again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        set_msg(c, "send error (%d)", errno);
        return 0;
    }
    if (n > 0) u->last_activity = tick_ms();
    return static_cast<int>(n);
}

void udp_close(UdpRecord *u)
{
    if (u->sock >= 0) ::close(u->sock);
    delete u;
}

} // namespace varelto::stream
