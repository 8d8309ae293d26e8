// block-small as an oriented project on disk with its true tie points and a
// tile grid at dense level 1, for the tests of the dense-stage views,
// clusters and voxel points.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "densestore/testing/densestore_fixture.h"

namespace varelto::test {

class SmallBlockViews : public testing::Test {
protected:
    // Tie points from every `stride`-th surface point of gt_points.ply.
    void SetUp() override { set_up(10); }
    void set_up(int stride, int edition = 1)
    {
        VARELTO_REQUIRE(small_block(), "shared data set 'block-small' is absent");
        pr = std::make_unique<Project>(edition, 0);
        ASSERT_TRUE(pr->ok);
        ASSERT_GT(truth::fill_oriented_project(ctx(), block(), 3, stride), 1000);
        ctx()->featcfg.level = 1;
        ASSERT_GT(vexa_gen_tile(ctx()), 0);
    }
    vexa_t *ctx() { return pr->ctx.get(); }
    const truth::Block &block() { return *small_block(); }
    // A view of photo `id` at the dense level with its camera.
    dense_image_t view(int id)
    {
        const pht_t *p = vexa_get_pht(ctx(), id);
        dense_image_t im{};
        im.width = p->width >> ctx()->featcfg.level;
        im.height = p->height >> ctx()->featcfg.level;
        EXPECT_EQ(cal_param_KRT(ctx(), id, &im), 1);
        return im;
    }
    std::array<double, 3> grid(double x, double y, double z)
    {
        const double e = ctx()->unit * ctx()->res;
        return {(x - ctx()->minx) / e, (y - ctx()->miny) / e, (z - ctx()->minz) / e};
    }
    // The camera-frame point of a grid point, in double from the float camera.
    static std::array<double, 3> camera(const dense_image_t &im, const std::array<double, 3> &g)
    {
        std::array<double, 3> c{};
        for (int r = 0; r < 3; ++r)
            c[r] = double(im.R[3 * r]) * g[0] + double(im.R[3 * r + 1]) * g[1] + double(im.R[3 * r + 2]) * g[2] +
                   double(im.T[r]);
        return c;
    }
    std::unique_ptr<Project> pr;
};

}  // namespace varelto::test

#include <opencv2/imgcodecs.hpp>

#include "vexa/cameras.h"

namespace varelto::test {

// A project on disk whose photos are small grey PNG files: photo i is
// uniformly i * 25 in every channel, 64 x 48 pixels, taken by one camera
// without distortion (fx = fy = 1000) straight down from `height` over
// (500.5, 500.5).
class SyntheticPhotos {
public:
    static constexpr int kWidth = 64, kHeight = 48;

    explicit SyntheticPhotos(int photos, int edition = 1) : pr(edition, 0)
    {
        cam_t cam{};
        std::snprintf(cam.name, sizeof cam.name, "synthetic");
        cam.calib.width = kWidth;
        cam.calib.height = kHeight;
        cam.calib.fx = cam.calib.fy = 1000;
        cam.nominal = cam.calib;
        const int cam_id = vexa_insert_cam_direct(ctx(), &cam);
        for (int i = 1; i <= photos; ++i) {
            pht_t p{};
            const std::string file = pr.dir.file("p" + std::to_string(i) + ".png");
            cv::imwrite(file, cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar::all(i * 25)));
            std::snprintf(p.path, sizeof p.path, "%s", file.c_str());
            p.width = kWidth;
            p.height = kHeight;
            p.icam = cam_id;
            p.scale = 1;
            p.ori = exori_t{500.5, 500.5, 100, 0, 0, 0, 0};
            vexa_insert_pht(ctx(), &p);
        }
    }
    vexa_t *ctx() { return pr.ctx.get(); }
    std::string mask_path(int id)
    {
        char buf[1024];
        vexa_get_mask_path(ctx(), id, buf);
        return buf;
    }

    Project pr;
};

}  // namespace varelto::test
