/*
 * vexa/net.h: the stream layer (serial, file, TCP, UDP, NTRIP and scheduled
 * downloads), the HTTP client, the update check and file downloads.
 */
#pragma once

#include "vexa/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Stream layer, HTTP client, update check, NTRIP and scheduled downloads */
/* ------------------------------------------------------------------------ */

/* Channel kinds and modes of the stream layer. */
enum {
    CHAN_NONE = 0,
    CHAN_SERIAL = 1,       /* port[:bitrate[:databits[:parity[:stopbits[:flow]]]]] */
    CHAN_FILE = 2,         /* file name[::options] */
    CHAN_TCP_SERVER = 3,   /* [host]:port; an empty host listens on every address */
    CHAN_TCP_CLIENT = 4,   /* host:port */
    CHAN_UDP_SERVER = 5,   /* [host]:port */
    CHAN_UDP_CLIENT = 6,   /* host:port */
    CHAN_DOWNLOAD = 7,     /* [user[:password]@]address/file pattern[::T=start,interval,offset,retry] */
    CHAN_NTRIP_SERVER = 8, /* [user[:password]@]host[:port]/mountpoint[:extra] */
    CHAN_NTRIP_CLIENT = 9  /* as the server */
};
enum { CHAN_READ = 1, CHAN_WRITE = 2 };

/* A byte-stream channel, owned by the caller. Reads and writes never wait
 * for the network (the UDP server's read waits for one datagram); status and
 * error texts are left in msg. Counters wrap around; rates are bit/s. */
typedef struct chan_t {
    int kind;
    int mode;  /* bit 0 read, bit 1 write */
    int state; /* -1 open failed, 0 closed, 1 open */
    int bytes_in;
    int rate_in;
    int bytes_out;
    int rate_out;
    uint32_t sample_tick;   /* tick of the last rate sample (both directions) */
    uint32_t last_activity; /* tick of the last read or write that moved bytes */
    int bytes_in_at_sample;
    int bytes_out_at_sample;
    mutex_t lock; /* held by every read and write */
    void *record; /* the kind's own record; NULL when closed */
    char path[1024];
    char msg[1024];
} chan_t;

VEXA_API void chan_init(chan_t *chan);
/* 1 and state 1 on success; 0 and state -1 on failure (reason in msg); a kind
 * outside 1..9 gives 0 and leaves state 0. Paths hold at most 1,023 characters. */
VEXA_API int chan_open(chan_t *chan, int kind, int mode, const char *path);
VEXA_API int chan_read(chan_t *chan, void *buffer, int size);
VEXA_API int chan_write(chan_t *chan, const void *data, int length);
VEXA_API void chan_close(chan_t *chan);
/* Only for an open TCP client channel. */
VEXA_API void chan_set_tcp_timeouts(chan_t *chan, int inactivity_ms, int reconnect_ms);
/* Splits [user[:password]@]host[:port][/mount[:extra]]; every output is
 * optional (NULL), must hold 256 bytes and is cut to 255 characters. */
VEXA_API void split_address_path(const char *path, char *host, char *port, char *user, char *password,
                                 char *mount, char *extra);
/* Process-wide settings (empty by default): the folder that scheduled
 * downloads write to, and the HTTP proxy (host:port) for downloads and NTRIP. */
VEXA_API void chan_set_download_dir(const char *dir);
VEXA_API void chan_set_proxy(const char *address);

/* HTTP/1.1 over plain TCP; host is "name" (port 80) or "name:port". Every
 * call is bounded in time; only status 200 succeeds. Bodies handed out come
 * from malloc and are released with free. */
VEXA_API int http_get_to_memory(const char *host, const char *path, char **body);
VEXA_API int http_get_to_file(const char *host, const char *path, const char *local_file, int *total,
                              int *received);
VEXA_API int http_post_form(const char *host, const char *path, int content_length, const char *body,
                            char **reply);

/* The engine's version text, "major.minor.patch". */
VEXA_API extern const char *VEXA_VERSION_STRING;
/* 1 when text names a version newer than VEXA_VERSION_STRING. */
VEXA_API int version_late(const char *text);
/* Hosts of the update service and the download server ("name" or
 * "name:port"); none is built in. An empty download host means the update
 * host. Without an update host the check and the download do nothing. */
VEXA_API void vexa_set_update_hosts(const char *update_host, const char *download_host);
/* Asks the update service for its newest version. Each text is copied into
 * its buffer with the given size (the description is cut to fit; a version,
 * address or checksum that does not fit is not stored); a member missing from
 * the reply leaves its buffer as it was. sha256 may be NULL. 1 when the
 * service's version is newer than the engine's. */
VEXA_API int vexa_version_check(char *version, int version_size, char *url, int url_size, char *description,
                                int description_size, char *sha256, int sha256_size);

/* Outcome of vexa_download_file, valid once the context's thread is NULL. */
enum {
    VEXA_DOWNLOAD_RUNNING = 0,
    VEXA_DOWNLOAD_VERIFIED = 1,   /* complete, and its SHA-256 equals the expected one */
    VEXA_DOWNLOAD_UNVERIFIED = 2, /* complete, but no or a different checksum: never run it */
    VEXA_DOWNLOAD_FAILED = -1
};
/* Fetches the path of url (scheme://anyhost/path) from the download server
 * into local_file on a thread of its own, which holds the context's thread
 * marker while it runs. Refused (0) while another job holds the context.
 * total gets the Content-Length, received grows; sha256 (64 hex digits, may
 * be NULL) is the expected checksum; status (may be NULL) gets the outcome.
 * The four pointers must stay valid until thread is NULL again. */
VEXA_API int vexa_download_file(vexa_t *ctx, const char *url, const char *local_file, int *total, int *received,
                                const char *sha256, int *status);

/* (end of section) */

#ifdef __cplusplus
}
#endif
