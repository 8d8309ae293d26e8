// Serial channels on termios. Reads return at once with what has arrived;
// writes only copy into a ring that a writer thread feeds to the device in
// small pieces, so that a slow line never holds up the caller.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/util/clock.h"
#include "stream_channel.h"
#include "core/util/mutex_lock.h"
#include "vexa/net.h"

namespace varelto::stream {

namespace {

constexpr size_t kMaxPortName = 128;

speed_t speed_of(int bitrate)
{
    switch (bitrate) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
    }
}

// Takes up to one piece from the ring and writes it; returns true when the
// ring made progress (or was emptied).
bool feed_device(SerialRecord *s)
{
    uint8_t piece[kSerialPiece];
    int n = 0;
    {
        MutexLock lock(s->ring_lock);
        int r = s->read_index;
        while (n < kSerialPiece && r != s->write_index) {
            piece[n++] = s->ring[r];
            r = (r + 1) % s->ring_size;
        }
    }
    if (n == 0) return false;

    ssize_t w = ::write(s->fd, piece, static_cast<size_t>(n));
    int taken;
    if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) return false; // the device is full: try again later
        s->overflow = 1;
        taken = n; // the piece is lost
    } else {
        taken = static_cast<int>(w);
    }
    {
        MutexLock lock(s->ring_lock);
        s->read_index = (s->read_index + taken) % s->ring_size;
    }
    return taken > 0;
}

void *writer_thread(void *arg)
{
    auto *s = static_cast<SerialRecord *>(arg);
    for (;;) {
        uint32_t start = tick_ms();
        while (feed_device(s)) {
        }
        if (!s->running) break;
        int left = 10 - static_cast<int>(tick_ms() - start);
        sleepms(left < 5 ? 1 : left);
    }
    return nullptr;
}

bool configure(chan_t *c, int fd, int bitrate, int databits, char parity, int stopbits, const char *flow)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        set_msg(c, "getconfig error (%d)", errno);
        return false;
    }
    cfmakeraw(&tio);
    tcflag_t size;
    switch (databits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: size = 0; break;
    }
    bool ok = size != 0 && (stopbits == 1 || stopbits == 2) && std::strchr("NEOMS", parity) && parity;
    if (!ok || cfsetspeed(&tio, speed_of(bitrate)) != 0) {
        set_msg(c, "buiddcb error (%d)", EINVAL);
        return false;
    }
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CMSPAR | CRTSCTS);
    tio.c_cflag |= size | CLOCAL | CREAD;
    if (parity != 'N') tio.c_cflag |= PARENB;
    if (parity == 'O' || parity == 'M') tio.c_cflag |= PARODD;
    if (parity == 'M' || parity == 'S') tio.c_cflag |= CMSPAR;
    if (stopbits == 2) tio.c_cflag |= CSTOPB;
    if (std::strcmp(flow, "rts") == 0) tio.c_cflag |= CRTSCTS;
    // Reads return at once with whatever has arrived.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        set_msg(c, "buiddcb error (%d)", errno);
        return false;
    }
    tcflush(fd, TCIOFLUSH);
    return true;
}

} // namespace

SerialRecord *serial_open(chan_t *c, const char *path)
{
    int bitrate = 9600, databits = 8, stopbits = 1;
    char parity = 'N';
    char flow[64] = "";
    const char *colon = std::strchr(path, ':');
    size_t name_len = colon ? static_cast<size_t>(colon - path) : std::strlen(path);
    if (name_len == 0 || name_len >= kMaxPortName) {
        set_msg(c, "device open error (%d)", name_len ? ENAMETOOLONG : ENOENT);
        return nullptr;
    }
    std::string port(path, name_len);
    if (colon) std::sscanf(colon, ":%d:%d:%c:%d:%63s", &bitrate, &databits, &parity, &stopbits, flow);
    if (speed_of(bitrate) == 0) {
        set_msg(c, "bitrate error (%d)", bitrate);
        return nullptr;
    }
    parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parity)));

    // "ttyUSB0" names /dev/ttyUSB0; a full path is taken as it is.
    std::string device = port[0] == '/' ? port : "/dev/" + port;
    int flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    if ((c->mode & CHAN_READ) && (c->mode & CHAN_WRITE)) flags |= O_RDWR;
    else if (c->mode & CHAN_WRITE) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    int fd = ::open(device.c_str(), flags);
    if (fd < 0) {
        set_msg(c, "device open error (%d)", errno);
        return nullptr;
    }
    ioctl(fd, TIOCEXCL); // no sharing with other openers
    if (!configure(c, fd, bitrate, databits, parity, stopbits, flow)) {
        ::close(fd);
        return nullptr;
    }

    auto *s = new SerialRecord;
    s->fd = fd;
    mutex_init(&s->ring_lock, nullptr);
    s->ring = static_cast<uint8_t *>(std::calloc(kSerialRingSize, 1));
    s->running = 1;
    int rc = s->ring ? thread_create(&s->writer, nullptr, writer_thread, s) : VEXA_THREAD_ENOMEM;
    if (rc != 0) {
        set_msg(c, "serial thread error (%d)", rc);
        std::free(s->ring);
        mutex_destroy(&s->ring_lock);
        ::close(fd);
        delete s;
        return nullptr;
    }
    return s;
}

int serial_read(chan_t *c, SerialRecord *s, void *buf, int size)
{
    ssize_t n = ::read(s->fd, buf, static_cast<size_t>(size));
    return n > 0 ? static_cast<int>(n) : 0;
}

int serial_write(chan_t *c, SerialRecord *s, const void *data, int length)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    int n = 0;
    {
        MutexLock lock(s->ring_lock);
        while (n < length) {
            int next = (s->write_index + 1) % s->ring_size;
            if (next == s->read_index) break;
            s->ring[s->write_index] = bytes[n++];
            s->write_index = next;
        }
    }
    if (n < length) s->overflow = 1;
    return n;
}

void serial_close(SerialRecord *s)
{
    // The writer flushes what it can, sees the cleared flag and ends; it never
    // blocks on the device, so the join is short.
    s->running = 0;
    if (s->writer) thread_join(s->writer, nullptr);
    ::close(s->fd);
    std::free(s->ring);
    mutex_destroy(&s->ring_lock);
    delete s;
}

} // namespace varelto::stream
