/*
 * Checks the common channel layer without a network peer: address splitting, refused opens, rate
 * sampling and a file round trip. Rates are tested by calling account with chosen ticks, which
 * avoids waiting and reaches the tick wrap. The other channel cases go through the flat calls on a
 * bare chan_t, so they run chan_init first and destroy the lock themselves, because chan_close
 * leaves it alive.
 */
#include "stream_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"
#include "vexa/net.h"

using namespace varelto::stream;

namespace {

// One input and the parts expected from it, with "" for a missing part. The table fills it by
// position, so the member order matters.
struct Split {
    const char *path, *host, *port, *user, *password, *mount, *extra;
};

TEST(SplitAddressPath, Table)
{
    const Split cases[] = {
        {"user@host:2101/MOUNT", "host", "2101", "user", "", "MOUNT", ""},
        {"u:p:q@caster.example:80/M1:STR;x", "caster.example", "80", "u", "p:q", "M1", "STR;x"},
        {"host:9000", "host", "9000", "", "", "", ""},
        {":7000", "", "7000", "", "", "", ""},
        {"host", "host", "", "", "", "", ""},
        {"h/", "h", "", "", "", "", ""},
        {"", "", "", "", "", "", ""},
    };
    for (const auto &c : cases) {
        // Each buffer has the 256 bytes that splitting may fill: 255 characters and a terminator.
        char host[256], port[256], user[256], pw[256], mount[256], extra[256];
        split_address_path(c.path, host, port, user, pw, mount, extra);
        EXPECT_STREQ(host, c.host) << c.path;
        EXPECT_STREQ(port, c.port) << c.path;
        EXPECT_STREQ(user, c.user) << c.path;
        EXPECT_STREQ(pw, c.password) << c.path;
        EXPECT_STREQ(mount, c.mount) << c.path;
        EXPECT_STREQ(extra, c.extra) << c.path;
    }
    // Outputs are optional, and long parts are cut to their buffers.
    char host[256];
    std::string long_host(600, 'h');
    split_address_path((long_host + ":1").c_str(), host, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(std::strlen(host), 255u);
}

TEST(StreamChannel, OpenRefusesBadKindsAndPorts)
{
    chan_t c;
    chan_init(&c);
    // 0 and 10 lie just outside the accepted kinds 1 to 9. State 0 tells them apart from a failed
    // open, which leaves -1.
    EXPECT_EQ(chan_open(&c, 0, 3, "x"), 0);
    EXPECT_EQ(c.state, 0);
    EXPECT_EQ(chan_open(&c, 10, 3, "x"), 0);
    EXPECT_EQ(c.state, 0);

    EXPECT_EQ(chan_open(&c, CHAN_TCP_CLIENT, 3, "localhost"), 0);
    EXPECT_EQ(c.state, -1);
    // "localhost" has no port part, so the message ends after the colon.
    EXPECT_STREQ(c.msg, "port error: ");
    EXPECT_EQ(c.record, nullptr);
    EXPECT_EQ(chan_open(&c, CHAN_TCP_SERVER, 3, "127.0.0.1:abc"), 0);
    EXPECT_STREQ(c.msg, "port error: abc");
    EXPECT_EQ(chan_open(&c, CHAN_UDP_CLIENT, 3, "127.0.0.1:70000"), 0);
    EXPECT_STREQ(c.msg, "port error: 70000");
    // The message buffer merely serves as a valid destination; nothing is written to it.
    EXPECT_EQ(chan_read(&c, c.msg, 10), 0); // a failed channel gives nothing

    // 1,024 characters leave no room for the terminator in the channel's path.
    EXPECT_EQ(chan_open(&c, CHAN_FILE, 3, std::string(1024, 'a').c_str()), 0);
    EXPECT_EQ(c.state, -1);
    chan_close(&c);
    EXPECT_EQ(c.kind, 0);
    EXPECT_EQ(c.state, 0);
    mutex_destroy(&c.lock);
}

TEST(StreamChannel, RatesSampleOncePerSecondAcrossTheWrap)
{
    chan_t c;
    chan_init(&c);
    c.sample_tick = 0xFFFFFF00u; // 256 ms before the 32-bit wrap
    // This tick wraps round to 244, yet the unsigned difference from the sample is still 500 ms.
    account(&c, true, 1000, 0xFFFFFF00u + 500);
    EXPECT_EQ(c.rate_in, 0); // not yet a second
    account(&c, true, 1000, 0xFFFFFF00u + 1000);
    EXPECT_EQ(c.rate_in, 16000); // 2,000 bytes over 1,000 ms
    EXPECT_EQ(c.bytes_in_at_sample, 2000);
    EXPECT_EQ(c.sample_tick, 0xFFFFFF00u + 1000);
    EXPECT_EQ(c.last_activity, 0xFFFFFF00u + 1000);

    // Writes sample only after more than the interval; the sample restarts
    // the interval for both directions.
    const uint32_t t0 = c.sample_tick;
    // Exactly 1,000 ms is enough for a read to sample, but not for a write.
    account(&c, false, 500, t0 + 1000);
    EXPECT_EQ(c.rate_out, 0);
    account(&c, false, 500, t0 + 2000);
    // Both writes count: 1,000 bytes over 2,000 ms make 4,000 bit/s.
    EXPECT_EQ(c.rate_out, 4000);
    account(&c, true, 0, t0 + 2500);
    EXPECT_EQ(c.rate_in, 16000); // only 500 ms since the write's sample
    // The empty read at t0 + 2500 does not count as activity, so the last write's tick stays.
    EXPECT_EQ(c.last_activity, t0 + 2000);
    mutex_destroy(&c.lock);
}

TEST(FileChannel, WritesIntoANewFolderAndReadsBackToTheEnd)
{
    varelto::test::ScratchDir dir;
    const std::string name = dir.file("new/log.bin");
    chan_t c;
    chan_init(&c);
    ASSERT_EQ(chan_open(&c, CHAN_FILE, CHAN_WRITE, (name + "::T").c_str()), 1) << c.msg;
    EXPECT_EQ(chan_write(&c, "abcdef", 6), 6);
    EXPECT_EQ(static_cast<FileRecord *>(c.record)->count, 6);
    // The size is checked under the plain name, so the "::T" suffix is not part of the file name.
    // The channel is still open here, so the bytes cannot be waiting in a buffer.
    EXPECT_EQ(std::filesystem::file_size(name), 6u); // flushed at once
    EXPECT_EQ(chan_read(&c, c.msg, 4), 0);           // not open for reading
    chan_close(&c);

    ASSERT_EQ(chan_open(&c, CHAN_FILE, CHAN_READ, name.c_str()), 1);
    char buf[16] = {};
    EXPECT_EQ(chan_read(&c, buf, 4), 4);
    // Two of the six bytes are left, so a larger request gives a short count, not an error.
    EXPECT_EQ(chan_read(&c, buf + 4, 16), 2);
    EXPECT_STREQ(buf, "abcdef");
    // The end of the file shows as 0 bytes plus a message, and leaves the total at 6.
    EXPECT_EQ(chan_read(&c, buf, 4), 0);
    EXPECT_STREQ(c.msg, "end");
    EXPECT_EQ(c.bytes_in, 6);
    chan_close(&c);

    EXPECT_EQ(chan_open(&c, CHAN_FILE, 0, name.c_str()), 0); // no mode: no message
    EXPECT_STREQ(c.msg, "");
    EXPECT_EQ(chan_open(&c, CHAN_FILE, CHAN_READ, dir.file("missing").c_str()), 0);
    EXPECT_EQ(std::string(c.msg), "file open error: " + dir.file("missing"));
    chan_close(&c);
    mutex_destroy(&c.lock);
}

} // namespace
