/*
 * These tests drive the TCP and UDP channels through chan_open, chan_read and chan_write over real
 * loopback sockets. The channels connect and accept only inside a read or write, so most checks
 * sit in an eventually loop that keeps calling chan_read until the expected state or message
 * shows. Some tests also look into the channel's record, cast to the type that its open mode
 * creates, for states and ports the public calls do not show. Servers bind to port 0 and the tests
 * then ask the system which port it chose, so no fixed port is needed.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/testing/loopback_peer.h"
#include "stream_channel.h"
#include "vexa/net.h"

using namespace varelto::stream;
using varelto::test::eventually;
using varelto::test::Listener;

namespace {

// Polls chan_read until some bytes arrive or the time runs out, and gives what the first
// successful read returned; an empty string means nothing came. Data split over several reads is
// not joined.
struct TcpTestChannel : varelto::test::ScopedChannel {
    std::string read_some(int timeout_ms = 2000)
    {
        char buf[4096];
        std::string got;
        eventually([&] {
            int n = chan_read(&c, buf, sizeof buf);
            got.append(buf, static_cast<size_t>(n));
            return n > 0;
        }, timeout_ms);
        return got;
    }
};

TEST(TcpClientChannel, ConnectsLazilyAndMovesBytesBothWays)
{
    Listener server;
    TcpTestChannel ch;
    ASSERT_EQ(chan_open(&ch.c, CHAN_TCP_CLIENT, 3, server.address().c_str()), 1);
    EXPECT_FALSE(server.pending(100)); // open does not connect

    char buf[64];
    EXPECT_TRUE(eventually([&] {
        // The reads have no data to fetch yet; they are what moves client_step from state 0 to 2.
        chan_read(&ch.c, buf, sizeof buf);
        return static_cast<TcpClient *>(ch.c.record)->conn.state == 2;
    }));
    // The message is the host alone, without the port, as client_step writes it on connecting.
    EXPECT_STREQ(ch.c.msg, "127.0.0.1");
    int peer = server.accept_one();
    ASSERT_GE(peer, 0);

    ASSERT_TRUE(varelto::test::send_all(peer, "from server"));
    EXPECT_EQ(ch.read_some(), "from server");
    EXPECT_EQ(chan_write(&ch.c, "to server", 9), 9);
    EXPECT_EQ(varelto::test::read_until(peer, "server"), "to server");
    // "from server" has 11 characters and "to server" has 9; reads that gave 0 add nothing.
    EXPECT_EQ(ch.c.bytes_in, 11);
    EXPECT_EQ(ch.c.bytes_out, 9);

    // The peer closing is no error: reads give 0 until the inactivity time-out.
    ::close(peer);
    // Twenty quick reads end long before the default time-out of 10000 ms, so the message must
    // still be the host.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(chan_read(&ch.c, buf, sizeof buf), 0);
    EXPECT_STREQ(ch.c.msg, "127.0.0.1");
}

TEST(TcpClientChannel, InactivityTimeoutDisconnectsAndReconnects)
{
    Listener server;
    TcpTestChannel ch;
    ASSERT_EQ(chan_open(&ch.c, CHAN_TCP_CLIENT, 3, server.address().c_str()), 1);
    auto *t = static_cast<TcpClient *>(ch.c.record);
    EXPECT_EQ(t->inactivity_timeout, 10000);
    EXPECT_EQ(t->reconnect_interval, 0);
    // A limit of 300 ms keeps the test short, and the interval 0 allows a new connection at once.
    chan_set_tcp_timeouts(&ch.c, 300, 0);

    char buf[16];
    ASSERT_TRUE(eventually([&] {
        chan_read(&ch.c, buf, sizeof buf);
        return t->conn.state == 2;
    }));
    int first = server.accept_one();
    ASSERT_GE(first, 0);
    const uint32_t t0 = varelto::tick_ms();
    ASSERT_TRUE(eventually([&] {
        // Reads that return no data do not renew last_activity, so polling here does not hold the
        // time-out off.
        chan_read(&ch.c, buf, sizeof buf);
        return std::string(ch.c.msg) == "timeout";
    }));
    // t0 is taken a little after the connect set last_activity, so slightly less than 300 ms may
    // be measured. The bound of 250 leaves room for that.
    EXPECT_GE(varelto::tick_ms() - t0, 250u);
    EXPECT_EQ(t->conn.state, 0);
    // The next read connects again at once.
    chan_read(&ch.c, buf, sizeof buf);
    // The read above created a new socket and started its connect in one call, since the wait is
    // 0.
    int second = server.accept_one(2000);
    EXPECT_GE(second, 0);
    ::close(first);
    if (second >= 0) ::close(second);
}

TEST(TcpClientChannel, FailuresLeaveTheirTexts)
{
    char buf[8];
    {
        // A host that does not resolve fails for good and never retries.
        TcpTestChannel ch;
        // The path holds a port but no host. Opening still succeeds because the client resolves
        // its host only at the first read or write.
        ASSERT_EQ(chan_open(&ch.c, CHAN_TCP_CLIENT, 3, ":80"), 1);
        EXPECT_EQ(chan_read(&ch.c, buf, sizeof buf), 0);
        EXPECT_STREQ(ch.c.msg, "address error ()");
        EXPECT_EQ(static_cast<TcpClient *>(ch.c.record)->conn.state, -1);
        // The text is cleared to show that the next call writes none: state -1 ends client_step
        // before it sets a message.
        ch.c.msg[0] = '\0';
        EXPECT_EQ(chan_write(&ch.c, "x", 1), 0);
        EXPECT_STREQ(ch.c.msg, "");
    }
    {
        // Nobody listening: the connect fails with the system's error number.
        int port;
        {
            // The inner block ends the listener's life before its port is used, which leaves a
            // port that nobody listens on.
            Listener gone;
            port = gone.port();
        }
        TcpTestChannel ch;
        ASSERT_EQ(chan_open(&ch.c, CHAN_TCP_CLIENT, 3, ("127.0.0.1:" + std::to_string(port)).c_str()), 1);
        // The first write may only report "connecting..."; the refusal shows in a later one. A
        // failed attempt starts afresh on the next call, so the text can appear again.
        EXPECT_TRUE(eventually([&] {
            chan_write(&ch.c, "x", 1);
            return std::string(ch.c.msg) == "connect error (" + std::to_string(ECONNREFUSED) + ")";
        }));
    }
}

// Asks the listening socket for its real port, because the record still holds the 0 that was given
// at opening.
int server_port(chan_t &c)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(static_cast<TcpServer *>(c.record)->listener.sock, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(TcpServerChannel, ServesFiveClientsAndCompactsAfterAFailure)
{
    TcpTestChannel ch;
    ASSERT_EQ(chan_open(&ch.c, CHAN_TCP_SERVER, 3, "127.0.0.1:0"), 1) << ch.c.msg;
    const int port = server_port(ch.c);
    char buf[64];
    EXPECT_EQ(chan_read(&ch.c, buf, sizeof buf), 0);
    EXPECT_STREQ(ch.c.msg, "waiting...");

    // Bound to the host it was given.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(static_cast<TcpServer *>(ch.c.record)->listener.sock, reinterpret_cast<sockaddr *>(&a), &len);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);

    std::vector<int> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(varelto::test::connect_loopback(port));
        ASSERT_GE(clients.back(), 0);
        // The first client is awaited alone, since the message is a host only while there is
        // exactly one client.
        if (i == 0) {
            ASSERT_TRUE(eventually([&] {
                chan_read(&ch.c, buf, sizeof buf);
                return std::string(ch.c.msg) == "127.0.0.1";
            }));
        }
    }
    ASSERT_TRUE(eventually([&] {
        chan_read(&ch.c, buf, sizeof buf);
        return std::string(ch.c.msg) == "5 clients";
    }));
    auto *s = static_cast<TcpServer *>(ch.c.record);
    std::vector<int> ports;
    // The remote port identifies each client, so the order of the slots can be compared after the
    // compaction.
    for (int i = 0; i < 5; ++i) ports.push_back(s->clients[i].port);

    // Writes go to every client.
    EXPECT_EQ(chan_write(&ch.c, "tick", 4), 4);
    for (int fd : clients) EXPECT_EQ(varelto::test::read_until(fd, "tick"), "tick");

    // Client 3 resets its connection: its slot is freed and the rest move up.
    linger hard{1, 0};
    setsockopt(clients[2], SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(clients[2]);
    ASSERT_TRUE(eventually([&] {
        chan_read(&ch.c, buf, sizeof buf);
        return tcp_server_client_count(s) == 4;
    }));
    EXPECT_STREQ(ch.c.msg, "4 clients");
    // Index 2 is gone and the others keep their order, so old slots 3 and 4 are now 2 and 3.
    const int expected[] = {ports[0], ports[1], ports[3], ports[4]};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s->clients[i].port, expected[i]);
    EXPECT_EQ(s->clients[4].state, 0);

    // Data from one client reaches the reader.
    ASSERT_TRUE(varelto::test::send_all(clients[3], "hello"));
    EXPECT_EQ(ch.read_some(), "hello");
    // Index 2 is left out because its descriptor was closed above.
    for (int i : {0, 1, 3, 4}) ::close(clients[i]);
}

TEST(TcpServerChannel, AcceptsNoMoreThanThirtyTwoClients)
{
    TcpTestChannel ch;
    ASSERT_EQ(chan_open(&ch.c, CHAN_TCP_SERVER, 3, "127.0.0.1:0"), 1);
    const int port = server_port(ch.c);
    std::vector<int> clients;
    char buf[8];
    for (int i = 0; i < 33; ++i) {
        clients.push_back(varelto::test::connect_loopback(port));
        // The 33rd connect succeeds too: the system completes it in the listener's queue, without
        // the server accepting it.
        ASSERT_GE(clients.back(), 0);
        eventually([&] {
            chan_read(&ch.c, buf, sizeof buf);
            // The target stops at 32, so the last round does not wait for a client that gets no
            // slot.
            return tcp_server_client_count(static_cast<TcpServer *>(ch.c.record)) >= std::min(i + 1, 32);
        });
    }
    // Extra reads give the server further chances to accept the waiting client before the count is
    // checked.
    for (int i = 0; i < 5; ++i) chan_read(&ch.c, buf, sizeof buf);
    EXPECT_STREQ(ch.c.msg, "32 clients");
    EXPECT_EQ(tcp_server_client_count(static_cast<TcpServer *>(ch.c.record)), 32);
    for (int fd : clients)
        if (fd >= 0) ::close(fd);
}

TEST(UdpChannel, ClientAndServerExchangeDatagrams)
{
    TcpTestChannel server, client;
    ASSERT_EQ(chan_open(&server.c, CHAN_UDP_SERVER, 3, "127.0.0.1:0"), 1) << server.c.msg;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(static_cast<UdpRecord *>(server.c.record)->sock, reinterpret_cast<sockaddr *>(&a), &len);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    EXPECT_EQ(chan_write(&server.c, "x", 1), 0); // no peer known yet
    ASSERT_EQ(chan_open(&client.c, CHAN_UDP_CLIENT, 3, address.c_str()), 1) << client.c.msg;
    EXPECT_EQ(chan_write(&client.c, "ping", 4), 4);
    // Zeroed so that the 4 bytes read are followed by a terminator for the string comparison.
    char buf[16] = {};
    EXPECT_EQ(chan_read(&server.c, buf, sizeof buf), 4); // waits for the datagram
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(chan_write(&server.c, "pong", 4), 4); // back to the last sender
    // The client's read does not wait, so it is repeated until the answer has arrived.
    EXPECT_EQ(client.read_some(), "pong");
}

} // namespace
