// Internal records and helpers of the stream layer (chan_t and its kinds).
// The flat interface is in vexa.h; this header is shared by the kind modules
// and by the tests.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vexa/net.h"

namespace varelto::stream {

// Constants of the layer.
constexpr int kInactivityTimeoutMs = 10000;
constexpr uint32_t kRateIntervalMs = 1000;
constexpr int kSocketBufferSize = 32768;
constexpr int kReconnectIntervalMs = 0;
constexpr int kServerSlots = 32;
constexpr int kSerialRingSize = 32768;
constexpr int kSerialPiece = 128;

enum Kind {
    kNone = 0,
    kSerial = 1,
    kFile = 2,
    kTcpServer = 3,
    kTcpClient = 4,
    kUdpServer = 5,
    kUdpClient = 6,
    kDownload = 7,
    kNtripServer = 8,
    kNtripClient = 9
};

// Sets the channel's status text (printf style, cut to the message buffer).
void set_msg(chan_t *c, const char *format, ...) __attribute__((format(printf, 2, 3)));

// One TCP socket: -1 failed for good, 0 closed, 1 socket ready or listening,
// 2 connected.
struct TcpConn {
    int state = 0;
    char host[256] = {};
    int port = 0;
    sockaddr_in addr{};
    int sock = -1;
    int reconnect_wait = 0; // ms; below 0 never reconnect
    uint32_t last_activity = 0;
    uint32_t disconnect_tick = 0;
    bool peer_closed = false; // the last receive saw the peer's orderly close
};

struct TcpClient {
    TcpConn conn;
    int inactivity_timeout = kInactivityTimeoutMs;
    int reconnect_interval = kReconnectIntervalMs;
};

struct TcpServer {
    TcpConn listener;
    TcpConn clients[kServerSlots];
};

// Splits "host:port" (host may be empty); false with "port error: %s" in the
// channel's message when the port does not read as a number.
bool parse_host_port(chan_t *c, const char *path, std::string &host, int &port);

// IPv4 address and port of a host name (or dotted text) for sockets of
// `socktype` (SOCK_STREAM, SOCK_DGRAM); false when it does not resolve. An
// empty host gives the any-address when allow_any is set.
bool resolve_ipv4(const char *host, int port, bool allow_any, int socktype, sockaddr_in &out);

TcpClient *tcp_client_open(chan_t *c, const char *path);
int tcp_client_read(chan_t *c, TcpClient *t, void *buf, int size);
int tcp_client_write(chan_t *c, TcpClient *t, const void *data, int length);
void tcp_client_close(TcpClient *t);
// Waits up to `ms` for the client's socket to become readable (or writable
// while a connect is in progress); sleeps when there is no socket.
void tcp_client_wait(TcpClient *t, bool for_write, int ms);
void tcp_disconnect(TcpConn &conn, int reconnect_wait);

TcpServer *tcp_server_open(chan_t *c, const char *path);
int tcp_server_read(chan_t *c, TcpServer *s, void *buf, int size);
int tcp_server_write(chan_t *c, TcpServer *s, const void *data, int length);
void tcp_server_close(TcpServer *s);
int tcp_server_client_count(const TcpServer *s);

struct UdpRecord {
    int state = 0;
    char host[256] = {};
    int port = 0;
    sockaddr_in addr{};
    int sock = -1;
    uint32_t last_activity = 0;
    bool server = false;
    bool peer_known = false;
    sockaddr_in peer{};
    uint32_t peer_tick = 0;
};

UdpRecord *udp_open(chan_t *c, const char *path, bool server);
int udp_read(chan_t *c, UdpRecord *u, void *buf, int size);
int udp_write(chan_t *c, UdpRecord *u, const void *data, int length);
void udp_close(UdpRecord *u);

struct SerialRecord {
    int fd = -1;
    std::atomic<int> overflow{0};
    std::atomic<int> running{0};
    int write_index = 0;
    int read_index = 0;
    int ring_size = kSerialRingSize;
    thread_t *writer = nullptr;
    mutex_t ring_lock;
    uint8_t *ring = nullptr;
};

SerialRecord *serial_open(chan_t *c, const char *path);
int serial_read(chan_t *c, SerialRecord *s, void *buf, int size);
int serial_write(chan_t *c, SerialRecord *s, const void *data, int length);
void serial_close(SerialRecord *s);

struct FileRecord {
    FILE *fp = nullptr;
    char name[1024] = {};
    int mode = 0;
    int64_t count = 0;
};

FileRecord *file_open(chan_t *c, const char *path);
int file_read(chan_t *c, FileRecord *f, void *buf, int size);
int file_write(chan_t *c, FileRecord *f, const void *data, int length);
void file_close(FileRecord *f);

struct NtripRecord;
NtripRecord *ntrip_open(chan_t *c, const char *path, bool client);
int ntrip_read(chan_t *c, NtripRecord *n, void *buf, int size);
int ntrip_write(chan_t *c, NtripRecord *n, const void *data, int length);
void ntrip_close(NtripRecord *n);

struct DownloadRecord;
DownloadRecord *download_open(chan_t *c, const char *path);
int download_read(chan_t *c, DownloadRecord *d, void *buf, int size);
void download_close(DownloadRecord *d);

// Rate bookkeeping after a read (is_read) or write that moved `count` bytes,
// at tick `now`.
void account(chan_t *c, bool is_read, int count, uint32_t now);

// Process-wide settings (download folder, proxy host:port); copies.
std::string download_dir();
std::string proxy_address();

} // namespace varelto::stream
