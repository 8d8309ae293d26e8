/*
 * Turns the features of two photos into verified matches and fills the matrices of their pair
 * record. Putative matches from the device or the processor are thinned to one per right feature,
 * then RANSAC fits a fundamental matrix and a homography to them. If neither has enough inliers
 * spread widely enough over both photos, a radial check decides instead. The feature holder either
 * owns its arrays or borrows them from a cache, and its handles tell which. Thresholds, coverage
 * and model choice are separate functions that depend on their arguments alone.
 */
#include "pair_matching.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "../diagnostics.h"
#include "../radial/radial_check.h"
#include "descriptor_knn.h"
#include "gpu_matching.h"

namespace varelto {

namespace {

// The floor at every stage: ratio test, unique matches, coverage, required inliers and the final
// count.
constexpr int32_t kMinMatches = 32;
// Share of the photo's area that the inliers' bounding box must reach in both photos; for 4000 x
// 3000 pixels that is 960000.
constexpr double kMinCoverage = 0.08;

// Allocated with safe_calloc because release() hands the array to safe_free. Null stands for an
// empty vector as well as for a failed allocation.
fpt_t *copy_to_heap(const std::vector<fpt_t> &v)
{
    if (v.empty()) return nullptr;
    auto *a = static_cast<fpt_t *>(safe_calloc(v.size(), sizeof(fpt_t)));
    if (a) std::memcpy(a, v.data(), v.size() * sizeof(fpt_t));
    return a;
}

// Row i: the 128 descriptor bytes of feature i as values 0..255.
cv::Mat descriptor_matrix(const fpt_t *features, int32_t n)
{
    cv::Mat m(n, 128, CV_32F);
    for (int32_t i = 0; i < n; ++i) {
        float *row = m.ptr<float>(i);
        for (int c = 0; c < 128; ++c) row[c] = features[i].desc[c];
    }
    return m;
}

using Putative = SiftPutativeMatch;

// OpenCV's brute-force matcher on the L2 norm without cross-check, which the
// exact two-neighbour search replaces; any other matcher keeps its own search.
struct MatcherSettings : cv::BFMatcher {
    // The settings are protected in cv::BFMatcher. Member pointers formed through the derived
    // class have the base type, so they can be applied to a plain BFMatcher, where direct access
    // would not compile.
    static bool plain_l2(const cv::BFMatcher &m)
    {
        return m.*(&MatcherSettings::normType) == cv::NORM_L2 && !(m.*(&MatcherSettings::crossCheck));
    }
};

// The type has to match exactly, since a derived matcher may search in its own way. The cast is
// valid only after that test.
bool is_plain_l2_matcher(const cv::DescriptorMatcher &m)
{
    return typeid(m) == typeid(cv::BFMatcher) && MatcherSettings::plain_l2(static_cast<const cv::BFMatcher &>(m));
}

// Without a model the mask means nothing, so the count is 0 whatever it holds.
int32_t count_nonzero(const cv::Mat &model, const std::vector<uint8_t> &mask)
{
    if (model.empty()) return 0;
    return static_cast<int32_t>(std::count_if(mask.begin(), mask.end(), [](uint8_t m) { return m != 0; }));
}

// OpenCV can return an empty matrix or several stacked solutions; both are refused here.
bool is_3x3(const cv::Mat &m) { return !m.empty() && m.rows == 3 && m.cols == 3; }

// Row-major order: i = 5 is row 1, column 2. The conversion comes first because at<double> needs
// elements of that type.
void store_matrix(const cv::Mat &m, double *const dst[9])
{
    cv::Mat d;
    m.convertTo(d, CV_64F);
    for (int i = 0; i < 9; ++i) *dst[i] = d.at<double>(i / 3, i % 3);
}

std::vector<cv::Point2f> as_cv(const std::vector<SiftPoint2f> &p)
{
    std::vector<cv::Point2f> out(p.size());
    for (size_t i = 0; i < p.size(); ++i) out[i] = {p[i].x, p[i].y};
    return out;
}

}  // namespace

// The assignment releases this object's arrays before taking the others, so the members have to
// start out null.
SiftPairFeatures::SiftPairFeatures(SiftPairFeatures &&other) noexcept { *this = std::move(other); }

// Without the self-check, release() would drop the very arrays about to be taken. The source is
// left empty, so that each owned array keeps a single owner.
SiftPairFeatures &SiftPairFeatures::operator=(SiftPairFeatures &&other) noexcept
{
    if (this != &other) {
        release();
        left = std::exchange(other.left, nullptr);
        right = std::exchange(other.right, nullptr);
        nleft = std::exchange(other.nleft, 0);
        nright = std::exchange(other.nright, 0);
        left_handle = std::move(other.left_handle);
        right_handle = std::move(other.right_handle);
        other.left_handle.reset();
        other.right_handle.reset();
    }
    return *this;
}

// An array without a handle is owned and freed here; one with a handle belongs to the cache entry.
// The handles are reset last because they decide which case applies.
void SiftPairFeatures::release()
{
    if (!left_handle) safe_free(const_cast<fpt_t *>(left));
    if (!right_handle) safe_free(const_cast<fpt_t *>(right));
    left = right = nullptr;
    nleft = nright = 0;
    left_handle.reset();
    right_handle.reset();
}

// Copies both vectors, so the caller's may change afterwards. A failed copy gets count 0, which
// matching rejects as missing features.
void SiftPairFeatures::assign(const std::vector<fpt_t> &l, const std::vector<fpt_t> &r)
{
    release();
    left = copy_to_heap(l);
    nleft = left ? static_cast<int32_t>(l.size()) : 0;
    right = copy_to_heap(r);
    nright = right ? static_cast<int32_t>(r.size()) : 0;
}

void sift_load_pair_features(SiftPairFeatures &features, vexa_t *ctx, const pair_t &pair, SiftFeatureCache *cache)
{
    features.release();
    if (cache) {
        auto loader = [ctx](int32_t id) { return sift_feature_cache_load(ctx, id); };
        features.left_handle = cache->get(pair.left, loader);
        features.right_handle = cache->get(pair.right, loader);
        // An empty handle holds nothing: keep the record from freeing a
        // cached array through a null handle.
        if (features.left_handle) {
            features.left = features.left_handle->features;
            features.nleft = features.left_handle->count;
        }
        if (features.right_handle) {
            features.right = features.right_handle->features;
            features.nright = features.right_handle->count;
        }
        return;
    }
    // The array is stored even when the count is 0, so release() still frees a buffer that came
    // back without features.
    auto read = [ctx](int32_t id, const fpt_t *&array, int32_t &count) {
        fpt_t *a = nullptr;
        int capacity = 0;
        const int n = vexa_import_fpt_ext(ctx, id, &capacity, &a);
        array = a;
        count = n > 0 && a ? n : 0;
    };
    read(pair.left, features.left, features.nleft);
    read(pair.right, features.right, features.nright);
}

// The imported array is only a carrier: it is copied into out and freed at once. A failed import
// looks the same as a pair without matches, an empty vector and 0.
int32_t sift_load_stored_matches(vexa_t *ctx, int32_t index, std::vector<mpt_t> &out)
{
    out.clear();
    match_t *array = nullptr;
    int capacity = 0;
    const int n = vexa_import_match(ctx, index, &array, &capacity);
    if (n > 0 && array) out.assign(array, array + n);
    safe_free(array);
    return static_cast<int32_t>(out.size());
}

// Area of the inliers' bounding box over the photo's area. Inliers spanning 1000 x 600 pixels of
// 4000 x 3000 give 0.05, which is below the minimum. An unknown photo size or fewer than 32
// inliers gives 0.
double sift_inlier_coverage(const std::vector<SiftPoint2f> &points, const std::vector<uint8_t> &mask, int width,
                            int height)
{
    if (mask.size() != points.size() || width <= 0 || height <= 0) return 0.0;
    int n = 0;
    float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        if (!mask[i]) continue;
        const SiftPoint2f &p = points[i];
        // The first inlier seeds the box; starting from zeros would stretch it to the photo's
        // corner.
        if (n++ == 0) {
            x0 = x1 = p.x;
            y0 = y1 = p.y;
        } else {
            x0 = std::min(x0, p.x);
            x1 = std::max(x1, p.x);
            y0 = std::min(y0, p.y);
            y1 = std::max(y1, p.y);
        }
    }
    if (n < kMinMatches) return 0.0;
    return (static_cast<double>(x1) - x0) * (static_cast<double>(y1) - y0) /
           (static_cast<double>(width) * height);
}

// The mean side times 0.0008, held between 1.5 and 4 pixels. A 4000 x 3000 photo gives 3500 x
// 0.0008 = 2.8, and an unknown size counts as a side sum of 4000, which gives 1.6.
double sift_ransac_threshold(int width, int height)
{
    const double s = width > 0 || height > 0 ? static_cast<double>(width) + height : 4000.0;
    return std::max(std::min(0.5 * s * 0.0008, 4.0), 1.5);
}

// 35 percent rounded up, but at least 32: 101 matches need 36, and 80 need 32 rather than 28.
int32_t sift_required_count(int32_t n)
{
    return std::max<int32_t>(kMinMatches, static_cast<int32_t>(std::ceil(0.35 * n)));
}

// Returns 1 for the fundamental matrix, 2 for the homography, 0 for neither. When both have enough
// inliers, the fundamental matrix needs a lead of 10 percent: 110 against 100 wins, 109 loses. The
// long long factors keep the products from overflowing.
int sift_choose_model(int32_t inliers_f, int32_t inliers_h, int32_t required)
{
    if (inliers_f >= required)
        return inliers_h < required || 10LL * inliers_f >= 11LL * inliers_h ? 1 : 2;
    return inliers_h >= required ? 2 : 0;
}

void sift_report_pair(const SiftPairReport &r, const char *reason)
{
    if (!sift_diagnostics_enabled()) return;
    std::fprintf(stderr,
                 "SIFT_PAIR left=%d right=%d features=%d,%d ratio=%d unique=%d F=%d H=%d required=%d "
                 "coverage=%.6f,%.6f accepted=%d reason=%s\n",
                 r.left, r.right, r.nleft, r.nright, r.ratio, r.unique, r.inliers_f, r.inliers_h, r.required,
                 r.coverage_left, r.coverage_right, r.accepted, reason);
}

// The sums are formed as int, so they cannot wrap: 200 and 100 give 150, stored as -106 in the
// signed field.
mpt_t sift_make_match(const fpt_t &l, const fpt_t &r)
{
    mpt_t m{};
    m.left = l.id;
    m.right = r.id;
    m.u1 = l.u;
    m.v1 = l.v;
    m.u2 = r.u;
    m.v2 = r.v;
    // Halved sums of the unsigned channel values, kept as their bit pattern.
    m.red = static_cast<int8_t>(static_cast<uint8_t>((l.red + r.red) / 2));
    m.green = static_cast<int8_t>(static_cast<uint8_t>((l.green + r.green) / 2));
    m.blue = static_cast<int8_t>(static_cast<uint8_t>((l.blue + r.blue) / 2));
    return m;
}

// Returns the match count, which is also left in pair->nfeat, with the matches in out. A negative
// index neither reads nor stores matches in the project, so batch jobs can work on copies of the
// record. Preloaded features are only read and stay with the caller.
int32_t sift_match_pair(vexa_t *ctx, pair_t *pair, int32_t index, cv::DescriptorMatcher *matcher, int device,
                        std::vector<mpt_t> &out, SiftPairFeatures *preloaded, SiftMatchWorker *worker)
{
    out.clear();
    if (index >= 0 && pair->nfeat > 0) return sift_load_stored_matches(ctx, index, out);

    SiftPairFeatures local;
    SiftPairFeatures &features = preloaded ? *preloaded : local;
    if (!preloaded) sift_load_pair_features(local, ctx, *pair, nullptr);

    SiftPairReport report;
    report.left = pair->left;
    report.right = pair->right;
    report.nleft = features.nleft;
    report.nright = features.nright;
    report.accepted = pair->nfeat;
    // Clears the count and the matches but leaves the record's matrices as they were; returns 0 so
    // that callers can return its result directly.
    auto reject = [&](const char *reason) {
        report.accepted = pair->nfeat;
        sift_report_pair(report, reason);
        pair->nfeat = 0;
        out.clear();
        return 0;
    };
    if (features.nleft < 1 || features.nright < 1 || !features.left || !features.right)
        return reject("missing_features");

    // Putative matches: on the device, or two nearest neighbours on the
    // processor (also when the device fails); ratio test.
    std::vector<Putative> kept;
    if (device < 0 || !sift_gpu_putative_matches(device, worker, features, kept)) {
        if (!matcher || is_plain_l2_matcher(*matcher)) {
            std::vector<DescriptorNeighbours> knn;
            descriptor_knn2(features.left, features.nleft, features.right, features.nright, knn);
            for (size_t i = 0; i < knn.size(); ++i) {
                const DescriptorNeighbours &k = knn[i];
                // A lone neighbour has no second distance to be compared with, so it cannot pass
                // the ratio test.
                if (k.count < 2) continue;
                // 0.8 on distances is the same test as 0.64 on the device's squared ones.
                // Distances 200 and 260 pass, since 200 < 208.
                if (k.distance[0] < 0.8f * k.distance[1])
                    kept.push_back({static_cast<int32_t>(i), k.train[0], k.distance[0]});
            }
        } else {
            const cv::Mat q = descriptor_matrix(features.left, features.nleft);
            const cv::Mat t = descriptor_matrix(features.right, features.nright);
            std::vector<std::vector<cv::DMatch>> knn;
            matcher->knnMatch(q, t, knn, 2);
            for (const auto &k : knn) {
                if (k.size() < 2) continue;
                if (k[0].distance < 0.8f * k[1].distance)
                    kept.push_back({k[0].queryIdx, k[0].trainIdx, k[0].distance});
            }
        }
    }
    report.ratio = static_cast<int32_t>(kept.size());
    // The later steps can only reduce the number, so too few matches here settle the result before
    // any model is fitted.
    if (report.ratio < kMinMatches) return reject("ratio_support");

    // At most one match per right feature: the closest, the earlier on ties.
    std::vector<int32_t> best(static_cast<size_t>(features.nright), -1);
    for (size_t k = 0; k < kept.size(); ++k) {
        const int32_t j = kept[k].right;
        if (j < 0 || j >= features.nright) continue;
        int32_t &b = best[static_cast<size_t>(j)];
        if (b < 0 || kept[k].distance < kept[static_cast<size_t>(b)].distance) b = static_cast<int32_t>(k);
    }
    std::vector<Putative> unique;
    // Walking best in index order sorts the unique matches by right feature, and the output keeps
    // that order.
    for (int32_t b : best)
        if (b >= 0) unique.push_back(kept[static_cast<size_t>(b)]);
    const int32_t n = static_cast<int32_t>(unique.size());
    report.unique = n;
    if (n < kMinMatches) return reject("unique_support");

    // From here on, index k means the same match in unique, in both point lists and in every mask.
    std::vector<SiftPoint2f> p1(unique.size()), p2(unique.size());
    for (size_t k = 0; k < unique.size(); ++k) {
        const fpt_t &a = features.left[unique[k].left];
        const fpt_t &b = features.right[unique[k].right];
        p1[k] = {static_cast<float>(a.u), static_cast<float>(a.v)};
        p2[k] = {static_cast<float>(b.u), static_cast<float>(b.v)};
    }
    const pht_t *lp = vexa_get_pht(ctx, pair->left);
    const pht_t *rp = vexa_get_pht(ctx, pair->right);
    // A photo that is not found gets size 0, hence coverage 0, so both plain models fail and the
    // radial check decides.
    const int lw = lp ? lp->width : 0, lh = lp ? lp->height : 0;
    const int rw = rp ? rp->width : 0, rh = rp ? rp->height : 0;
    const double t = sift_ransac_threshold(lw, lh);

    const std::vector<cv::Point2f> c1 = as_cv(p1), c2 = as_cv(p2);
    std::vector<uint8_t> mask_f, mask_h;
    cv::Mat F = cv::findFundamentalMat(c1, c2, cv::FM_RANSAC, t, 0.99, mask_f);
    cv::Mat H = cv::findHomography(c1, c2, cv::RANSAC, t, mask_h, 2000, 0.99);
    // A failed estimate can leave its mask empty; the coverage and inlier loops need one entry per
    // match.
    if (mask_f.size() != p1.size()) mask_f.assign(p1.size(), 0);
    if (mask_h.size() != p1.size()) mask_h.assign(p1.size(), 0);
    const int32_t uf = count_nonzero(F, mask_f), uh = count_nonzero(H, mask_h);
    const int32_t r = sift_required_count(n);
    report.inliers_f = uf;
    report.inliers_h = uh;
    report.required = r;

    int model = sift_choose_model(uf, uh, r);
    // Kept only for the rejection reason: whether a model was found but poorly spread, or none had
    // enough inliers.
    const int first_choice = model;
    std::vector<uint8_t> mask;
    bool covered = false;
    if (model != 0) {
        auto coverage = [&](int m, double &cl, double &cr) {
            const std::vector<uint8_t> &mk = m == 1 ? mask_f : mask_h;
            cl = sift_inlier_coverage(p1, mk, lw, lh);
            cr = sift_inlier_coverage(p2, mk, rw, rh);
            return cl >= kMinCoverage && cr >= kMinCoverage;
        };
        covered = coverage(model, report.coverage_left, report.coverage_right);
        if (!covered) {
            const int other = model == 1 ? 2 : 1;
            double ol = 0, orr = 0;
            // The other model may step in only if it has the required inliers itself and covers
            // both photos. Its coverage goes to the report only then.
            if ((other == 1 ? uf : uh) >= r && coverage(other, ol, orr)) {
                model = other;
                report.coverage_left = ol;
                report.coverage_right = orr;
                covered = true;
            }
        }
        mask = model == 1 ? mask_f : mask_h;
    }

    bool radial = false;
    if (!covered) {
        std::vector<sift_radial::Point> r1(p1.size()), r2(p2.size());
        for (size_t k = 0; k < p1.size(); ++k) {
            r1[k] = {p1[k].x, p1[k].y};
            r2[k] = {p2[k].x, p2[k].y};
        }
        // One lens model is shared only when both photos name the same camera, numbered from 1,
        // and have equal sizes.
        const bool shared = lp && rp && lp->icam >= 1 && lp->icam == rp->icam && lw == rw && lh == rh;
        sift_radial::Report rr;
        if (shared)
            sift_radial::check_shared(rr, r1, r2, {lw, lh}, {rw, rh}, t, r, 0.35);
        else
            sift_radial::check_independent(rr, r1, r2, {lw, lh}, {rw, rh}, t, r, 0.35);
        sift_radial::report_diagnostics(pair->left, pair->right, shared, rr, r);
        if (rr.inliers == 0 || rr.mask.size() != p1.size())
            return reject(first_choice != 0 ? "coverage" : "geometric_model");
        mask = rr.mask;
        report.coverage_left = sift_inlier_coverage(p1, mask, lw, lh);
        report.coverage_right = sift_inlier_coverage(p2, mask, rw, rh);
        radial = true;
    }

    std::vector<size_t> inliers;
    for (size_t k = 0; k < mask.size(); ++k)
        if (mask[k]) inliers.push_back(k);

    // Refits the chosen model to its inliers alone, without RANSAC. The mask is not recomputed, so
    // the set of matches stays as selected.
    if (!radial) {
        std::vector<cv::Point2f> i1, i2;
        for (size_t k : inliers) {
            i1.push_back(c1[k]);
            i2.push_back(c2[k]);
        }
        cv::Mat refit;
        if (model == 1 && i1.size() >= 8)
            refit = cv::findFundamentalMat(i1, i2, cv::FM_8POINT, 3.0, 0.99);
        else if (model == 2 && i1.size() >= 4)
            refit = cv::findHomography(i1, i2, 0, 3.0, cv::noArray(), 2000, 0.995);
        // If the refit fails, the RANSAC matrix remains in use.
        if (is_3x3(refit)) (model == 1 ? F : H) = refit;
    }

    for (size_t k : inliers)
        out.push_back(sift_make_match(features.left[unique[k].left], features.right[unique[k].right]));

    // The plain models have at least 32 inliers by now through sift_required_count, so this test
    // matters for the radial mask.
    if (static_cast<int32_t>(out.size()) < kMinMatches) {
        pair->nfeat = 0;
        out.clear();
    } else {
        double *const f[9] = {&pair->f1, &pair->f2, &pair->f3, &pair->f4, &pair->f5,
                              &pair->f6, &pair->f7, &pair->f8, &pair->f9};
        double *const h[9] = {&pair->h1, &pair->h2, &pair->h3, &pair->h4, &pair->h5,
                              &pair->h6, &pair->h7, &pair->h8, &pair->h9};
        // Cleared first so that no matrix of an earlier match survives; a radial result leaves all
        // eighteen at zero.
        for (int i = 0; i < 9; ++i) *f[i] = *h[i] = 0.0;
        if (!radial) {
            // The fundamental matrix is stored only when it was chosen, whereas a valid homography
            // is stored beside either choice.
            if (model == 1 && is_3x3(F)) store_matrix(F, f);
            if (is_3x3(H)) store_matrix(H, h);
        }
        pair->nfeat = static_cast<int32_t>(out.size());
        if (index >= 0) {
            vexa_export_match(ctx, pair->left, pair->right, pair->nfeat, out.data());
            vexa_update_pair(ctx, index);
        }
    }
    report.accepted = pair->nfeat;
    sift_report_pair(report, "accepted");
    return pair->nfeat;
}

}  // namespace varelto
