/*
 * vexa/coordinates.h: the datum catalogue, the project coordinate transform
 * (WGS84 latitude, longitude and height to the project's coordinate system
 * and back, with a geoid or a constant height correction), the folders of the
 * shipped data, single-row writers of tie points into the track data file,
 * and (for C++ callers) the profile product store.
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
 * NULL when none does. */
VEXA_API datum_t *vexa_get_datum_by_bound(int32_t count, datum_t *datums, const float box[4]);
/* The first system of the datum whose bound strictly contains the box, else
 * the one whose bound centre lies nearest the box centre (the earlier on
 * ties) when that is less than 180 degrees away; NULL otherwise. */
VEXA_API datum_sys_t *vexa_get_sys_by_bound(datum_t *datum, const float box[4]);

/* --- Project coordinate transform -------------------------------------------
 *
 * One transform per process, built by vexa_proj_init from the context's
 * projection settings (projcfg: PROJ definition `args`, height correction
 * `useegm` 0 "egm84-15", 1 "egm96-5", 2 "egm2008-5", 3 the constant
 * `egmdelta`) and its photos (the geoid window covers their raw latitude and
 * longitude; without photos the whole grid is read). A grid that is not in
 * the geoid folder is replaced by "egm96-15" when that one is there, with one
 * line on stderr naming both. 1 when the transform and its height correction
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

/* --- Tie points in the track data file ---------------------------------------
 *
 * Writes the `count` tie points named by `ids` (ids naming no tie point are
 * skipped) with their observations into the track file (tables wpoint and
 * xpoint, created when missing), every value bound, in one transaction.
 * 1 when all rows were written; 0 for a NULL array, a file that cannot be
 * opened or any failing statement (a duplicate id), and then nothing of the
 * call stays in the file. */
VEXA_API int vexa_save_insert_wpts(vexa_t *ctx, int count, const int *ids);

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
// without profile tables (or no file) gives an empty list.
VEXA_API bool Load(const std::string &path, const char *key, std::vector<Product> &out, std::string &error);
// Stores the product in one transaction, replacing the rows of its id; a
// product with id 0 gets the highest stored id + 1, written back on success.
VEXA_API bool Save(const std::string &path, const char *key, Product &product, std::string &error);
// Deletes the product's rows; an id that is not stored succeeds.
VEXA_API bool Remove(const std::string &path, const char *key, int32_t id, std::string &error);
// Statistics of the samples of one data source.
VEXA_API Statistics Summarize(const Product &product, int32_t source);

}  // namespace vexa_profile
#endif
