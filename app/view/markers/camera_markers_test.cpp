// Camera markers: the frustum's measures, the drawables with and without a
// thumbnail, and the pose through the marker's transform.
#include <cmath>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>
#include <osg/Geometry>
#include <osg/MatrixTransform>
#include <osg/ShapeDrawable>
#include <osgText/Text>

#include <vexa.h>

#include "view/markers/camera_markers.h"
#include "view/scene/frame_scene.h"

namespace {

// A context with one camera (6000 x 4000 pixels, f = 5000) and `photos`
// photos using it, the first of id 12 at array position 0; freed by the
// engine.
struct MarkerContext {
    // Starts zeroed, before the constructor body runs vexa_init on it.
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    explicit MarkerContext(int photos = 1)
    {
        vexa_init(ctx);
        ctx->cam = static_cast<cam_t *>(safe_calloc(1, sizeof(cam_t)));
        ctx->ncam = 1;
        ctx->cam[0].id = 3;
        ctx->cam[0].nominal.width = 6000;
        ctx->cam[0].nominal.height = 4000;
        ctx->cam[0].nominal.fx = ctx->cam[0].nominal.fy = 5000;
        pht_t photo{};
        // Matches the camera's id and not its array position 0, so a lookup by position would fail
        // these tests.
        photo.icam = 3;
        for (int i = 0; i < photos; ++i) {
            std::snprintf(photo.path, sizeof photo.path, "p%d.jpg", i);
            vexa_insert_pht(ctx, &photo);
        }
        // Set after the insertions so that id and array position differ, which lets the label test
        // tell them apart. It needs at least one photo.
        ctx->pht[0].id = 12;
    }
    ~MarkerContext()
    {
        // The contents go first, as vexa_final still needs the struct that safe_free then
        // releases.
        vexa_final(ctx);
        safe_free(ctx);
    }
};

// The casts are unchecked: the drawable must be a geometry with a Vec3Array for its vertices.
const osg::Vec3Array &Vertices(const osg::Drawable *d)
{
    return *static_cast<const osg::Vec3Array *>(d->asGeometry()->getVertexArray());
}

}  // namespace

TEST(CameraMarkers, LocalFrustumSphereAndLabel)
{
    MarkerContext m;
    const osg::Vec4 green(0.2f, 1, 0.2f, 1);
    osg::ref_ptr<osg::Geode> plain = BuildCameraMarker(m.ctx, 0, 1.0f, green, wxImage());
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->getNumDrawables(), 2u);  // sphere, lines; no picture, no label
    const auto *sphere = dynamic_cast<const osg::ShapeDrawable *>(plain->getDrawable(0));
    ASSERT_NE(sphere, nullptr);
    EXPECT_FLOAT_EQ(static_cast<const osg::Sphere *>(sphere->getShape())->getRadius(), 0.1f);
    const osg::Vec3Array &v = Vertices(plain->getDrawable(1));
    ASSERT_EQ(v.size(), 16u);
    // Odd vertices are the corners, so 1 is c0 and 5 is c2. The values are half of 6000 / 5000 and
    // of 4000 / 5000.
    EXPECT_EQ(v[1], osg::Vec3(-0.6f, 0.4f, -1));  // c0
    EXPECT_EQ(v[5], osg::Vec3(0.6f, -0.4f, -1));  // c2
    EXPECT_EQ(v[0], osg::Vec3());

    // A blank image is enough, because only its validity decides whether the picture and label are
    // added.
    wxImage thumb(4, 3);
    osg::ref_ptr<osg::Geode> full = BuildCameraMarker(m.ctx, 0, 1.0f, green, thumb);
    ASSERT_EQ(full->getNumDrawables(), 4u);
    EXPECT_EQ(Vertices(full->getDrawable(2)).size(), 4u);
    const auto *label = dynamic_cast<const osgText::Text *>(full->getDrawable(3));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->getText().createUTF8EncodedString(), "12");  // the id, not the position
    // A quarter of the base width of 1.2.
    EXPECT_FLOAT_EQ(label->getCharacterHeight(), 0.3f);
    EXPECT_EQ(label->getPosition(), osg::Vec3(0, 0, -0.9f));

    EXPECT_EQ(BuildPosMarker(m.ctx, 0, 1.0f, green)->getNumDrawables(), 2u);
    // The context holds a single photo, so index 1 is just past the end.
    EXPECT_FALSE(BuildPosMarker(m.ctx, 1, 1.0f, green));  // no such photo
}

// Layer 1 as the scene builds it: one pose per oriented photo in photo order;
// pictures and labels below 100 photos in the project, none from 100 on
// (where the thumbnails are not even asked for).
TEST(CameraMarkers, LayerThumbnailsOnlyBelowAHundredPhotos)
{
    // 99 and 100 sit on either side of the limit; 2 and 150 lie well away from it.
    for (const int photos : {2, 99, 100, 150}) {
        SCOPED_TRACE(photos);
        MarkerContext m(photos);
        ASSERT_EQ(m.ctx->npht, photos);
        // Photos 3, 10, 17 and so on are left unoriented. Of 100 photos 86 stay oriented and still
        // get no pictures, which shows that the limit counts the whole project. With 2 photos none
        // is skipped.
        for (int i = 0; i < photos; ++i) m.ctx->pht[i].scale = i % 7 == 3 ? 0 : 1;
        int asked = 0;
        osg::ref_ptr<osg::MatrixTransform> layer = new osg::MatrixTransform;
        const osg::Vec3d origin(500000, 5400000, 100);
        AddCameraMarkers(m.ctx, layer, origin, 1.0f, osg::Vec4(0, 1, 0, 1), [&asked](int) {
            ++asked;
            return wxImage(4, 3);
        });
        EXPECT_EQ(layer->getMatrix().getTrans(), origin);
        const bool pictures = photos < 100;
        // Runs over the children while i runs over the photos; the two drift apart at each
        // unoriented photo.
        unsigned k = 0;
        for (int i = 0; i < photos; ++i) {
            if (m.ctx->pht[i].scale != 1) continue;
            ASSERT_LT(k, layer->getNumChildren());
            const auto *pose = dynamic_cast<const osg::MatrixTransform *>(layer->getChild(k++));
            ASSERT_NE(pose, nullptr);
            EXPECT_EQ(pose->getMatrix(), MarkerPose(m.ctx->pht[i].ori, origin)) << i;
            const osg::Geode *marker = pose->getChild(0)->asGeode();
            ASSERT_NE(marker, nullptr);
            EXPECT_EQ(marker->getNumDrawables(), pictures ? 4u : 2u) << i;
            // The label is added last, so the final drawable is text with pictures and the frustum
            // lines without.
            EXPECT_EQ(dynamic_cast<const osgText::Text *>(marker->getDrawable(marker->getNumDrawables() - 1)) != nullptr,
                      pictures)
                << i;
        }
        EXPECT_EQ(layer->getNumChildren(), k);
        // One request for each oriented photo below the limit, and none from the limit on.
        EXPECT_EQ(asked, pictures ? static_cast<int>(k) : 0);
    }
}

TEST(CameraMarkers, ObjectFrameMarkerOfAnOrientation)
{
    cam_param_t cam{};
    cam.width = 6000, cam.height = 4000, cam.fx = cam.fy = 5000;
    // Zero angles leave the axes unturned, so each expected corner is simply the centre plus the
    // local corner.
    const double ori[6] = {100, 200, 50, 0, 0, 0};
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    osg::ref_ptr<osg::Geode> back = AddOrientationMarker(geode, cam, ori, 1.0f, osg::Vec4(1, 0, 0, 1));
    // The geode passed in is extended and returned, not copied.
    EXPECT_EQ(back.get(), geode.get());
    ASSERT_EQ(geode->getNumDrawables(), 2u);
    const auto *sphere = static_cast<const osg::ShapeDrawable *>(geode->getDrawable(0));
    EXPECT_FLOAT_EQ(static_cast<const osg::Sphere *>(sphere->getShape())->getRadius(), 0.125f);
    EXPECT_EQ(static_cast<const osg::Sphere *>(sphere->getShape())->getCenter(), osg::Vec3(100, 200, 50));
    const osg::Vec3Array &v = Vertices(geode->getDrawable(1));
    const osg::Vec3 corners[4] = {{99.4f, 200.4f, 49}, {100.6f, 200.4f, 49}, {100.6f, 199.6f, 49}, {99.4f, 199.6f, 49}};
    // The tolerance leaves room for float rounding, as neighbouring floats near 200 are about
    // 0.000015 apart.
    for (int i = 0; i < 4; ++i) EXPECT_LT((v[2 * i + 1] - corners[i]).length(), 1e-4f) << i;
}

TEST(CameraMarkers, PoseThroughTheNodePathIsTheRotationPlusTheCentre)
{
    // Corners of the local marker taken through the marker transform under
    // an origin transform, against direction_cos . c + S in double.
    MarkerContext m;
    // acos(-1) is pi, so the angles below can be written in degrees.
    const double deg = std::acos(-1.0) / 180;
    const osg::Vec3d origin(512000, 5161000, 700);
    struct Case {
        double xs, ys, zs, phi, omega, kapa;
    };
    // The first case has no rotation and tests the translation alone. The others turn about all
    // three angles, so a rotation block left untransposed in MarkerPose would show up.
    for (const Case &c : {Case{512010.25, 5161020.5, 812.125, 0, 0, 0},
                          Case{512345.678, 5160987.654, 790.5, 30 * deg, -20 * deg, 60 * deg},
                          Case{511990.0, 5161111.0, 805.0, -3 * deg, 2 * deg, 179 * deg}}) {
        exori_t pose{};
        pose.xs = c.xs, pose.ys = c.ys, pose.zs = c.zs, pose.phi = c.phi, pose.omega = c.omega, pose.kapa = c.kapa;
        osg::ref_ptr<osg::MatrixTransform> layer = new osg::MatrixTransform(osg::Matrixd::translate(origin));
        osg::ref_ptr<osg::MatrixTransform> t = new osg::MatrixTransform(MarkerPose(pose, origin));
        osg::ref_ptr<osg::Geode> marker = BuildCameraMarker(m.ctx, 0, 7.5f, osg::Vec4(0, 1, 0, 1), wxImage());
        layer->addChild(t);
        t->addChild(marker);
        // Each node here has one parent, so there is a single path, and its product applies the
        // pose first and the origin after it.
        const osg::Matrixd world = osg::computeLocalToWorld(marker->getParentalNodePaths()[0]);
        double r[9];
        direction_cos(c.phi, c.omega, c.kapa, r);
        const osg::Vec3Array &v = Vertices(marker->getDrawable(1));
        for (int i = 0; i < 4; ++i) {
            // Both sides start from the same stored float corner, so its rounding cancels and only
            // the matrices are compared.
            const osg::Vec3d p = v[2 * i + 1];
            const osg::Vec3d expected(r[0] * p.x() + r[1] * p.y() + r[2] * p.z() + c.xs,
                                      r[3] * p.x() + r[4] * p.y() + r[5] * p.z() + c.ys,
                                      r[6] * p.x() + r[7] * p.y() + r[8] * p.z() + c.zs);
            // This needs the translations in double: near 5161000 neighbouring floats are 0.5
            // apart, far beyond the tolerance.
            EXPECT_LT((p * world - expected).length(), 1e-6) << i;
        }
    }
}

// The marker size: the mean nearest distance to a later photo over eight,
// times the scale; oriented pairs by their orientations, others by their
// recorded positions when the project uses them; 0 with one photo.
TEST(CameraMarkers, SizeFromTheNearestNeighbours)
{
    struct Photo {
        bool oriented;
        double x;      // oriented position (x, 0, 100)
        double posX;   // recorded position (posX, 0, 100); 0: none
    };
    struct Case {
        const char *name;
        std::vector<Photo> photos;
        int usepos;
        double scale;
        float size;
    };
    // With three photos at 0, 8 and 20 the nearest later distances are 8 and 12, their mean is 10,
    // and 10 / 8 * 2 gives 2.5. In the recorded case the second photo is oriented at 8 but
    // recorded at 21; the pair is measured by the recorded positions, 21 - 5 = 16, which gives 2.
    const Case cases[] = {
        {"one photo", {{true, 0, 0}}, 0, 1, 0},
        {"two oriented 8 m apart", {{true, 0, 0}, {true, 8, 0}}, 0, 1, 1},
        {"three oriented, twice the scale", {{true, 0, 0}, {true, 8, 0}, {true, 20, 0}}, 0, 2, 2.5f},
        {"not oriented, no recorded positions", {{false, 0, 0}, {true, 8, 0}}, 0, 1, 0},
        {"not oriented, recorded positions used", {{false, 0, 5}, {true, 8, 21}}, 1, 1, 2},
        {"recorded positions the project does not use", {{false, 0, 5}, {true, 8, 21}}, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
        vexa_init(ctx);
        ctx->poscfg.usepos = c.usepos;
        for (const Photo &p : c.photos) {
            pht_t photo{};
            std::snprintf(photo.path, sizeof photo.path, "a.jpg");
            photo.scale = p.oriented ? 1 : 0;
            photo.ori.xs = p.x, photo.ori.zs = 100;
            // A posX of 0 leaves the whole recorded position at zero, which stands for none.
            // Otherwise the height matches the oriented one, so distances run along x alone.
            photo.pos.xs = p.posX, photo.pos.zs = p.posX != 0 ? 100 : 0;
            vexa_insert_pht(ctx, &photo);
        }
        EXPECT_FLOAT_EQ(CameraMarkerSize(ctx, c.scale), c.size);
        vexa_final(ctx);
        safe_free(ctx);
    }
}
