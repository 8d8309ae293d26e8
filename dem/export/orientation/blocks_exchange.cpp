// The oriented block as a BlocksExchange 2.1 document: cameras as
// photogroups, photos with rotation and centre, tie points with their image
// measurements. Every text node is XML-escaped. Written under a temporary
// name and moved into place when complete.
#include <cstdio>
#include <cstring>
#include <string>

#include "dem.h"
#include "export/orientation/orientation_records.h"
#include "staged_file.h"
#include "vexa/geometry.h"
#include "vexamath.h"

namespace varelto::dem {
namespace {

// Writes M = D * R^T: the transpose of the stored rotation with its second and third rows negated,
// so M_ij = sign_i * R_ji. For zero angles, where R is the identity, M is diag(1, -1, -1).
void write_photo(FILE *f, const pht_t &p, const exori_t &pose)
{
    double R[9], Rt[9], M[9];
    static const double D[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    direction_cos(pose.phi, pose.omega, pose.kapa, R);
    matrix_transpose(R, Rt, 3, 3);
    matrix_mult(D, Rt, M, 3, 3, 3);
    std::fprintf(f, "\t\t\t\t<Photo>\n");
    std::fprintf(f, "\t\t\t\t\t<Id>%d</Id>\n", p.id);
    // The length is bounded by the array, so a path that fills it without a terminating zero is
    // not read past its end.
    std::fprintf(f, "\t\t\t\t\t<ImagePath>%s</ImagePath>\n", xml_escaped(std::string(p.path, strnlen(p.path, sizeof p.path))).c_str());
    std::fprintf(f, "\t\t\t\t\t<Pose>\n\t\t\t\t\t\t<Rotation>\n");
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) std::fprintf(f, "\t\t\t\t\t\t\t<M_%d%d>%.16f</M_%d%d>\n", r, c, M[3 * r + c], r, c);
    std::fprintf(f, "\t\t\t\t\t\t</Rotation>\n\t\t\t\t\t\t<Center>\n");
    std::fprintf(f, "\t\t\t\t\t\t\t<x>%.4f</x>\n\t\t\t\t\t\t\t<y>%.4f</y>\n\t\t\t\t\t\t\t<z>%.4f</z>\n", pose.xs, pose.ys,
                 pose.zs);
    std::fprintf(f, "\t\t\t\t\t\t</Center>\n\t\t\t\t\t</Pose>\n\t\t\t\t</Photo>\n");
}

// Writes one camera with the photos that name it in icam. The group is written even when no photo
// follows, and a photo without a usable pose is left out.
void write_photogroup(FILE *f, const vexa_t *ctx, const cam_t &cam)
{
    const cam_param_t &c = cam.calib;
    std::fprintf(f, "\t\t\t<Photogroup>\n");
    std::fprintf(f, "\t\t\t\t<Name>%s</Name>\n", xml_escaped(std::string(cam.name, strnlen(cam.name, sizeof cam.name))).c_str());
    std::fprintf(f, "\t\t\t\t<ImageDimensions>\n\t\t\t\t\t<Width>%d</Width>\n\t\t\t\t\t<Height>%d</Height>\n", c.width,
                 c.height);
    std::fprintf(f, "\t\t\t\t</ImageDimensions>\n");
    std::fprintf(f, "\t\t\t\t<FocalLength>%.16f</FocalLength>\n", focal_mm(cam));
    std::fprintf(f, "\t\t\t\t<PixelSize>%.16f</PixelSize>\n", c.px);
    // The stored offsets count from the image centre, with y upwards, while the document counts
    // from the top left corner. For 800 x 600 pixels and offsets (1.5, -2.5) this gives (401.5,
    // 302.5).
    std::fprintf(f, "\t\t\t\t<PrincipalPoint>\n\t\t\t\t\t<x>%.16f</x>\n\t\t\t\t\t<y>%.16f</y>\n", c.width / 2.0 + c.cx,
                 c.height / 2.0 - c.cy);
    std::fprintf(f, "\t\t\t\t</PrincipalPoint>\n\t\t\t\t<Distortion>\n");
    std::fprintf(f, "\t\t\t\t\t<K1>%.16f</K1>\n\t\t\t\t\t<K2>%.16f</K2>\n\t\t\t\t\t<K3>%.16f</K3>\n", c.k1, c.k2, c.k3);
    std::fprintf(f, "\t\t\t\t\t<P1>%.16f</P1>\n\t\t\t\t\t<P2>%.16f</P2>\n", c.p1, c.p2);
    std::fprintf(f, "\t\t\t\t</Distortion>\n");
    for (int i = 0; i < ctx->npht && ctx->pht; ++i) {
        const pht_t &p = ctx->pht[i];
        exori_t pose;
        // The pose is unset until photo_pose returns true, so that call has to stay ahead of
        // write_photo and decide whether it runs.
        if (p.icam == cam.id && photo_pose(ctx, p, pose)) write_photo(f, p, pose);
    }
    std::fprintf(f, "\t\t\t</Photogroup>\n");
}

void write_tie_points(FILE *f, const vexa_t *ctx)
{
    std::fprintf(f, "\t\t<TiePoints>\n");
    for (int i = 0; i < ctx->nwpt && ctx->wpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        // The same test selects the points here and in the checks of this export, so a change of
        // rule belongs in exported_tie_point.
        if (!exported_tie_point(w)) continue;
        std::fprintf(f, "\t\t\t<TiePoint>\n\t\t\t<Position>\n");
        std::fprintf(f, "\t\t\t\t<x>%.4f</x>\n\t\t\t\t<y>%.4f</y>\n\t\t\t\t<z>%.4f</z>\n", w.x, w.y, w.z);
        std::fprintf(f, "\t\t\t</Position>\n");
        for (int k = 0; k < w.nxpt; ++k) {
            const xpt_t &o = w.xpt[k];
            // Refers to the photo by the id that write_photo puts into its Id element, not by its
            // index in the store.
            std::fprintf(f, "\t\t\t\t<Measurement>\n\t\t\t\t\t<PhotoId>%d</PhotoId>\n", o.iphoto);
            std::fprintf(f, "\t\t\t\t\t<x>%.2f</x>\n\t\t\t\t\t<y>%.2f</y>\n\t\t\t\t</Measurement>\n", o.u, o.v);
        }
        std::fprintf(f, "\t\t\t</TiePoint>\n");
    }
    std::fprintf(f, "\t\t</TiePoints>\n");
}

}  // namespace
}  // namespace varelto::dem

// Builds the document in the order block name, photogroups, tie points, and returns 1 only after
// the commit. Any earlier return leaves the staged file uncommitted.
int vexa_export_blocks_exchange(vexa_t *ctx, const char *path)
{
    using namespace varelto::dem;
    if (!ctx || !path || !*path) return 0;
    varelto::StagedFile out(path);
    FILE *f = out.open();
    if (!f) return 0;
    // One flag governs both the definition and the SRSId inside the block, so the id 0 is not
    // referenced without being defined.
    const bool srs = ctx->poscfg.usepos != 0;
    std::fprintf(f, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<BlocksExchange version=\"2.1\">\n");
    if (srs) {
        std::fprintf(f, "\t<SpatialReferenceSystems>\n\t\t<SRS>\n\t\t\t<Id>0</Id>\n\t\t\t<Name>Proj.4 SRS</Name>\n");
        std::fprintf(f, "\t\t\t<Definition>%s</Definition>\n",
                     xml_escaped(std::string(ctx->projcfg.args, strnlen(ctx->projcfg.args, sizeof ctx->projcfg.args)))
                         .c_str());
        std::fprintf(f, "\t\t</SRS>\n\t</SpatialReferenceSystems>\n");
    }
    std::fprintf(f, "\t<Block>\n\t\t<Name>%s</Name>\n", xml_escaped(name_after_last_slash(ctx->path)).c_str());
    if (srs) std::fprintf(f, "\t\t<SRSId>0</SRSId>\n");
    std::fprintf(f, "\t\t<Photogroups>\n");
    for (int i = 0; i < ctx->ncam && ctx->cam; ++i) write_photogroup(f, ctx, ctx->cam[i]);
    std::fprintf(f, "\t\t</Photogroups>\n");
    // Brings a write error, such as a full disk, to light before the tie points are formatted; the
    // return skips the commit.
    if (std::fflush(f) != 0) return 0;
    write_tie_points(f, ctx);
    std::fprintf(f, "\t</Block>\n</BlocksExchange>\n");
    return out.commit() ? 1 : 0;
}
