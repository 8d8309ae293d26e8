/*
 * vexa/coordinates.h: the datum catalogue, the project coordinate transform
 * (WGS84 latitude, longitude and height to the project's coordinate system
 * and back, with a geoid or a constant height correction), the folders of the
 * shipped data, the measurement store (single objects and points written
 * into the project's data files), the measurement computations, stockpile
 * volumes, the multi-image measurement and (for C++ callers) the profile
 * product store.
 */
#pragma once

#include "vexa/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Shipped data folders --------------------------------------------------
 *
 * kind VEXA_DATA_GEOIDS holds the geoid grids ("<name>.pgm"), default
 * "./geoids/" (environment VARELTO_GEOID_DIR); VEXA_DATA_DATUM the datum
 * catalogue, default "./datum/" (VARELTO_DATUM_DIR). A folder set here wins
 * over the environment; NULL or "" goes back to the environment or the
 * default. Paths are UTF-8. */
enum { VEXA_DATA_GEOIDS = 0, VEXA_DATA_DATUM = 1 };
VEXA_API void vexa_set_data_folder(int32_t kind, const char *folder);
/* The folder now in force for that kind (call, environment or default), with
 * a trailing '/', into out (size bytes, always terminated): its length, or
 * 0 for an unknown kind or when it does not fit. */
VEXA_API int32_t vexa_get_data_folder(int32_t kind, char *out, int32_t size);

/* --- Datum catalogue --------------------------------------------------------
 *
 * The read-only catalogue of geodetic datums and, under each, the projected
 * coordinate systems that belong to it, read from the plain SQLite file
 * "datum.db" of the datum folder (VEXA_DATA_DATUM, default "./datum/").
 * Bounds are geographic degrees: west, south, east, north. A box handed to
 * the lookups is smallest longitude, smallest latitude, largest longitude,
 * largest latitude. Over-long text cells are cut to the field (never inside
 * a UTF-8 character); NULL cells read as empty text or 0. */
typedef struct datum_sys_t {
    int32_t id;
    char name[64];
    int32_t datum;     /* 1-based position of its datum in the array */
    float bound[4];    /* west, south, east, north */
    char def[260];     /* PROJ definition string */
} datum_sys_t;

typedef struct datum_t {
    int32_t id;
    char name[64];
    float bound[4];    /* west, south, east, north */
    char text[260];
    int32_t nsys;
    datum_sys_t *sys;  /* nsys systems owned by the datum, NULL when 0 */
} datum_t;

/* Reads the whole catalogue into a new array (guarded heap; release with
 * vexa_free_datums) and returns the number of datums; 0 with *out = NULL when
 * the table of datums is empty or unreadable. When the file cannot be opened
 * (or out is NULL, or memory runs out) returns 0 and leaves *out untouched. */
VEXA_API int32_t vexa_get_datums(datum_t **out);
/* Releases the first count datums' systems, then the array. NULL is accepted. */
VEXA_API void vexa_free_datums(int32_t count, datum_t *datums);
/* The first datum, in array order, whose bound strictly contains the box;
 * NULL when none does. Bounds and boxes (west, south, east, north) with west
 * above east cross the antimeridian. */
VEXA_API datum_t *vexa_get_datum_by_bound(int32_t count, datum_t *datums, const float box[4]);
/* The first system of the datum whose bound strictly contains the box, else
 * the one whose bound centre lies nearest the box centre (the earlier on
 * ties) when that is less than 180 degrees away; NULL otherwise. */
VEXA_API datum_sys_t *vexa_get_sys_by_bound(datum_t *datum, const float box[4]);

/* --- Project coordinate transform -------------------------------------------
 *
 * One transform per process, built by vexa_proj_init from the context's
 * projection settings (projcfg: PROJ definition `args`, height correction
 * `useegm` 0 "egm84-15", 1 "egm96-15", 2 "egm2008-5", 3 the constant
 * `egmdelta`) and its photos (the geoid window covers their raw latitude and
 * longitude; without photos the whole grid is read). A grid that is not in
 * the geoid folder is replaced by "egm96-15" ("egm96-5" for "egm96-15") when
 * that one is there, with one line on stderr naming both. 1 when the transform and its height correction
 * stand; 0, with one line on stderr, when PROJ rejects the definition or no
 * grid can be read (the transform calls then give HUGE_VAL). Each init is
 * matched by one vexa_proj_free. The calls take a process-wide lock. */
VEXA_API int32_t vexa_proj_init(vexa_t *ctx);
/* geo: latitude, longitude (degrees), ellipsoidal height; prj: x, y as PROJ
 * gives them for the project system, height + undulation (or + egmdelta). */
VEXA_API void vexa_proj_trans(const double geo[3], double prj[3]);
/* The inverse: the undulation (or egmdelta) is subtracted from the height. */
VEXA_API void vexa_proj_rev_trans(const double prj[3], double geo[3]);
VEXA_API void vexa_proj_free(void);

/* --- Measurement store in the geometry data file ------------------------------
 *
 * Single measured objects and points written into the project's data files
 * after an edit in memory: the geometry file (data kind VEXA_DAT_GEO) holds
 * the objects and the measured ground points, the track file
 * (VEXA_DAT_TRACK) the tie points with their observations. Every call opens
 * the file with the project's data key, runs as one transaction (waiting for
 * a lock held by another writer) and closes it: 1 when every statement ran,
 * 0 when the record is not held by the context, the file cannot be opened or
 * any statement fails (a duplicate point id, a missing table), and then the
 * file is as it was. Names are stored as they stand, quotes included.
 * Coordinates and fitted parameters keep twelve decimals, rms, length, area,
 * volume, fill, excavation, extra vertices and observations six; the bulk
 * point writers keep full precision.
 *
 * Inserts create the object kind's tables when missing and write the main
 * row, the point, extra-vertex and triangle rows and the name. Removes work
 * by id alone and succeed whenever the file opens. */
VEXA_API int vexa_save_insert_line(vexa_t *ctx, int id);
VEXA_API int vexa_save_insert_pline(vexa_t *ctx, int id);
VEXA_API int vexa_save_insert_curve(vexa_t *ctx, int id);
VEXA_API int vexa_save_insert_surface(vexa_t *ctx, int id);
VEXA_API int vexa_save_insert_pile(vexa_t *ctx, int id);
VEXA_API int vexa_save_insert_point(vexa_t *ctx, int id);
VEXA_API int vexa_save_remove_line(vexa_t *ctx, int id);
VEXA_API int vexa_save_remove_pline(vexa_t *ctx, int id);
VEXA_API int vexa_save_remove_curve(vexa_t *ctx, int id);
VEXA_API int vexa_save_remove_surface(vexa_t *ctx, int id);
VEXA_API int vexa_save_remove_pile(vexa_t *ctx, int id);
VEXA_API int vexa_save_remove_point(vexa_t *ctx, int id);

/* Ground points (geometry file, table wpoint). The bulk insert skips ids
 * naming no ground point. */
VEXA_API int vexa_save_insert_gpt(vexa_t *ctx, int id);
VEXA_API int vexa_save_insert_gpts(vexa_t *ctx, int count, const int *ids);
VEXA_API int vexa_save_update_gpt(vexa_t *ctx, int id);

/* Tie points (track file, tables wpoint and xpoint, created when missing).
 * The bulk insert skips ids naming no tie point and returns 0 for a NULL
 * array. The update rewrites the point's row and replaces its observations;
 * both removals delete the points' rows and their observations (one
 * transaction for the bulk form). */
VEXA_API int vexa_save_insert_wpt(vexa_t *ctx, int id);
VEXA_API int vexa_save_insert_wpts(vexa_t *ctx, int count, const int *ids);
VEXA_API int vexa_save_update_wpt(vexa_t *ctx, int id);
VEXA_API int vexa_save_remove_wpt(vexa_t *ctx, int id);
VEXA_API int vexa_save_remove_wpts(vexa_t *ctx, int count, const int *ids);

/* Renames object `id` of `kind` (1 line, 2 polyline, 3 curve, 4 surface,
 * 5 pile, 6 point object) in the file, then in memory. 0 for another kind,
 * an unknown id, a NULL name, a name over 63 bytes (with a line on stderr)
 * or a failed write, and then the name in memory stays. */
VEXA_API int vexa_rename_geo(vexa_t *ctx, int kind, int id, const char *name);

/* --- Measurement computations -------------------------------------------------
 *
 * Each derives the object's geometry from its ground points' current
 * coordinates, writes it into the record and stores it with the object's
 * update in the geometry file: 1 when done, 0 when no object of the kind has
 * the id or the store fails (the record is updated then). A line gets a
 * point (param1..3) and its unit direction (param4..6) when its points can be
 * fitted; polylines and curves only their open length. A surface gets its
 * fitted plane a x + b y + c z + d = 0 (param1..4, unit normal), its closed
 * perimeter, its area inside the boundary in that plane and the boundary's
 * triangles (indices into its point list). Ids naming no ground point are
 * left out of fits and areas; a segment touching one adds no length. */
VEXA_API int vexa_cal_line(vexa_t *ctx, int id);
VEXA_API int vexa_cal_pline(vexa_t *ctx, int id);
VEXA_API int vexa_cal_curve(vexa_t *ctx, int id);
VEXA_API int vexa_cal_surface(vexa_t *ctx, int id);

/* The object's polyline length (closed: back to the first point) into
 * `length`; 0 with fewer than two points. */
VEXA_API int line3d_cal_length(vexa_t *ctx, geo_t *g, int closed);
/* The 3D line through the points into param1..6: a point of the line (near
 * where it crosses the first point's x) and the unit direction from it
 * towards the points' centroid. 0 when they cannot be fitted (all on one x
 * value among them), leaving param1..6 as they were unless only the
 * direction failed. */
VEXA_API int line3d_init_points(vexa_t *ctx, geo_t *g);
/* The least-squares plane through the points into param1..4; 0 with fewer
 * than three points or when the fit fails, leaving them as they were. */
VEXA_API int plane_init_points(vexa_t *ctx, geo_t *g);
/* Area and triangles of the boundary in the plane of param1..3; 0 with fewer
 * than three points. */
VEXA_API int plane_cal_area(vexa_t *ctx, geo_t *g);
/* Where (x, y) lies with respect to the ring of n vertices (a last vertex
 * equal to the first is ignored): 1 inside, 3 on a vertex or an edge (within
 * 1e-12), 2 outside, 0 outside without any crossing of the ray to +x. */
VEXA_API int point_in_ring(double x, double y, int n, const double *xs, const double *ys);

/* --- Stockpile volumes ---------------------------------------------------------
 *
 * A pile is a closed boundary of ground points; `type` chooses the base:
 * 0 the level z = pile parameter 1, 1 the plane fitted through the boundary
 * (param1..4), 2 every triangle of the boundary's triangulation on its own
 * plane, 3 the plane through base points (parameters 1..3 and 4..6) that
 * rises at parameter 7 percent across the line between them; other types
 * measure nothing. Material above the base is excavation (`exca`), below it
 * fill, `volume` = exca - fill, heights taken normal to the base. The
 * surface is the dense points of the tiles that meet the boundary (loaded on
 * demand, all tiles' dense points released afterwards) or, in a project
 * without tiles, the tie points with coordinates; interior samples are
 * thinned to about one per cell of a grid, and the boundary with the kept
 * samples is triangulated into the pile's extra vertices and triangles
 * (triangles crossing the base are not split). */

/* Fits the plane and the closed perimeter, computes the volumes and stores
 * the results. 1 when stored; 0 when no pile has the id, when a job holds
 * the context of a tiled project (nothing changes then), or when the store
 * fails. With fewer than three boundary points every result is zeroed. */
VEXA_API int vexa_cal_pile(vexa_t *ctx, int id);
/* The volumes of the pile's record as it stands: 1, or 0 (nothing changed)
 * with fewer than three boundary points. */
VEXA_API int pile_cal_volume(vexa_t *ctx, geo_t *pile);
/* The base surface for display over the boundary: the number of triangles,
 * with *triangles receiving 9 doubles per triangle (three corners x, y, z;
 * guarded heap, released with safe_free), or 0 and NULL. Types 0, 1 and 3
 * give the boundary's triangles projected onto the base plane (the level
 * z = 0 where a sloped plane cannot be made, as for other types), type 2 the
 * boundary's own triangles. */
VEXA_API int pile_get_base_plane(vexa_t *ctx, const geo_t *pile, double **triangles);

/* --- Multi-image point measurement -------------------------------------------
 *
 * Refines one 3D point from its positions marked in several oriented photos.
 * The caller owns the record and passes it to every call, from meas2d_begin
 * to meas2d_end; the engine keeps no state outside it. */

/* One oriented photo: P maps homogeneous project coordinates to homogeneous
 * pixels of the distortion-free image (row-major 3 x 4). */
typedef struct meas2d_view_t {
    int32_t id;
    int32_t width;
    int32_t height;
    double P[12];
} meas2d_view_t;

typedef struct meas2d_t {
    vexa_t *ctx;
    int32_t n;              /* selected photos, 0..9 */
    int32_t sel[16];        /* sel[k]: index into views of the k-th selected photo */
    int32_t nview;
    meas2d_view_t *views;   /* one per oriented photo (guarded heap) */
    double obs[16][3];      /* per selected photo: u, v, 1 measured / 0 predicted */
    double pos[3];          /* the current position */
} meas2d_t;

/* Starts a measurement: a view for every photo whose `scale` is not 0, from
 * the calibrated camera without lens distortion. 1, or 0 for a NULL argument
 * or when the views cannot be allocated. The record may hold anything
 * before; a record still holding views must go through meas2d_end first. */
VEXA_API int32_t meas2d_begin(meas2d_t *m, vexa_t *ctx);
/* Sets the position and selects the (at most nine) photos that see it
 * strictly inside their frame, nearest their image centre first (sum of the
 * absolute offsets); every observation becomes a prediction. The number of
 * photos selected. */
VEXA_API int32_t meas2d_set_positon(meas2d_t *m, const double pos[3]);
/* The pixel of X in the selected photo `id` (no visibility test): 1, or 0
 * with uv untouched when the photo is not selected. */
VEXA_API int32_t meas2d_projection(meas2d_t *m, int32_t id, const double X[3], double uv[2]);
/* Records the user's position (u, v) in the selected photo `id` and
 * re-intersects the point from every measured photo (rays must meet at more
 * than 2 degrees). 1 with the new `pos` and the unmeasured photos'
 * positions predicted from it; 0 with `pos` unchanged when fewer than two
 * photos are measured or the intersection fails. */
VEXA_API int32_t meas2d_adjust(meas2d_t *m, int32_t id, double u, double v);
/* Releases the views and zeroes the record. 1. */
VEXA_API int32_t meas2d_end(meas2d_t *m);

#ifdef __cplusplus
}

/* --- Profile products (C++) --------------------------------------------------
 *
 * Profile products live in the geometry data file (tables profile_product,
 * profile_vertex, profile_sample). Load, Save and Remove take the file's
 * path and the project's 128-byte data key (NULL: a plain file); each uses a
 * connection of its own that waits up to 3 s for another writer. On failure
 * they return false with `error` set ("Cannot open geometry database" or
 * SQLite's message) and leave the file as it was; they never throw. */
#include <string>
#include <vector>

namespace vexa_profile {

struct Vertex {
    double x = 0, y = 0, z = 0;
};

struct Sample {
    double station = 0;  // distance along the line
    double x = 0, y = 0, z = 0;
    double lateral = 0;  // offset across the line
    int32_t source = 0;  // data source of the sample (1 or 2)
    bool valid = false;
};

struct Product {
    int32_t id = 0;        // 0 until first saved
    std::string name;
    int32_t sources = 1;   // bit set of data sources (1, 2)
    double interval = 1.0;
    double width = 1.0;
    double offset = 0;
    bool visible = true;
    std::string stamp;     // signature of the data the samples came from
    std::vector<Vertex> vertices;
    std::vector<Sample> samples;
};

struct Statistics {
    double length = 0;          // horizontal length of the line
    double surface_length = 0;  // along the valid samples (station, z)
    double coverage = 0;        // covered station distance / length
    double zmin = 0, zmax = 0, dz = 0;
    bool has_range = false;
    bool has_ends = false;
};

// Every stored product in id order; `out` is replaced only on success. A file
// without profile tables (or no file) gives an empty list. A stored id that
// is no integer from 1 to 2^31-1 is damage: false, nothing read.
VEXA_API bool Load(const std::string &path, const char *key, std::vector<Product> &out, std::string &error);
// Stores the product in one transaction, replacing the rows of its id; a
// product with id 0 gets the highest stored id + 1, written back on success.
// Refused (false, the file unchanged) when a vertex is not finite or the file
// holds a damaged id.
VEXA_API bool Save(const std::string &path, const char *key, Product &product, std::string &error);
// Deletes the product's rows; an id that is not stored succeeds.
VEXA_API bool Remove(const std::string &path, const char *key, int32_t id, std::string &error);
// Statistics of the samples of one data source.
VEXA_API Statistics Summarize(const Product &product, int32_t source);

}  // namespace vexa_profile
#endif
