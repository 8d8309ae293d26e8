/*
 * Runs serial channels through the flat chan_* calls against a pseudo-terminal, so no hardware is
 * needed. The channel opens the slave by name while the test reads and writes the master, and
 * since bytes cross asynchronously, arrivals are polled for with a time limit. The cases cover
 * line settings and transfer both ways, a write larger than the ring, and refused settings and
 * devices with their messages.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/testing/loopback_peer.h"
#include "stream_channel.h"
#include "vexa/net.h"

using namespace varelto::stream;
using varelto::test::eventually;

namespace {

// A pseudo-terminal pair stands in for a serial line: the channel opens the
// slave device, the test talks through the master.
struct PtyPair {
    int master = -1, slave = -1;
    std::string name;
    PtyPair()
    {
        char buf[256];
        if (openpty(&master, &slave, buf, nullptr, nullptr) == 0) name = buf;
        // With O_NONBLOCK a read on a silent line returns -1 at once, which ends the inner loop of
        // drain instead of hanging the test.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair()
    {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    // Gathers output until `want` bytes are in or the wait runs out, so the result may be longer
    // or shorter and callers check it.
    std::string drain(size_t want, int timeout_ms = 3000)
    {
        std::string got;
        eventually([&] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(master, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
            return got.size() >= want;
        }, timeout_ms);
        return got;
    }
};

using Channel = varelto::test::ScopedChannel;

TEST(SerialChannel, OpensAtTheGivenSettingsAndMovesBytes)
{
    PtyPair pty;
    ASSERT_FALSE(pty.name.empty());
    Channel ch;
    ASSERT_EQ(chan_open(&ch.c, CHAN_SERIAL, 3, (pty.name + ":115200:8:n:1").c_str()), 1) << ch.c.msg;
    termios tio{};
    // The settings belong to the terminal device, so the test's own slave descriptor shows what
    // the channel set through its descriptor.
    ASSERT_EQ(tcgetattr(pty.slave, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & PARENB, 0u); // 'n' reads as 'N'
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_lflag & ICANON, 0u);

    EXPECT_EQ(chan_write(&ch.c, "$GPGGA,1\r\n", 10), 10); // only copied into the ring
    EXPECT_EQ(pty.drain(10), "$GPGGA,1\r\n");

    ASSERT_EQ(::write(pty.master, "RTCM", 4), 4);
    char buf[16] = {};
    int got = 0;
    EXPECT_TRUE(eventually([&] {
        // Bytes may arrive in several pieces, so each read appends after the last. One byte of buf
        // is held back as the terminator for the string comparison.
        got += chan_read(&ch.c, buf + got, static_cast<int>(sizeof buf) - 1 - got);
        return got >= 4;
    }));
    EXPECT_STREQ(buf, "RTCM");
}

TEST(SerialChannel, ARingOverflowKeepsWhatFitsAndRaisesTheFlag)
{
    PtyPair pty;
    Channel ch;
    ASSERT_EQ(chan_open(&ch.c, CHAN_SERIAL, 3, (pty.name + ":115200").c_str()), 1) << ch.c.msg;
    auto *s = static_cast<SerialRecord *>(ch.c.record);
    std::vector<char> data(40000);
    // The 26-letter period does not divide the 128-byte kSerialPiece, so a lost or repeated piece
    // shifts the letters and shows up below.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    // The 32,768-byte ring takes 32,767 bytes in one call; the other 7,233 are not accepted.
    EXPECT_EQ(chan_write(&ch.c, data.data(), 40000), 32767);
    EXPECT_EQ(s->overflow.load(), 1);
    // The writer feeds the device in order, in small pieces.
    std::string head = pty.drain(1000);
    ASSERT_GE(head.size(), 1000u);
    EXPECT_EQ(head.substr(0, 1000), std::string(data.data(), 1000));
    // Closing with bytes still in the ring returns promptly.
    const uint32_t t0 = varelto::tick_ms();
    chan_close(&ch.c);
    EXPECT_LT(varelto::tick_ms() - t0, 2000u);
}

TEST(SerialChannel, RefusesBadSettingsAndDevices)
{
    Channel ch;
    EXPECT_EQ(chan_open(&ch.c, CHAN_SERIAL, 3, "ttyS0:12345"), 0);
    EXPECT_STREQ(ch.c.msg, "bitrate error (12345)");
    EXPECT_EQ(ch.c.state, -1);
    EXPECT_EQ(chan_open(&ch.c, CHAN_SERIAL, 3, "/nonexistent/ttyX:9600"), 0);
    EXPECT_EQ(std::string(ch.c.msg), "device open error (" + std::to_string(ENOENT) + ")");
    // 205 characters pass the length check in chan_open, so this error comes from opening the
    // device.
    EXPECT_EQ(chan_open(&ch.c, CHAN_SERIAL, 3, (std::string(200, 'p') + ":9600").c_str()), 0);
    EXPECT_EQ(std::string(ch.c.msg), "device open error (" + std::to_string(ENAMETOOLONG) + ")");

    PtyPair pty;
    EXPECT_EQ(chan_open(&ch.c, CHAN_SERIAL, 3, (pty.name + ":9600:9").c_str()), 0);
    EXPECT_STREQ(ch.c.msg, "buiddcb error (22)");
}

} // namespace
