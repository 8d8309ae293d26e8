/*
 * vexa/records.h: the engine context and the project records it holds
 * (photos, pairs, tie points, control points, measurement objects, cameras,
 * tiles and view clusters), the orientation and camera-parameter records the
 * geometry kernels share with them, settings blocks, and progress reporting.
 *
 * The record layouts are one contract for vexa, dem, img and the qvb scene
 * plug-in.
 */
#pragma once

#include "vexa/util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Orientation and camera-parameter records                                 */
/* ------------------------------------------------------------------------ */

/* An exterior orientation: projection centre in object coordinates, attitude
 * angles in radians (R = R_phi(Y) * R_omega(X) * R_kapa(Z), image space to
 * object space) and an rms value the kernels neither read nor write. Also the
 * layout of a seven-parameter transform (translation, angles; the scale
 * travels separately). */
typedef struct exori_t {
    double xs;
    double ys;
    double zs;
    double phi;
    double omega;
    double kapa;
    double rms;
} exori_t;

/* Camera parameters as the kernels read them. fx, fy: focal length in pixels
 * (0 means "use (width + height) / 2"); px: pixel size (not used by the
 * kernels); cx, cy: principal point offset from the image centre in pixels
 * (x right, y up); p1, p2 tangential and k1..k4 radial or fisheye terms;
 * type 0 pinhole (Brown-Conrady), 1 fisheye (equidistant). */
typedef struct cam_param_t {
    int width;
    int height;
    double fx;
    double fy;
    double px;
    double cx;
    double cy;
    double p1;
    double p2;
    double k1;
    double k2;
    double k3;
    double k4;
    uint8_t type;
} cam_param_t;

/* ------------------------------------------------------------------------ */
/* Engine context, progress and project records (records of photos, points, cameras, tiles) */
/* ------------------------------------------------------------------------ */

typedef struct vexa_t vexa_t;

/* --- Progress and cancellation ------------------------------------------ */

/* The progress record of a context (field `prog`). `lock` guards total, step,
 * cancel and msg. A total below 1 means that no phase is active. */
typedef struct vexa_prog_t {
    int32_t type;   /* job code, or the stage that ended last during a batch */
    int32_t total;  /* steps of the current phase */
    int32_t step;   /* steps done */
    int32_t cancel; /* 1: cancellation requested */
    char msg[264];  /* message of the current phase (at most 263 bytes) */
    mutex_t lock;
} vexa_prog_t;

/* Progress callbacks (begin, step, end): called as cb(ctx, handler) on the
 * reporting engine thread, one at a time; the result is ignored. */
typedef int32_t (*vexa_prog_cb)(vexa_t *ctx, void *handler);
/* Job-finished callback: called with the context's progress record. */
typedef int32_t (*vexa_thread_cb)(vexa_prog_t *prog, void *handler);

VEXA_API void vexa_init_prog(vexa_t *ctx);
VEXA_API void vexa_set_prog_cb(vexa_prog_cb begin, vexa_prog_cb step, vexa_prog_cb end);
VEXA_API void vexa_set_prog_handler(void *handler);
/* Only the first thread of an OpenMP team (and any thread outside a team)
 * calls the callbacks; every thread's step is counted. Messages longer than
 * 263 bytes are cut at a character boundary. */
VEXA_API void vexa_begin_prog(vexa_t *ctx, int32_t total, const char *msg);
VEXA_API void vexa_step_prog(vexa_t *ctx, const char *msg);
VEXA_API void vexa_update_prog(vexa_t *ctx, int32_t value, const char *msg);
VEXA_API void vexa_end_prog(vexa_t *ctx);
VEXA_API void vexa_get_prog(vexa_t *ctx, vexa_prog_t *out);
/* Sets cancel only while a job runs (thread non-null). */
VEXA_API void vexa_cancel_prog(vexa_t *ctx);
VEXA_API int32_t vexa_prog_cancelled(vexa_t *ctx);
/* Calls cb(ctx, handler); an exception thrown by the callback is caught,
 * reported on stderr, and gives 0. */
VEXA_API int32_t vexa_invoke_progress_callback(vexa_prog_cb cb, vexa_t *ctx, void *handler);

/* --- Records held by the context ----------------------------------------- */

/* A feature point of a photo. */
typedef struct fpt_t {
    int32_t id;
    double u;
    double v;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint8_t desc[128];
} fpt_t;

/* A coded-target observation of a photo. */
typedef struct tpt_t {
    int32_t id;
    int32_t code;
    double u;
    double v;
    double angle;
    double a;
    double b;
    double rms;
} tpt_t;

/* A photo. Owns tpt, fpt and vis (guarded heap). */
typedef struct pht_t {
    int id;
    char path[260]; /* image file, UTF-8, at most 259 bytes */
    int width;
    int height;
    int icam;       /* camera id */
    exori_t ori;    /* exterior orientation */
    exori_t raw;    /* position and attitude as imported */
    exori_t pos;    /* position and attitude in project coordinates */
    int scale;      /* 1 oriented, 0 not oriented (-1 failed resection) */
    int thres;
    int nt;
    int tcap;
    tpt_t *tpt;
    int nf;         /* feature count, also while fpt is not loaded */
    int fcap;
    fpt_t *fpt;
    int nvis;
    int *vis;       /* ids of the tie points seen in this photo */
    int fisheye;
    int channels;
    int type;       /* bytes per sample */
    double k1;
    double k2;
    double k3;
    double k4;
    char b1[64];    /* band names */
    char b2[64];
    char b3[64];
    float a1;       /* colour-harmonising gains */
    float a2;
    float a3;
    float hb1;      /* colour-harmonising biases */
    float hb2;
    float hb3;
} pht_t;

/* An image pair. The relative orientation xs..rms has the layout of exori_t. */
typedef struct pair_t {
    int left;
    int right;
    int ntest;
    int ncoin;
    int nfeat;
    int ncheck;
    int disp;
    int overlap;
    double f1, f2, f3, f4, f5, f6, f7, f8, f9;
    double h1, h2, h3, h4, h5, h6, h7, h8, h9;
    double e1, e2, e3, e4, e5, e6, e7, e8, e9;
    double xs, ys, zs, phi, omega, kapa, rms;
} pair_t;

/* One observation of a point in a photo. */
typedef struct xpt_t {
    int id;         /* feature (or target) number in its photo */
    int code;
    int iphoto;     /* photo id */
    int iw;         /* id of the owning point */
    double u;
    double v;
    double u1;
    double v1;
    int sfm_state;
    float aux;
} xpt_t;

/* A tie point or a measured ground point. Owns xpt. type: 1 coded target,
 * 2 matched un-coded target, 3 control point, 4 scale-bar end, 5 from
 * matched features. */
typedef struct wpt_t {
    int id;
    int type;
    int code;
    double x, y, z;
    double m, mx, my, mz;
    double vx, vy, vz;
    int coord;      /* 1: position computed */
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    int nxpt;
    int xcap;
    xpt_t *xpt;
} wpt_t;

/* A control-point definition for tie point wid. */
typedef struct ctrl_t {
    char name[64];  /* at most 63 bytes */
    int type;       /* 0 plane, 1 height, 2 plane and height, 3 check point */
    int wid;
    double x, y, z;
} ctrl_t;

/* A scale bar between two points. */
typedef struct scale_t {
    int left;
    int right;
    double length;
} scale_t;

/* A measurement object (line, polyline, curve, surface, stockpile or point
 * object). Owns pts, exs and tris. For a point object npt holds its ground
 * point's id and pts is null. */
typedef struct geo_t {
    int id;
    char name[64];
    int npt;
    int *pts;       /* ground-point ids */
    int nex;
    double *exs;    /* nex triples x, y, z */
    int ntri;
    int *tris;      /* ntri triples of vertex numbers */
    double param1, param2, param3, param4, param5, param6;
    double rms;
    double length;
    double area;
    int type;       /* stockpile type */
    double pparam1, pparam2, pparam3, pparam4, pparam5, pparam6, pparam7, pparam8, pparam9;
    double fill;
    double exca;
    double volume;
} geo_t;

/* A camera: nominal parameters (table camera) and calibrated ones (table
 * calib). Plain data. */
typedef struct cam_t {
    int id;
    char name[68];  /* at most 67 bytes */
    cam_param_t nominal;
    cam_param_t calib;
} cam_t;
typedef cam_param_t cam_para_t;

/* Records of the dense store that a tile holds by pointer; the dense store
 * completes them under these tags. */
typedef struct dpoint_t dpoint_t;
typedef struct vertex_t vertex_t;
typedef struct tri_t tri_t;
typedef struct vexa_vertex_view_t vexa_vertex_view_t;
typedef struct vexa_tex_t vexa_tex_t;
typedef struct vexa_mat_t vexa_mat_t;
typedef struct vexa_textri_t vexa_textri_t;

/* A tile of the dense products. Owns every array (guarded heap). */
typedef struct tile_t {
    int32_t id;     /* index + 1 */
    int32_t ix, iy, iz;
    double minx, miny, minz;
    double maxx, maxy, maxz;
    int32_t dpt_cap;
    int32_t vertex_cap;
    int32_t tri_cap;
    int32_t tex_cap;
    int32_t mat_cap;
    int32_t ndpt;
    int32_t nvertex;
    int32_t ntri;
    int32_t ntex;
    int32_t nmat;
    int32_t nvertex_view;
    int32_t vertex_view_cap;
    int32_t textri_cap;
    int32_t ntextri;
    int32_t ntexvert;
    int32_t texvert_cap;
    dpoint_t *dpt;
    vertex_t *vertex;
    vexa_vertex_view_t *vertex_view;
    vertex_t *texvert;
    tri_t *tri;
    vexa_tex_t *tex;
    vexa_mat_t *mat;
    vexa_textri_t *textri;
} tile_t;

/* A neighbour of a view cluster. */
typedef struct cluster_neib_t {
    int32_t neib;   /* photo id */
    int32_t xpt;    /* tie-point observations shared with the reference photo */
    double angle;   /* |mean intersection angle in degrees - 20| */
} cluster_neib_t;

/* A view cluster of the dense stage: a reference photo and its neighbours. */
typedef struct cluster_t {
    int32_t id;     /* reference photo id */
    double mind, maxd;
    double minx, miny, minz;
    double maxx, maxy, maxz;
    int32_t nneib;
    int32_t neib_cap;
    cluster_neib_t *neib;
} cluster_t;

/* The cluster master's state while a distributed job runs (vexa/runtime.h). */
typedef struct svr_t svr_t;
/* A pool of connections to one data file (vexa/store.h). */
typedef struct vexa_db_pool_t vexa_db_pool_t;

/* --- Settings blocks (one per configuration table) ------------------------ */

typedef struct vexa_codecfg_t {
    int32_t minarea;
    int32_t maxrms;
    int32_t maxrect;
    int32_t bitnum;
} vexa_codecfg_t;

typedef struct vexa_featcfg_t {
    double peakThreshold;
    int32_t nfeat;
    int32_t npair;   /* candidate pairs per photo */
    int32_t nmatch;
    int32_t ncpu;
    int32_t gpu;
    int32_t bestgpu; /* -1: automatic */
    int32_t maximg;
    int32_t minimg;
    double maxangle;
    int32_t level;   /* dense image level */
} vexa_featcfg_t;

/* Handed whole to the adjustments. The switches free a calibration term (1)
 * or fix it (0). scalestd, rmsstop and samefocal have no table column. */
typedef struct vexa_sbacfg_t {
    int32_t cx, cy, fx, fy, k1, k2, k3, k4, p1, p2;
    double ctrl;     /* a-priori standard deviation of control points */
    double gpsh;
    double gpsv;
    double imu;
    double scalestd; /* a-priori standard deviation of scale-bar lengths */
    int32_t iter;
    double rmsstop;  /* image-rms stop threshold, 0: off */
    int32_t samefocal;
} vexa_sbacfg_t;

typedef struct vexa_poscfg_t {
    int32_t usepos;
    int32_t possys;
    double groundheight;
    double overlap;
    double camdir;
    double caminc;
} vexa_poscfg_t;

typedef struct vexa_projcfg_t {
    char args[1024]; /* projection definition of the project coordinate system */
    int32_t useegm;
    double egmdelta;
} vexa_projcfg_t;

typedef struct vexa_tincfg_t {
    int32_t depth;
    double sample;
    int32_t trinum;
    int32_t loddepth;
    int32_t texsize;
} vexa_tincfg_t;

typedef struct vexa_elecfg_t {
    int32_t data_source;
    double feature_dist;
    double common_dist;
} vexa_elecfg_t;

typedef struct vexa_sbares_t {
    int32_t nw, nx, np, npos, nctrl;
    double rms;
} vexa_sbares_t;

/* Mirrors of the processing-state tables. */
typedef struct vexa_dpt_flow_t {
    int32_t ndepth, nfusion, nlod, isfinish;
} vexa_dpt_flow_t;
typedef struct vexa_tile_flow_t {
    int32_t ntile, isfinish;
} vexa_tile_flow_t;
typedef struct vexa_dom_flow_t {
    int32_t northo, nmosaic, isfinish;
} vexa_dom_flow_t;

/* --- The engine context ---------------------------------------------------- */

enum {
    VEXA_PROJECT_VERSION = 78,
    VEXA_DAT_DB_SLOTS = 14,
    VEXA_POOL_SLOTS = 6
};

/* One record for everything the engine knows about the open project; the
 * layout is shared by vexa, dem, img and the scene plug-in. The caller owns
 * the memory; vexa_init gives the defaults, vexa_final releases what the
 * context owns. Arrays come from the guarded heap; a pointer into an array is
 * valid only until the next insertion into or removal from that array. */
struct vexa_t {
    /* project identity and storage */
    int32_t pid;
    int32_t edition;   /* 1 one data file per kind, 2 folder layout */
    int32_t type;      /* 0 camera calibration, 1 coded targets, 2 reconstruction */
    char path[1024];   /* project database file, UTF-8; empty: no project */
    int32_t version;
    int32_t pathuseid; /* side files named by photo id (1) or image base name (0) */
    char data_key[128];

    /* processing settings */
    vexa_codecfg_t codecfg;
    vexa_featcfg_t featcfg;
    vexa_sbacfg_t sbacfg;
    vexa_poscfg_t poscfg;
    vexa_projcfg_t projcfg;
    vexa_tincfg_t tincfg;
    vexa_elecfg_t elecfg;

    /* results of the last adjustment and alignment */
    vexa_sbares_t sbares;
    exori_t ext_align;

    /* record arrays */
    int32_t npht;
    pht_t *pht;
    int32_t norient;
    pair_t *pair;
    int32_t npair;
    int32_t cap_pair;
    int32_t nwpt;
    wpt_t *wpt;
    int32_t ncam;
    cam_t *cam;
    int32_t nctrl;
    ctrl_t *ctrl;
    int32_t nscale;
    scale_t *scale;
    int32_t ngpt;
    wpt_t *gpt;
    int32_t nline;
    geo_t *line;
    int32_t npline;
    geo_t *pline;
    int32_t ncurve;
    geo_t *curve;
    int32_t nsurface;
    geo_t *surface;
    int32_t npile;
    geo_t *pile;
    int32_t npoint;
    geo_t *point;

    int32_t cap_pht, cap_wpt, cap_gpt, cap_line, cap_curve, cap_surface, cap_pile, cap_pline, cap_point;
    int32_t last_pht, last_wpt, last_gpt, last_line, last_curve, last_surface, last_pile, last_pline, last_point;
    int32_t cap_windex;

    /* tiling of the dense products */
    double res;
    int32_t unit;
    double minx, miny, minz;
    int32_t nx, ny, nz;
    int32_t ntile;
    tile_t *tile;
    int32_t ncluster;
    cluster_t *cluster;

    /* runtime */
    vexa_prog_t prog;
    thread_t *thread; /* the running job; non-null: busy */
    vexa_thread_cb thread_cb;
    void *thread_handler;
    vexa_thread_cb prd_thread_cb;
    void *prd_thread_handler;
    int32_t *windex;  /* tie point id - 1 -> array position, -1: none */
    int32_t *pindex;  /* photo id - 1 -> array position, -1: none */
    uint8_t windex_valid;
    uint8_t pindex_valid;
    mutex_t wpt_lock; /* tie-point and pair-list changes */
    sqlite3 *dat_db[VEXA_DAT_DB_SLOTS]; /* by data kind; slot 2: the project update connection */
    vexa_db_pool_t *pool[VEXA_POOL_SLOTS]; /* dense, TIN, textured mesh, DSM, DEM, orthophoto */
    vexa_dpt_flow_t dpt_flow;
    vexa_tile_flow_t tin_flow;
    vexa_tile_flow_t tex_flow;
    vexa_tile_flow_t dsm_flow;
    vexa_tile_flow_t dem_flow;
    vexa_dom_flow_t dom_flow;
    svr_t *svr;
};

/* Gives the context its defaults (memory may hold anything). */
VEXA_API void vexa_init(vexa_t *ctx);
/* Releases everything the context owns and resets the settings; the
 * context must pass through vexa_init again before any other use. Keeps path,
 * edition, version, pathuseid, pid, data_key, projcfg, sbares, ext_align and
 * the tiling values. */
VEXA_API void vexa_final(vexa_t *ctx);

/* --- Photos and cameras -------------------------------------------------- */

VEXA_API pht_t *vexa_get_pht(vexa_t *ctx, int id);
VEXA_API void vexa_build_pindex(vexa_t *ctx);
/* The new id (also written to the record), or 0 when the record's path is not
 * terminated within its 260 bytes or the array cannot grow. */
VEXA_API int vexa_insert_pht(vexa_t *ctx, pht_t *pht);
/* Also drops the photo's observations from every tie point and every pair
 * that names it. */
VEXA_API int vexa_remove_pht(vexa_t *ctx, int id);
VEXA_API cam_t *vexa_get_cam(vexa_t *ctx, int id);
VEXA_API int vexa_insert_fpt(vexa_t *ctx, int id, const fpt_t *fpt);
VEXA_API int vexa_reserve_fpt(vexa_t *ctx, int id, int n);
VEXA_API void vexa_unload_fpt(vexa_t *ctx, int id);
VEXA_API int vexa_insert_tpt(vexa_t *ctx, int id, const tpt_t *tpt);
VEXA_API int vexa_reserve_tpt(vexa_t *ctx, int id, int n);
VEXA_API void vexa_unload_tpt(vexa_t *ctx, int id);

/* --- Tie points, observations, control points and scale bars ------------- */

VEXA_API wpt_t *vexa_get_wpt(vexa_t *ctx, int id);
VEXA_API void vexa_build_windex(vexa_t *ctx);
/* Under wpt_lock: the new id (also written to the record, whose observations
 * are cleared), or 0 when the array cannot grow. */
VEXA_API int vexa_insert_wpt(vexa_t *ctx, wpt_t *wpt);
VEXA_API int vexa_reserve_wpt(vexa_t *ctx, int n);
VEXA_API int vexa_merge_wpt(vexa_t *ctx, int a, int b);
VEXA_API int vexa_remove_wpt(vexa_t *ctx, int id);
VEXA_API int vexa_remove_wpts(vexa_t *ctx, int n, const int *ids);
VEXA_API void vexa_clear_wpt(vexa_t *ctx);
VEXA_API void vexa_clear_ghost_wpt(vexa_t *ctx);
VEXA_API xpt_t *vexa_get_xpt(wpt_t *wpt, int iphoto);
VEXA_API int vexa_add_xpt2wpt(wpt_t *wpt, xpt_t *xpt);
VEXA_API int vexa_add_xpts2wpt(wpt_t *wpt, int n, xpt_t *xpts);
VEXA_API int vexa_remove_xpt2wpt(wpt_t *wpt, int iphoto);
VEXA_API void vexa_update_vis(vexa_t *ctx);
/* The position of the definition, or -1 when the name does not fit 63 bytes
 * or the array cannot grow. */
VEXA_API int vexa_insert_ctrl(vexa_t *ctx, int wid, const char *name, int type, double x, double y, double z);
VEXA_API int vexa_remove_ctrl(vexa_t *ctx, int wid);
VEXA_API int vexa_clear_ctrl(vexa_t *ctx);
VEXA_API int vexa_insert_scale(vexa_t *ctx, int left, int right, double length);
VEXA_API int vexa_remove_scale(vexa_t *ctx, int index);

/* --- Measured ground points and measurement objects ---------------------- */

VEXA_API geo_t *vexa_get_line(vexa_t *ctx, int id);
VEXA_API geo_t *vexa_get_pline(vexa_t *ctx, int id);
VEXA_API geo_t *vexa_get_curve(vexa_t *ctx, int id);
VEXA_API geo_t *vexa_get_surface(vexa_t *ctx, int id);
VEXA_API geo_t *vexa_get_pile(vexa_t *ctx, int id);
VEXA_API geo_t *vexa_get_point(vexa_t *ctx, int id);
VEXA_API wpt_t *vexa_get_gpt(vexa_t *ctx, int id);
/* The new object's id, or 0 when it cannot be stored. */
VEXA_API int vexa_insert_line(vexa_t *ctx, int n, const int *ids);
VEXA_API int vexa_insert_pline(vexa_t *ctx, int n, const int *ids);
VEXA_API int vexa_insert_curve(vexa_t *ctx, int n, const int *ids);
VEXA_API int vexa_insert_surface(vexa_t *ctx, int n, const int *ids);
VEXA_API int vexa_insert_pile(vexa_t *ctx, int n, const int *ids);
VEXA_API int vexa_insert_point(vexa_t *ctx, int gpt_id);
/* Appends the record by value (the context takes over its observations). */
VEXA_API int vexa_insert_gpt(vexa_t *ctx, wpt_t *gpt);
VEXA_API int vexa_remove_line(vexa_t *ctx, int id);
VEXA_API int vexa_remove_pline(vexa_t *ctx, int id);
VEXA_API int vexa_remove_curve(vexa_t *ctx, int id);
VEXA_API int vexa_remove_surface(vexa_t *ctx, int id);
VEXA_API int vexa_remove_pile(vexa_t *ctx, int id);
VEXA_API int vexa_remove_point(vexa_t *ctx, int id);

/* (end of section) */

#ifdef __cplusplus
}
#endif
