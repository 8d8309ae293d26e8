// The depth cache folder and its manifest.
#include "dense/depthmap/depth_cache.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/util/path_util.h"
#include "vexa/cameras.h"
#include "vexa/store.h"
#include "vexa/util.h"

namespace varelto::mvs {
namespace {

// Ties depth maps on disk to the settings and scene they were made from, so that a run can tell
// whether they may be reused. The settings become key=value lines and the scene is folded into one
// hash line; depth_cache_required_lines joins the two, and the writer stores exactly that list.
// The checker looks for each required line in the stored text. Writing and removing both reach the
// manifest through the cache folder, which is created on the way if needed.
constexpr const char *kManifestName = "manifest.txt";
constexpr std::streamoff kMaxManifestBytes = 64 * 1024;

// Default stream formatting keeps six significant digits, so 0.01f becomes "0.01" whatever its
// exact binary value.
std::string float_text(float v)
{
    std::ostringstream s;
    s << v;
    return s.str();
}

// 64-bit FNV-1a.
class Fnv1a {
public:
    // The state carries over between calls, so feeding data in pieces gives the same hash as
    // feeding it at once; only the byte order counts.
    void bytes(const void *data, size_t n)
    {
        const auto *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < n; ++i) {
            h_ ^= p[i];
            h_ *= 1099511628211ull;
        }
    }
    void i64(int64_t v) { bytes(&v, sizeof v); }
    void f64(double v) { bytes(&v, sizeof v); }
    // The length goes in first so that neighbouring texts cannot run together: "ab", "c" feeds 2,
    // ab, 1, c, while "a", "bc" feeds 1, a, 2, bc. Null hashes like an empty text.
    void text(const char *s)
    {
        const size_t n = s ? std::strlen(s) : 0;
        i64(static_cast<int64_t>(n));
        bytes(s, n);
    }
    uint64_t value() const { return h_; }

private:
    uint64_t h_ = 14695981039346656037ull;
};

const cam_t *camera_of(const vexa_t *ctx, int camera_id)
{
    // A null context or camera table ends the loop before its first step, which gives null.
    for (int i = 0; ctx && ctx->cam && i < ctx->ncam; ++i)
        if (ctx->cam[i].id == camera_id) return &ctx->cam[i];
    return nullptr;
}

const pht_t *photo_of(vexa_t *ctx, const SceneImage &im)
{
    // The remembered index is used only while it is in range and the record there still carries
    // the same photo id; otherwise the photo is looked up by id.
    if (ctx && ctx->pht && im.photo_index >= 0 && im.photo_index < ctx->npht &&
        ctx->pht[im.photo_index].id == im.photo_id)
        return &ctx->pht[im.photo_index];
    return ctx ? vexa_get_pht(ctx, im.photo_id) : nullptr;
}

void hash_block(Fnv1a &h, const cam_param_t &c)
{
    h.i64(c.width);
    h.i64(c.height);
    // The order of the fields is part of the digest: reordering or adding one makes existing
    // manifests mismatch.
    for (double v : {c.fx, c.fy, c.px, c.cx, c.cy, c.p1, c.p2, c.k1, c.k2, c.k3, c.k4}) h.f64(v);
    h.i64(c.type);
}

std::string manifest_path(vexa_t *ctx)
{
    char folder[VEXA_DAT_PATH_MAX];
    depth_cache_folder(ctx, folder, sizeof folder);
    // Without this test an empty folder would yield the bare name "manifest.txt", a file in the
    // working directory.
    return folder[0] ? join_path(folder, kManifestName) : std::string();
}

}  // namespace

void depth_cache_folder(vexa_t *ctx, char *buf, size_t size)
{
    if (!buf || size < 1) return;
    // Emptied first, so that each later early return leaves an empty string.
    buf[0] = '\0';
    if (!ctx) return;
    char depth[VEXA_DAT_PATH_MAX];
    depth[0] = '\0';
    vexa_get_dat_path(ctx, VEXA_DAT_DEPTH, depth);
    std::string path = depth;
    if (path.empty()) return;
    // "/p/depth.qvb" becomes "/p/depth/tessio_like", and "/p/depth/" also becomes
    // "/p/depth/tessio_like".
    const std::string ext = ".qvb";
    if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0)
        path = path.substr(0, path.size() - ext.size()) + "/tessio_like";
    else
        path += "tessio_like";  // a folder path ending in a separator
    // The extra 1 is the terminator. The test comes before the folder is created, so a path that
    // does not fit leaves nothing on disk.
    if (path.size() + 1 > size) return;
    createdir(path.c_str());
    if (!file_exists(path.c_str())) mkdir(path.c_str(), 0777);
    std::memcpy(buf, path.c_str(), path.size() + 1);
}

std::string join_path(const char *folder, const char *name)
{
    const std::string f = folder ? folder : "";
    const std::string n = name ? name : "";
    if (!f.empty() && f.back() == '\\') return f + n;
    return path_join(f, n);
}

std::vector<std::string> depth_cache_manifest_lines(const DepthOptions &o)
{
    std::ostringstream text;
    // Lines are compared as whole text, so a changed key, number format or version value makes
    // older manifests mismatch.
    text << "algorithm_version=11\n"
         << "sample_step=" << o.sample_step << "\n"
         << "iterations=" << o.iterations << "\n"
         << "pyramid_levels=" << o.pyramid_levels << "\n"
         << "geometric_iterations=" << o.geometric_iterations << "\n"
         << "geometric_depth_tolerance=" << float_text(o.geometric_depth_tolerance) << "\n"
         << "use_cuda=" << (o.use_cuda ? 1 : 0) << "\n"
         << "max_neighbors=" << o.max_neighbors << "\n"
         << "max_fusion_neighbors=" << o.max_fusion_neighbors << "\n"
         << "ncc_threshold_keep=" << float_text(o.ncc_threshold_keep) << "\n"
         << "depth_diff_threshold=" << float_text(o.depth_diff_threshold) << "\n"
         << "random_iterations=" << static_cast<unsigned>(o.random_iterations) << "\n"
         << "random_depth_ratio=" << float_text(o.random_depth_ratio) << "\n";
    std::vector<std::string> lines;
    std::istringstream in(text.str());
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

uint64_t depth_cache_scene_digest(vexa_t *ctx, const Scene &scene)
{
    Fnv1a h;
    h.i64(static_cast<int64_t>(scene.images.size()));
    for (const SceneImage &im : scene.images) {
        h.i64(im.photo_id);
        h.text(im.path);
        h.i64(im.width);
        h.i64(im.height);
        const cam_t *cam = camera_of(ctx, im.camera_id);
        // A presence flag precedes the optional block, so a missing camera differs from one whose
        // fields are all zero.
        h.i64(cam ? 1 : 0);
        if (cam) hash_block(h, cam->calib);
        for (double v : {im.xs, im.ys, im.zs, im.phi, im.omega, im.kapa}) h.f64(v);
        const pht_t *p = photo_of(ctx, im);
        h.i64(p ? 1 : 0);
        if (p)
            for (float v : {p->a1, p->a2, p->a3, p->hb1, p->hb2, p->hb3}) h.f64(v);
        char mask[1024];
        mask[0] = '\0';
        if (ctx) vexa_get_mask_path(ctx, im.photo_id, mask);
        struct stat st {};
        // The mask counts by size and modification time, not content: saving it again unchanged
        // still changes the digest. No mask path and a path that cannot be read by stat both hash
        // as 0.
        if (mask[0] && stat(mask, &st) == 0) {
            h.i64(1);
            h.i64(static_cast<int64_t>(st.st_size));
            h.i64(static_cast<int64_t>(st.st_mtim.tv_sec));
            h.i64(static_cast<int64_t>(st.st_mtim.tv_nsec));
        } else {
            h.i64(0);
        }
    }
    h.i64(static_cast<int64_t>(scene.reference_views.size()));
    for (const ReferenceView &v : scene.reference_views) {
        h.i64(v.image_index);
        h.i64(static_cast<int64_t>(v.neighbors.size()));
        // Neighbour order matters: {3, 5} and {5, 3} give different digests.
        for (const NeighborView &n : v.neighbors) h.i64(n.image_index);
    }
    return h.value();
}

std::string scene_digest_line(uint64_t digest)
{
    char line[64];
    // Zero-padded to 16 digits, so 255 gives "scene_digest=00000000000000ff".
    std::snprintf(line, sizeof line, "scene_digest=%016llx", static_cast<unsigned long long>(digest));
    return line;
}

std::vector<std::string> depth_cache_required_lines(vexa_t *ctx, const Scene &scene, const DepthOptions &options)
{
    auto lines = depth_cache_manifest_lines(options);
    lines.push_back(scene_digest_line(depth_cache_scene_digest(ctx, scene)));
    return lines;
}

ManifestCheck check_depth_cache_manifest(const std::string &path, const std::vector<std::string> &required,
                                         std::string *first_missing)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return ManifestCheck::missing;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure. A file of exactly 65536 bytes is still read.
    if (size < 0 || size > kMaxManifestBytes) return ManifestCheck::missing;
    in.seekg(0, std::ios::beg);
    std::set<std::string> present;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) present.insert(line);
    }
    // Reaching the end of the file does not set bad(); a real read error does, and must not pass
    // for a mismatch on half-read text.
    if (in.bad()) return ManifestCheck::missing;
    for (const std::string &line : required)
        if (!present.count(line)) {
            if (first_missing) *first_missing = line;
            return ManifestCheck::mismatch;
        }
    return ManifestCheck::match;
}

bool write_depth_cache_manifest(vexa_t *ctx, const Scene &scene, const DepthOptions &options)
{
    const std::string path = manifest_path(ctx);
    if (path.empty()) return false;
    const std::string temp = path + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        for (const std::string &line : depth_cache_required_lines(ctx, scene, options)) out << line << '\n';
        // Flushing here brings buffered write errors out before the test below, while the
        // temporary file can still be dropped.
        out.flush();
        if (!out) {
            out.close();
            std::remove(temp.c_str());
            return false;
        }
    }
    // The stream's scope has ended, so the file is closed and complete before it takes the
    // manifest's name.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

bool remove_depth_cache_manifest(vexa_t *ctx)
{
    const std::string path = manifest_path(ctx);
    if (path.empty()) return true;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // Success is judged by absence, since remove also returns false when there was no file to
    // begin with.
    return !std::filesystem::exists(path, ec);
}

}  // namespace varelto::mvs
