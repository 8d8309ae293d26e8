/* Features, matching and image pairs: SIFT extraction into the feature store, cascade hashing, pair matching, tracks and the overlapping-image search. */
#pragma once

#include "vexa/records.h"
#include "vexa/store.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One verified match of a photo pair (the match store's record). */
typedef match_t mpt_t;

/* Extracts the features of every photo that has none yet (nf < 1) and stores
 * them in the feature data file; photos with features are skipped, so a
 * repeated run handles only new photos. One progress step per photo; the
 * photo table is rewritten at the end. A photo whose image cannot be read or
 * whose features cannot be stored keeps nf 0 (a line on stderr names it) and
 * the run goes on. 1 when the run was not cancelled (also when photos
 * failed), 0 when cancelled, for a NULL context, a project without photos or
 * a feature store that cannot be opened with the project's key (nothing is
 * extracted then). */
VEXA_API int32_t vexa_feat_all(vexa_t *ctx);
/* The same run (the feature stage of the batch job). */
VEXA_API int32_t vexa_opencv_sift_feat_all(vexa_t *ctx);

/* Cascade-hashing matcher of SIFT descriptors: random projections hash
 * descriptors into G bucket tables of 2^B buckets and a D-bit code; only
 * descriptors sharing a bucket are candidates, the ten nearest by code
 * distance are compared exactly. Zero-fill the record before
 * cascade_hash_init; one matcher serves one call at a time. The hashed
 * descriptors of the last first and second image are kept by image id. */
typedef struct cascade_hash_t {
    int32_t bucket_bits; /* B */
    int32_t dim;         /* D */
    int32_t groups;      /* G */
    int32_t buckets;     /* 2^B */
    int32_t rows, cols;  /* of the code projection: D x D */
    float *code_proj;    /* D x D, row-major */
    void *state;         /* group projections, cached sets, scratch (internal) */
} cascade_hash_t;

/* Draws new projections (from a fixed seed): 1, or 0 for a NULL
 * matcher, D < 1, G < 1, B outside 1..24 or when memory runs out. */
VEXA_API int32_t cascade_hash_init(cascade_hash_t *hash, int32_t dim, int32_t groups, int32_t bucket_bits);
/* Releases everything the matcher holds and zero-fills it. */
VEXA_API void cascade_hash_free(cascade_hash_t *hash);

/* Matches pair `index` of the pair list with the cascade-hashing matcher
 * (ratio 1.25, one match per right feature) and the engine's robust
 * fundamental-matrix and homography estimators on undistorted positions;
 * stores the fundamental matrix's inliers and updates the pair row. The
 * number stored; 0 when a photo or its camera is unknown, a photo has no
 * features or fewer than 32 matches hold. A pair that has matches is left
 * alone and its count returned. A changed feature count is written to the
 * photo row. */
VEXA_API int32_t vexa_sift_match_pht(vexa_t *ctx, int32_t index, cascade_hash_t *hash);

/* The matching stage: matches the candidate pairs of the pair list (best
 * ntest first) in up to three spanning-forest passes until three pairs per
 * photo are accepted (32 or more verified matches), then tries fallback pairs
 * (nearest photos by position, else neighbours in image order) for photos
 * whose tracks stay weak. Matches go to the match store, pair rows to the
 * project, tie points grow pair by pair and are written at the end (also when
 * cancelled or failed). "SIFT_" diagnostics on stderr when
 * VARELTO_SIFT_DIAGNOSTICS is "1". 1 when finished; 0 when cancelled, on an
 * internal error (one stderr line), for a NULL context or fewer than 2
 * photos (then nothing is touched). */
VEXA_API int32_t vexa_sift_match_ortho_mst(vexa_t *ctx);
/* The same run. */
VEXA_API int32_t vexa_opencv_sift_match_ortho_mst(vexa_t *ctx);

/* Rebuilds the matched tie points from the stored matches of pairs: the n
 * pair indices of `pairs` (negative entries ignored) or, when pairs is NULL,
 * the first n pairs. Pairs are merged by match count, largest first; pairs
 * with fewer than featcfg.nmatch matches are left out. Two tracks that meet
 * through a match are joined unless they both observe one photo (a
 * conflicting edge, left apart). Prints "track merge: ..." on stderr, then
 * writes the tie points (and the pair table in the folder layout): that
 * write's result, 0 on failure. */
VEXA_API int32_t vexa_merge_sift_match(vexa_t *ctx, int32_t n, int32_t *pairs);

/* Overlapping-image search: candidate pairs from the similarity of the
 * photos' descriptors (up to 1024 per photo) in a vocabulary tree. A photo's
 * candidates are its most similar photos at a similarity of 0.01 or more,
 * best first, with the score trunc(similarity x 1024). */

/* Receives one candidate: (user data, id of the photo whose list it is, id
 * of the other photo, score). */
typedef void (*bow_pair_cb)(void *user, int32_t photo, int32_t other, int32_t score);

/* Rebuilds the pair list: at most featcfg.npair candidates per photo (a pair
 * proposed by both photos once, ntest the root mean square of both scores),
 * plus every earlier pair with stored matches (nfeat > 0), which keeps its
 * record with the new ntest (0 when no longer proposed); earlier pairs
 * without matches are dropped. The pair table is rewritten (a line on
 * stderr when it cannot be). 1 when the search ran to its end; 0 when it was
 * cancelled or memory ran out, leaving the pair list and the table as they
 * were. Running out of memory is reported on stderr and, inside a job, stops
 * the job as a cancel does. */
VEXA_API int32_t vexa_gen_pair(vexa_t *ctx);
/* Reports at most `limit` candidates for each photo whose mask byte (by
 * photo index) is non-zero through cb, photo by photo in index order; the
 * pair list and the table are left alone. 0 at once for a null context,
 * mask or callback or a limit below 1; else 1, or 0 when cancelled or memory
 * ran out (nothing is reported then). */
VEXA_API int32_t vexa_find_more_bow_pairs(vexa_t *ctx, const uint8_t *mask, int32_t limit, bow_pair_cb cb,
                                          void *user);

/* Converts n feature records into n rows of 128 floats, each descriptor
 * byte divided by 256. */
VEXA_API void feature_desc_to_float(int32_t n, const fpt_t *features, float *out);

/* Adds observations to the tie points (type 5, with coordinates) of the
 * oriented photos: a point inside a photo's trimmed box of visible points
 * that the photo does not observe yet is projected into it; the first stored
 * feature of the projection's grid cell whose descriptor lies within 30
 * degrees of the point's (the feature of its first observation) becomes the
 * new observation when it lies within 0.2 % of the photo's width and height
 * of the projection. Then the visibility lists are rebuilt, every tie point
 * is intersected again and the track file is rewritten (also when the run
 * was cancelled between photos). */
VEXA_API void vexa_sift_rematch(vexa_t *ctx);

/* Scores every pair whose ntest is 0: the unique cascade-hashing matches of
 * the first 1024 features of both photos, stored in ntest (-1 when there is
 * none) and in the pair's row. Pairs naming an unknown photo or a photo
 * without features stay untested; a cancel stops between pairs. */
VEXA_API void vexa_test_match(vexa_t *ctx);

/* Replaces the whole pair list (matched pairs included) with the photos'
 * most similar photos in a vocabulary tree trained on 1024 descriptors drawn
 * from each photo: at most featcfg.npair per photo at a similarity of 0.01
 * or more, ntest = trunc(similarity x 1024). Photos without features get no
 * pair. Rewrites the pair table; 1, or 0 with nothing changed when the
 * context holds no pair or no photo has features. */
VEXA_API int32_t vexa_sift_match_visual_index(vexa_t *ctx);

/* A match of feature positions (0-based) in a first and a second image with
 * its score (for guided matching the distance ratio d2 / d1). */
typedef struct idx_match_t {
    int32_t left;
    int32_t right;
    float score;
} idx_match_t;

/* Guided matching along epipolar lines: each feature of the first image is
 * compared only with second-image features near its epipolar line
 * l = F (u, v, 1)^T inside the second image (width x height pixels). Features
 * whose lines start within 8 pixels of each other share one candidate list
 * (every second-image feature at most once), gathered from 16-pixel cells
 * along the line; lists of 31 or fewer candidates give nothing. A feature is
 * matched to its nearest candidate (exact two-nearest-neighbour search on
 * squared descriptor distances, the earlier candidate on ties) when d2 / d1 >
 * ratio and that candidate lies within 0.002 x the larger image side of the
 * feature's own line. The first `count`
 * records are kept and the new ones appended, sorted by first-image position
 * (records must have room for count + n1); the records are the same in every
 * run and on any number of threads. Returns the new count and prints
 * "npair=<count>" on stdout; bad arguments return count unchanged. */
VEXA_API int32_t vexa_guided_sift_match(int32_t n1, const fpt_t *first, int32_t n2, const fpt_t *second,
                                        int32_t width, int32_t height, const double F[9], double ratio,
                                        int32_t count, idx_match_t *records);

/* Feature and matching-graph exchange files (plain text).
 *
 * Feature file, one per photo: <folder>/<image file name>.txt with a line
 * "<count> 128" and one line per feature "x y 1.0 0.0 d1 ... d128 ".
 * Matching graph, one file: per pair a line "<left name> <right name> f1 .. f9 "
 * (the pair's fundamental matrix), one line "i j" per match (0-based feature
 * positions) and an empty line. Progress runs through the context; problems
 * are reported on stderr. */

/* Writes the stored features of every photo (photos whose file cannot be
 * created are skipped). */
VEXA_API void vexa_export_features(vexa_t *ctx, const char *folder);
/* Replaces the stored features of every photo that has a readable feature
 * file by the file's features (ids 1, 2, ... in file order, colours from the
 * photo's image when it can be read); nf becomes the number of feature lines
 * read and the photo table is rewritten. Photos without a file, and files
 * whose header cannot be read, keep what is stored. */
VEXA_API void vexa_import_features(vexa_t *ctx, const char *folder);
/* Writes every pair of the project's pair table that has stored matches. */
VEXA_API void vexa_export_matching_graph(vexa_t *ctx, const char *path);
/* Replaces the pair list by the file's pairs (photos found by the ending of
 * their path) and stores their matches after a robust fundamental-matrix
 * check: with more than 31 inliers only the inliers are kept. */
VEXA_API void vexa_import_matching_graph(vexa_t *ctx, const char *path);
/* The same, taking the matches and the fundamental matrices as written. */
VEXA_API void vexa_import_matching_graph_verified(vexa_t *ctx, const char *path);

#ifdef __cplusplus
}
#endif
