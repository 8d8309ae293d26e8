/*
 * vexa/runtime.h: processing jobs and the batch driver, background
 * prefetch and write-behind (fast_io), and the cluster master with its task
 * queue.
 */
#pragma once

#include "vexa/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Processing jobs, batch driver and fast_io                                 */
/* ------------------------------------------------------------------------ */

/* Job codes of vexa_start_thread. During a batch the progress record's type
 * holds the stage that ended last: features 2, matching 3, orientation 4,
 * dense 6, TIN 7, texture 8, and 9 at the end. */
enum {
    VEXA_JOB_NONE = 0,
    VEXA_JOB_CALIBRATION = 1,
    VEXA_JOB_ORIENTATION = 2,
    VEXA_JOB_FEATURES = 3,
    VEXA_JOB_MATCHING = 4,
    VEXA_JOB_ADJUSTMENT = 5,
    VEXA_JOB_DENSE = 6,
    VEXA_JOB_TIN = 7,
    VEXA_JOB_TEXTURE = 8,
    VEXA_JOB_BATCH = 9,
    VEXA_JOB_RELOAD = 10
};

/* The stages a batch runs (non-zero: run). */
typedef struct vexa_batch_param_t {
    int32_t features;
    int32_t matching;
    int32_t orientation;
    int32_t dense;
    int32_t tin;
    int32_t tex;
} vexa_batch_param_t;

/* Starts job `code` (1..10) on a detached engine thread: 1 started, 0 refused
 * (a job already runs on the context, code 0 or above 10, code 9 without
 * params) or not started. params is read for code 9 only; host ("host:port"
 * of the cluster master) only in folder-layout projects, whose codes 3, 4, 6,
 * 7, 8 and 9 run distributed. At the end of every job (and of every batch
 * stage) thread_cb(&ctx->prog, thread_handler) is called on the job thread;
 * cancel set in the record means the job was cancelled or failed. */
VEXA_API int32_t vexa_start_thread(vexa_t *ctx, int32_t code, const vexa_batch_param_t *params, const char *host);
VEXA_API void vexa_set_thread_cb(vexa_t *ctx, vexa_thread_cb cb);
VEXA_API void vexa_set_thread_handler(vexa_t *ctx, void *handler);
/* Asks the running job to stop (as vexa_cancel_prog). */
VEXA_API void vexa_stop_thread(vexa_t *ctx);
/* 1 while a job holds the context, else 0. */
VEXA_API int32_t vexa_thread_finish(vexa_t *ctx);

/* Background prefetch and write-behind. A reader thread loads requested items
 * ahead into a ring of read slots; a writer thread stores queued writes. Keys
 * of one request list must be distinct and fetched in the requested order,
 * each at most once; the read ring needs at least 2 slots. */
typedef struct fast_io_slot_t {
    int32_t kind;  /* write slots: the caller's kind; read slots: 0 */
    int32_t key;   /* the item held; 0: none */
    int32_t len;   /* valid bytes */
    int32_t cap;   /* allocated bytes */
    uint8_t *data; /* guarded heap, kept from item to item */
} fast_io_slot_t;

typedef struct fast_io_req_t {
    int32_t kind;
    int32_t key;
    int32_t state; /* 1 queued, 2 loaded, 0 fetched */
    mutex_t lock;  /* guards state */
    struct fast_io_req_t *next;
} fast_io_req_t;

typedef struct fast_io_t fast_io_t;
/* Read: load the request's item into the slot (grow data and cap, e.g. with
 * fast_io_slot_reserve) and set len. Write: store the slot's len bytes for
 * its kind and key (the request is NULL). Results are ignored. */
typedef int32_t (*fast_io_cb)(fast_io_t *io, fast_io_slot_t *slot, fast_io_req_t *req);

/* Owned by the caller (usually on its stack) from fast_io_begin to fast_io_end. */
struct fast_io_t {
    thread_t *reader; /* NULL: no reader, or it has ended */
    thread_t *writer;
    vexa_t *ctx;
    fast_io_slot_t *rslot;
    fast_io_slot_t *wslot;
    int32_t nread;
    int32_t rfilled; /* read slots in use, counted from rhead */
    int32_t rhead;
    int32_t nwrite;
    int32_t wcount;  /* queued writes */
    int32_t whead;
    fast_io_req_t *requests; /* in fetch order */
    mutex_t rlock;   /* read ring counters and the request list */
    mutex_t wlock;   /* write ring counters */
    int32_t state;   /* 1 running, 2 pause requested, 3 reader paused, 0 stopping */
    mutex_t slock;   /* state */
    fast_io_cb read_cb;
    fast_io_cb write_cb;
};

/* A side whose ring size is below 1 gets no ring and no thread. */
VEXA_API void fast_io_begin(fast_io_t *io, vexa_t *ctx, int32_t nread, int32_t nwrite, fast_io_cb read_cb,
                            fast_io_cb write_cb);
/* Replaces the request list (items requested again stay loaded); 1. */
VEXA_API int32_t fast_io_read_add(fast_io_t *io, int32_t kind, int32_t n, const int32_t *keys);
/* Waits for the item, copies its bytes into dst (large enough) and returns
 * their count; 0 when the key is not requested, was fetched already, or is
 * no longer in the ring, and without a reader. */
VEXA_API int32_t fast_io_read_get(fast_io_t *io, int32_t key, void *dst);
/* Drops every request (loaded slots keep their items); 1. */
VEXA_API int32_t fast_io_read_clear(fast_io_t *io);
/* Queues a copy of the bytes, waiting while the write ring is full; 1, or 0
 * without a writer. */
VEXA_API int32_t fast_io_write(fast_io_t *io, int32_t kind, int32_t key, int32_t len, const void *data);
/* Returns once every queued write has been performed. */
VEXA_API void fast_io_wait_write(fast_io_t *io);
/* Performs the queued writes, stops both threads, frees everything and
 * zeroes the record. */
VEXA_API void fast_io_end(fast_io_t *io);
/* Grows a slot's buffer (guarded heap) to hold len bytes: 1, or 0 when it
 * cannot grow (the slot keeps its buffer). For read callbacks. */
VEXA_API int32_t fast_io_slot_reserve(fast_io_slot_t *slot, int32_t len);

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* The cluster master and its task queue                                    */
/* ------------------------------------------------------------------------ */

/* Records shared with the products library, which builds its own masters in
 * the same layout. Socket fields hold nng socket identifiers. Times are
 * readings of a 32-bit millisecond clock (differences taken unsigned). */
typedef struct svr_worker_t svr_worker_t;

/* One queued task. type: 1 features, 2 pairs, 3 matching, 4 orientation,
 * 5 undistortion, 6 depth, 7 fusion, 8 dense LOD, 9 TIN, 10 texture,
 * 18 depth filtering (the products library adds its own). */
typedef struct svr_task_t {
    int32_t type;
    svr_worker_t *worker; /* the node it is assigned to; NULL: free */
    int32_t timeout;      /* ms a node may work on it after accepting; 0: no limit */
    uint32_t started;     /* clock reading when the node accepted it */
    int32_t first;        /* first item (photo, pair, cluster or tile index) */
    int32_t count;        /* items from first */
    struct svr_task_t *next;
    struct svr_task_t *prev;
} svr_task_t;

/* Appended at the tail, taken in order from the head. */
typedef struct taskqueue_t {
    int32_t count;
    svr_task_t *head;
    svr_task_t *tail;
    mutex_t lock;
} taskqueue_t;

/* One processing node. `lock` guards connected, state and state_time. */
struct svr_worker_t {
    char name[64];        /* as announced, at most 63 characters */
    char url[64];         /* its private channel, "tcp://host:port" */
    int32_t type;         /* a type-0 node never gets tasks of types 1, 3 and 6 */
    uint32_t sock;        /* pair socket of the channel (listening side) */
    int32_t connected;    /* 1: the node confirmed its channel */
    int32_t last_first;   /* first and count of the last task it completed */
    int32_t last_count;
    svr_task_t *task;     /* NULL: none */
    int32_t state;        /* 0 idle, 1 task sent, 2 task running */
    uint32_t state_time;  /* clock reading of the last change of state */
    mutex_t lock;
    thread_t *thread;
    svr_worker_t *next;   /* new nodes are put in front */
};

/* The master. `lock` guards running and waiting.
 * Not everything a master holds is in this shared record: the engine's masters
 * keep per-master extras (each node's channel guard, the refusals already
 * reported) in a process-wide map keyed by the svr_t pointer, entered by
 * svr_init and removed by svr_free / svr_release (runtime/cluster/
 * cluster_master.cpp). A master must therefore keep its address from
 * svr_init to svr_free; a master that never passed through svr_init simply
 * has no extras. */
struct svr_t {
    int32_t nworker;
    svr_worker_t *workers;
    char url[64];         /* listen address "tcp://host:port" */
    int32_t port;         /* last port given to a node's channel; 0: not yet taken from url */
    vexa_t *ctx;
    taskqueue_t queue;
    uint32_t sock;        /* surveyor socket (listening side) */
    int32_t waiting;      /* 1 while svr_wait runs: only then are tasks handed out */
    int32_t flags[6];     /* batch stage flags of a distributed batch */
    thread_t *discovery;
    int32_t running;      /* 1 while the master runs; its threads end at 0 */
    mutex_t lock;
};

VEXA_API void taskqueue_init(taskqueue_t *queue);
/* Appends a free task with the template's type, timeout, first and count. */
VEXA_API void taskqueue_push(taskqueue_t *queue, const svr_task_t *task);
/* Unlinks and frees the task when it is in the queue; ignores it otherwise. */
VEXA_API void taskqueue_pop(taskqueue_t *queue, svr_task_t *task);
/* Frees every task, then destroys the lock. */
VEXA_API void taskqueue_free(taskqueue_t *queue);

/* On a zero-filled master with lock initialised and url and ctx set: listens
 * on url and starts discovery. Success shows as running == 1. */
VEXA_API void svr_init(svr_t *svr);
/* Hands out tasks until the queue is empty or the job is cancelled, with a
 * progress phase of one step per task (msg may be NULL). */
VEXA_API void svr_wait(svr_t *svr, const char *msg);
/* Stops and joins every thread, frees nodes, queue and the master (from the
 * ordinary heap), and releases the context's busy marker `thread`. */
VEXA_API void svr_free(svr_t *svr);
/* svr_free without the busy marker: for drivers that still write to the
 * project afterwards and release the marker themselves at their very end. */
VEXA_API void svr_release(svr_t *svr);

/* Starts job code 3, 4, 6, 7, 8 or 9 (9 with params) of a folder-layout
 * project on processing nodes, the master listening on host ("name:port",
 * port 1..65534, not a wildcard address). 1 started, 0 refused (the
 * context stays idle). */
VEXA_API int32_t vexa_start_svrthread(vexa_t *ctx, int32_t code, const vexa_batch_param_t *params, const char *host);

/* The listen address of a master (engine or products library): 1 when it
 * is "name:port" with a decimal port in 1..65534, the host is not a
 * wildcard address ("0.0.0.0", "*", "0", "::", "[::ffff:0.0.0.0]", empty,
 * ...) and "tcp://" with the host fits the master's address field; else 0. */
VEXA_API int32_t vexa_check_cluster_host(const char *host);

/* The context's busy marker for job starters outside the engine (the
 * products library), the same protocol as the engine's own jobs: claim
 * before the job thread starts (1 claimed, 0 already held), publish the
 * thread's handle once it runs, release as the job's last act on the
 * context (also undoes a claim whose start failed). */
VEXA_API int32_t vexa_busy_claim(vexa_t *ctx);
VEXA_API void vexa_busy_publish(vexa_t *ctx, thread_t *handle);
VEXA_API void vexa_busy_release(vexa_t *ctx);

/* Settings of the cluster master, for the whole process.
 * The AES key text (at least 16 characters; the first 16 are the AES-128 key)
 * and the 16-character initialisation vector under which the data key travels
 * to the nodes; the node program must hold the same two texts. NULL or empty
 * restores the built-in defaults; the environment variables
 * VARELTO_CLUSTER_KEY and VARELTO_CLUSTER_IV (read once) replace them too.
 * 0 when a text is too short (the setting is unchanged). Never printed. */
VEXA_API int vexa_set_cluster_cipher(const char *key_text, const char *iv);
/* The hosts (names or addresses, separated by commas or spaces) whose nodes
 * the master accepts; NULL or empty: this machine's own addresses (also when
 * VARELTO_CLUSTER_NODES is unset). 0 when a name cannot be resolved (the
 * setting is unchanged). */
VEXA_API int vexa_set_cluster_allow_list(const char *hosts);
/* The most nodes one master accepts (default 64); 0 for a value below 1. */
VEXA_API int vexa_set_cluster_node_cap(int nodes);

/* (end of section) */

#ifdef __cplusplus
}
#endif
