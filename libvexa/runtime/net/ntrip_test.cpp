/*
 * Drives NTRIP client and server channels through the public channel calls against a scripted
 * caster on loopback. The handshake only advances inside chan_read and chan_write, so the tests
 * repeat those calls until data or a status text appears. They compare the exact request the
 * caster received, the bytes that came through and the channel's message. The credential encoding
 * is tested on its own with known vectors.
 */
#include "ntrip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "runtime/testing/loopback_peer.h"
#include "stream_channel.h"
#include "vexa/net.h"

using namespace varelto::test;

namespace {

struct NtripChannel : ScopedChannel {
    // Reads until `want` bytes arrived or time runs out, `size` at a time.
    std::string read(size_t want, int size = 4096, int timeout_ms = 3000)
    {
        // Reads that return 0 while the handshake is under way add nothing. The size must not
        // exceed the 4096 bytes of buf, and the result can be longer than want.
        std::string got;
        eventually([&] {
            char buf[4096];
            int n = chan_read(&c, buf, size);
            got.append(buf, static_cast<size_t>(n));
            return got.size() >= want;
        }, timeout_ms);
        return got;
    }
};

TEST(NtripCredentials, Base64OfRfc4648)
{
    // Lengths 0 to 6 cover both kinds of padding and none; the last pair is the one the client
    // test expects in its request.
    const char *vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}, {"user:pw", "dXNlcjpwdw=="}};
    for (const auto &v : vectors) {
        char out[64];
        int n = varelto::base64_encode_credentials(out, reinterpret_cast<const unsigned char *>(v[0]),
                                                   static_cast<int>(std::strlen(v[0])));
        EXPECT_STREQ(out, v[1]);
        EXPECT_EQ(n, static_cast<int>(std::strlen(v[1])));
    }
}

TEST(NtripClient, SendsBasicAuthAndPassesEveryByteAfterTheHandshake)
{
    std::string data;
    // The values 0 to 99 include NUL, CR and LF, which a channel that handled the data as text
    // would lose.
    for (int i = 0; i < 100; ++i) data += static_cast<char>(i);
    std::string request;
    ScriptedServer caster([&](int fd, int) {
        request = read_until(fd, "\r\n\r\n");
        send_all(fd, "ICY 200 OK\r\n" + data); // reply and data in one packet
        send_all(fd, "more");
        // Keeps the connection open for a while so that the close does not come before the client
        // has read everything.
        read_available(fd, 500);
    });
    NtripChannel ch;
    ASSERT_EQ(chan_open(&ch.c, CHAN_NTRIP_CLIENT, 3, ("user:pw@" + caster.address() + "/MOUNT").c_str()), 1);
    // A small reader buffer takes the held bytes in order, none dropped.
    std::string got = ch.read(104, 30);
    EXPECT_EQ(got, data + "more");
    EXPECT_EQ(request, "GET /MOUNT HTTP/1.0\r\nUser-Agent: NTRIP Brelvanto/\r\n"
                       "Authorization: Basic dXNlcjpwdw==\r\n\r\n");
    EXPECT_STREQ(ch.c.msg, "127.0.0.1/MOUNT");
    EXPECT_EQ(std::string(ch.c.msg).find("pw"), std::string::npos);
}

TEST(NtripClient, WithoutUserAsksPlainlyAndGetsTheSourceTable)
{
    const std::string table = "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\nSTR;M1;x\r\nENDSOURCETABLE\r\n";
    std::string request;
    ScriptedServer caster([&](int fd, int) {
        request = read_until(fd, "\r\n\r\n");
        send_all(fd, table);
        read_available(fd, 300);
    });
    NtripChannel ch;
    // Nothing follows the slash, so the mount point is empty and the source table counts as the
    // answer.
    ASSERT_EQ(chan_open(&ch.c, CHAN_NTRIP_CLIENT, 1, (caster.address() + "/").c_str()), 1);
    EXPECT_EQ(ch.read(table.size()), table); // the first line included
    EXPECT_STREQ(ch.c.msg, "source table received");
    EXPECT_EQ(request, "GET / HTTP/1.0\r\nUser-Agent: NTRIP Brelvanto/\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST(NtripClient, GoesThroughTheProxyWithTheCastersAddressInTheRequest)
{
    std::string request;
    {
        ScriptedServer proxy([&](int fd, int) {
            request = read_until(fd, "\r\n\r\n");
            send_all(fd, "ICY 200 OK\r\nabc");
            read_available(fd, 300);
        });
        // Must be set before the channel is opened, because the proxy address is looked up at that
        // point.
        chan_set_proxy(proxy.address().c_str());
        NtripChannel ch;
        // Names under .invalid are reserved and do not resolve, so the channel can only work by
        // connecting to the proxy.
        ASSERT_EQ(chan_open(&ch.c, CHAN_NTRIP_CLIENT, 1, "caster.invalid/RTCM3"), 1);
        EXPECT_EQ(ch.read(3), "abc");
        EXPECT_STREQ(ch.c.msg, "caster.invalid/RTCM3");
        // Cleared again so that channels opened by later tests connect directly.
        chan_set_proxy("");
    }
    // Without a port the caster's default 2101 is named.
    EXPECT_EQ(request, "GET http://caster.invalid:2101/RTCM3 HTTP/1.0\r\nUser-Agent: NTRIP Brelvanto/\r\n"
                       "Accept: */*\r\nConnection: close\r\n\r\n");
}

TEST(NtripClient, ARefusalShowsTheStatusLineAndTheNextReadAsksAgain)
{
    // Atomic because the script counts while the test is running its own loop.
    std::atomic<int> requests{0};
    // The index tells the connections apart: the first is refused with a status line, the second
    // gets a table although a mount point was asked for.
    ScriptedServer caster([&](int fd, int index) {
        if (!read_until(fd, "\r\n\r\n").empty()) ++requests;
        if (index == 0) send_all(fd, "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n");
        else send_all(fd, "SOURCETABLE 200 OK\r\n\r\n");
        read_available(fd, 300);
    }, 2);
    NtripChannel ch;
    ASSERT_EQ(chan_open(&ch.c, CHAN_NTRIP_CLIENT, 3, ("a:b@" + caster.address() + "/M").c_str()), 1);
    char buf[64];
    ASSERT_TRUE(eventually([&] {
        chan_read(&ch.c, buf, sizeof buf);
        return std::string(ch.c.msg) == "HTTP/1.0 401 Unauthorized";
    }));
    // A fresh connection sends the request again; a source table for a mount
    // point request is refused as well.
    ASSERT_TRUE(eventually([&] {
        chan_read(&ch.c, buf, sizeof buf);
        return std::string(ch.c.msg) == "no mountp. reconnect...";
    }));
    EXPECT_EQ(requests.load(), 2);
}

TEST(NtripServer, AnnouncesItselfAndSendsData)
{
    std::string request, data;
    // Declared outside the block so that the channel stays open until the caster's script has
    // ended.
    NtripChannel ch;
    {
        ScriptedServer caster([&](int fd, int) {
            request = read_until(fd, "\r\n\r\n");
            send_all(fd, "ICY 200 OK\r\n");
            data = read_until(fd, "RTCM3");
        });
        ASSERT_EQ(chan_open(&ch.c, CHAN_NTRIP_SERVER, 2, ("x:secret@" + caster.address() + "/BASE:STR;BASE").c_str()),
                  1);
        // Writes return 0 until the caster has accepted, so the same 5 bytes are offered again
        // until they are taken once.
        ASSERT_TRUE(eventually([&] { return chan_write(&ch.c, "RTCM3", 5) == 5; }));
        EXPECT_STREQ(ch.c.msg, "127.0.0.1/BASE");
    } // the caster has finished
    EXPECT_EQ(request, "SOURCE secret BASE\r\nSource-Agent: NTRIP Brelvanto/\r\nSTR: STR;BASE\r\n\r\n");
    EXPECT_EQ(data, "RTCM3");
}

TEST(NtripServer, ACasterErrorShowsItsFirst32Bytes)
{
    ScriptedServer caster([&](int fd, int) {
        read_until(fd, "\r\n\r\n");
        send_all(fd, "ERROR - Bad Password for this mountpoint\r\n");
        read_available(fd, 300);
    });
    NtripChannel ch;
    ASSERT_EQ(chan_open(&ch.c, CHAN_NTRIP_SERVER, 2, ("x:bad@" + caster.address() + "/BASE").c_str()), 1);
    ASSERT_TRUE(eventually([&] {
        // A server channel makes no progress by reading, so it is the repeated write that sends
        // the request and fetches the refusal.
        chan_write(&ch.c, "x", 1);
        return std::string(ch.c.msg).rfind("ERROR", 0) == 0;
    }));
    // The text breaks off inside "mountpoint" because 32 bytes end after its first two letters.
    EXPECT_STREQ(ch.c.msg, "ERROR - Bad Password for this mo");
}

} // namespace
