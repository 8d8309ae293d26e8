// Matching of one chosen pair with the cascade-hashing matcher and the
// engine's robust estimators (the photo-pair dialog's "match" action).

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "features/hashing/cascade_hash.h"
#include "features/matching/pair_matching.h"
#include "track_merge.h"
#include "vexa/features.h"
#include "vexa/geometry.h"

namespace varelto {

namespace {

// Applied three times below: to the matches left after the right-feature filter, to the inliers of
// F and to the inliers of H. With 31 at one of these gates the call returns 0.
constexpr int32_t kMinMatches = 32;

// The guarded-heap feature array of one photo.
struct PhotoFeatures {
    // The struct owns the array that the import allocates, so early returns and exceptions release
    // it too. Pass it by reference, since a copy would free the same array twice.
    ~PhotoFeatures() { safe_free(features); }
    fpt_t *features = nullptr;
    int count = 0;
    std::vector<float> desc;  // count x 128, bytes / 256
};

// Reads the photo's features, correcting a stale feature count in its row;
// false when the photo or its camera is unknown or it has no feature.
bool read_photo(vexa_t *ctx, int32_t id, PhotoFeatures &out, pht_t *&photo, cam_t *&cam)
{
    photo = vexa_get_pht(ctx, id);
    cam = photo ? vexa_get_cam(ctx, photo->icam) : nullptr;
    if (!photo || !cam) return false;
    int capacity = 0;
    const int read = vexa_import_fpt_ext(ctx, id, &capacity, &out.features);
    // Features that cannot be read leave the photo's count as it is.
    if (read < 0) return false;
    // The row is updated before the empty check, so a photo whose import yields 0 features gets nf
    // = 0 stored even though the function then returns false.
    out.count = read;
    if (out.count != photo->nf) {
        photo->nf = out.count;
        vexa_update_photo(ctx, id);
    }
    if (out.count < 1 || !out.features) return false;
    out.desc.resize(static_cast<size_t>(out.count) * 128);
    feature_desc_to_float(out.count, out.features, out.desc.data());
    return true;
}

int32_t sift_match_pht(vexa_t *ctx, int32_t index, cascade_hash_t *hash)
{
    // An index outside the pair array gives 0, the same result as a pair that fails to match.
    if (index < 0 || index >= ctx->npair) return 0;
    pair_t *pair = &ctx->pair[index];
    // A pair that already has matches is not computed again; its stored count is the answer. To
    // force a new run, nfeat must first be below 1.
    if (pair->nfeat >= 1) return pair->nfeat;

    PhotoFeatures left, right;
    pht_t *lp = nullptr, *rp = nullptr;
    cam_t *lc = nullptr, *rc = nullptr;
    if (!read_photo(ctx, pair->left, left, lp, lc)) return 0;
    if (!read_photo(ctx, pair->right, right, rp, rc)) return 0;

    // The result buffer has one slot per left feature, so the matcher has room for at most
    // left.count matches.
    std::vector<CascadeMatch> found(static_cast<size_t>(left.count));
    const int32_t n = cascade_hash_match(hash, 1.25f, pair->left, left.count, left.desc.data(), pair->right,
                                         right.count, right.desc.data(), found.data());
    std::vector<IndexMatch> matches(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) matches[k] = {found[k].first, found[k].second, found[k].ratio};
    // Two left features may have chosen the same right one. The filter packs the survivors at the
    // front, so from here on just the first `kept` entries of matches count.
    const int32_t kept = unique_right_matches(left.features, right.features, matches.data(), n);
    if (kept < kMinMatches) return 0;

    std::vector<xpt_t> obs1(static_cast<size_t>(kept)), obs2(static_cast<size_t>(kept));
    for (int32_t k = 0; k < kept; ++k) {
        const fpt_t &a = left.features[matches[k].left];
        const fpt_t &b = right.features[matches[k].right];
        obs1[k].u = a.u;
        obs1[k].v = a.v;
        obs2[k].u = b.u;
        obs2[k].v = b.v;
        // Both observations are converted in place, each with the nominal parameters of its own
        // photo's camera, before F and H are estimated from them.
        inner_orientation(&lc->nominal, &obs1[k], &obs1[k], 2);
        inner_orientation(&rc->nominal, &obs2[k], &obs2[k], 2);
    }
    // The tolerance is 0.2 % of the mean of height and width: a 4000 x 6000 photo gives 10000 *
    // 0.002 / 2 = 10. The left photo's size sets it for both sides.
    const double e = (static_cast<double>(lp->height) + lp->width) * 0.002 / 2.0;
    std::vector<uint8_t> mask_f(static_cast<size_t>(kept), 0), mask_h(static_cast<size_t>(kept), 0);
    double F[9] = {0}, H[9] = {0};
    const int uf = getfnpt(kept, obs1.data(), obs2.data(), 0.65, e, F, mask_f.data());
    double *const f[9] = {&pair->f1, &pair->f2, &pair->f3, &pair->f4, &pair->f5,
                          &pair->f6, &pair->f7, &pair->f8, &pair->f9};
    // F is copied to the pair before its inliers are checked, so the in-memory pair changes even
    // when the call returns 0. vexa_update_pair is reached only on success.
    for (int i = 0; i < 9; ++i) *f[i] = F[i];
    if (uf < kMinMatches) return 0;
    const int uh = gethnpt(kept, obs1.data(), obs2.data(), 0.65, e, H, mask_h.data());
    double *const h[9] = {&pair->h1, &pair->h2, &pair->h3, &pair->h4, &pair->h5,
                          &pair->h6, &pair->h7, &pair->h8, &pair->h9};
    for (int i = 0; i < 9; ++i) *h[i] = H[i];
    // H acts as a gate and fills h1 to h9; its mask does not select matches. The exported ones are
    // the inliers of F.
    if (uh < kMinMatches) return 0;

    std::vector<mpt_t> out;
    for (int32_t k = 0; k < kept; ++k)
        if (mask_f[k]) out.push_back(sift_make_match(left.features[matches[k].left], right.features[matches[k].right]));
    const int32_t count = static_cast<int32_t>(out.size());
    // The export comes before nfeat is set. If it fails, nfeat stays below 1 and a later call
    // computes the pair again instead of returning a count without stored matches.
    if (vexa_export_match(ctx, pair->left, pair->right, count, out.data()) != 1) return 0;
    pair->nfeat = count;
    vexa_update_pair(ctx, index);
    return count;
}

}  // namespace

}  // namespace varelto

int32_t vexa_sift_match_pht(vexa_t *ctx, int32_t index, cascade_hash_t *hash)
{
    // Exceptions, such as a failed vector allocation, end here and become 0 with a line on stderr.
    // Unwinding has by then released the feature arrays.
    if (!ctx || !hash || !hash->state) return 0;
    try {
        return varelto::sift_match_pht(ctx, index, hash);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexa_sift_match_pht: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "vexa_sift_match_pht: unexpected failure\n");
    }
    return 0;
}
