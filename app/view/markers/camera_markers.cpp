/*
 * Builds the scene geometry that shows where photos were taken: a sphere, a line pyramid and,
 * given a picture, a textured base with an id label. Placement goes two ways. AddCameraMarkers
 * builds each marker in its own frame and hangs it under a pose matrix, with the shared origin on
 * the group above; AddOrientationMarker instead computes the corners in object coordinates and
 * adds them to the caller's geode. Both take the rotation from direction_cos and the base from
 * FrustumHalfExtents, so a change to either alters both figures.
 */
#include "view/markers/camera_markers.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <osg/Geometry>
#include <osg/Image>
#include <osg/LineWidth>
#include <osg/PolygonMode>
#include <osg/ShapeDrawable>
#include <osg/Texture2D>
#include <osgText/Text>

namespace {

// The photo names its camera by icam, which goes through vexa_get_cam and is not an index into the
// camera array. A zero focal length is refused here because FrustumHalfExtents divides by it. The
// result points into the camera's record, so the caller must not free it.
const cam_param_t *PhotoCamera(vexa_t *ctx, int photoIndex)
{
    if (!ctx || photoIndex < 0 || photoIndex >= ctx->npht) return nullptr;
    const cam_t *cam = vexa_get_cam(ctx, ctx->pht[photoIndex].icam);
    if (!cam || cam->nominal.fx == 0 || cam->nominal.fy == 0) return nullptr;
    return &cam->nominal;
}

osg::ref_ptr<osg::ShapeDrawable> CentreSphere(const osg::Vec3 &at, float radius, const osg::Vec4 &colour)
{
    osg::ref_ptr<osg::ShapeDrawable> sphere = new osg::ShapeDrawable(new osg::Sphere(at, radius));
    sphere->setColor(colour);
    // DYNAMIC tells OpenSceneGraph that the drawable may change between frames, and with no
    // display list a change needs no recompiling.
    sphere->setDataVariance(osg::Object::DYNAMIC);
    sphere->setUseDisplayList(false);
    return sphere;
}

// O to each corner, then the base's four edges.
osg::ref_ptr<osg::Geometry> FrustumLines(const osg::Vec3 &o, const osg::Vec3 c[4], const osg::Vec4 &colour)
{
    osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
    // Each corner follows its own copy of the centre, so corner i sits at vertex 2 * i + 1.
    for (int i = 0; i < 4; ++i) {
        v->push_back(o);
        v->push_back(c[i]);
    }
    // The modulo closes the ring: the last edge runs from c[3] back to c[0].
    for (int i = 0; i < 4; ++i) {
        v->push_back(c[i]);
        v->push_back(c[(i + 1) % 4]);
    }
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    colours->push_back(colour);
    osg::ref_ptr<osg::Geometry> lines = new osg::Geometry;
    lines->setVertexArray(v);
    lines->setColorArray(colours, osg::Array::BIND_OVERALL);
    // Eight segments of two vertices each; the count must follow any change to the loops above.
    lines->addPrimitiveSet(new osg::DrawArrays(GL_LINES, 0, 16));
    return lines;
}

// The corners run round the base from the top left. FrustumLines joins neighbours in this order
// and the thumbnail quad pairs them with its texture coordinates, so reordering them would cross
// the edges or turn the picture.
void LocalCorners(const cam_param_t &cam, float size, osg::Vec3 c[4])
{
    const osg::Vec2f half = FrustumHalfExtents(cam.width, cam.height, cam.fx, cam.fy, size);
    c[0] = osg::Vec3(-half.x(), half.y(), -size);
    c[1] = osg::Vec3(half.x(), half.y(), -size);
    c[2] = osg::Vec3(half.x(), -half.y(), -size);
    c[3] = osg::Vec3(-half.x(), -half.y(), -size);
}

// Also hands the corners back through c, since BuildCameraMarker lays its picture on the same
// base.
osg::ref_ptr<osg::Geode> LocalMarker(const cam_param_t &cam, float size, const osg::Vec4 &colour, osg::Vec3 c[4])
{
    osg::ref_ptr<osg::Geode> g = new osg::Geode;
    g->addDrawable(CentreSphere(osg::Vec3(), static_cast<float>(size / 10.0), colour));
    LocalCorners(cam, size, c);
    g->addDrawable(FrustumLines(osg::Vec3(), c, colour));
    return g;
}

}  // namespace

// Similar triangles: 6000 pixels at fx = 5000 and size 1 span 1.2, so the half extent is 0.6.
// Neither fx nor fy may be zero.
osg::Vec2f FrustumHalfExtents(int width, int height, double fx, double fy, float size)
{
    const float w = static_cast<float>(width * size / fx);
    const float h = static_cast<float>(height * size / fy);
    return osg::Vec2f(w / 2, h / 2);
}

osg::ref_ptr<osg::Geode> BuildPosMarker(vexa_t *ctx, int photoIndex, float size, const osg::Vec4 &colour)
{
    const cam_param_t *cam = PhotoCamera(ctx, photoIndex);
    if (!cam) return nullptr;
    osg::Vec3 c[4];
    return LocalMarker(*cam, size, colour, c);
}

osg::ref_ptr<osg::Geode> BuildCameraMarker(vexa_t *ctx, int photoIndex, float size, const osg::Vec4 &colour,
                                           const wxImage &thumbnail)
{
    const cam_param_t *cam = PhotoCamera(ctx, photoIndex);
    if (!cam) return nullptr;
    osg::Vec3 c[4];
    osg::ref_ptr<osg::Geode> g = LocalMarker(*cam, size, colour, c);
    // Without a valid picture the id label is left out too.
    if (!thumbnail.IsOk()) return g;

    osg::ref_ptr<osg::Geometry> quad = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array(c, c + 4);
    osg::ref_ptr<osg::Vec4Array> white = new osg::Vec4Array;
    // White leaves the texture's own colours unchanged when the two are multiplied.
    white->push_back(osg::Vec4(1, 1, 1, 1));
    osg::ref_ptr<osg::Vec2Array> tex = new osg::Vec2Array;
    // wxImage stores its top row first and that row becomes t = 0, so the top corners c[0] and
    // c[1] take t = 0 and the picture needs no flip.
    tex->push_back(osg::Vec2(0, 0));
    tex->push_back(osg::Vec2(1, 0));
    tex->push_back(osg::Vec2(1, 1));
    tex->push_back(osg::Vec2(0, 1));
    quad->setVertexArray(v);
    quad->setColorArray(white, osg::Array::BIND_OVERALL);
    quad->setTexCoordArray(0, tex);
    quad->addPrimitiveSet(new osg::DrawArrays(GL_QUADS, 0, 4));
    const int w = thumbnail.GetWidth(), h = thumbnail.GetHeight();
    // Widening before the product keeps a large picture from overflowing int.
    const size_t bytes = static_cast<size_t>(w) * h * 3;
    // The wxImage keeps ownership of its own data, so the texture gets a copy. USE_NEW_DELETE
    // makes the osg::Image release it with delete[], which is why it must come from new[].
    auto *pixels = new unsigned char[bytes];
    std::memcpy(pixels, thumbnail.GetData(), bytes);
    osg::ref_ptr<osg::Image> image = new osg::Image;
    // The last argument is the row alignment. Rows are packed at 3 bytes a pixel, so a width of 5
    // takes 15 bytes, where an alignment of 4 would expect 16 and skew the picture.
    image->setImage(w, h, 1, GL_RGBA, GL_RGB, GL_UNSIGNED_BYTE, pixels, osg::Image::USE_NEW_DELETE, 1);
    osg::StateSet *state = quad->getOrCreateStateSet();
    state->setAttribute(new osg::PolygonMode(osg::PolygonMode::FRONT_AND_BACK, osg::PolygonMode::FILL));
    state->setTextureAttributeAndModes(0, new osg::Texture2D(image.get()), osg::StateAttribute::ON);
    g->addDrawable(quad);

    const float width = c[1].x() - c[0].x();
    osg::ref_ptr<osgText::Text> label = new osgText::Text;
    label->setCharacterSize(width / 4);
    // A little nearer the projection centre than the base, so the text does not lie in the
    // picture's plane.
    label->setPosition(osg::Vec3(0, 0, -0.9f * size));
    label->setColor(osg::Vec4(1, 0, 0, 1));
    label->setAlignment(osgText::Text::CENTER_BOTTOM);
    label->setAutoRotateToScreen(true);
    label->setBackdropType(osgText::Text::OUTLINE);
    label->setBackdropColor(osg::Vec4(0, 1, 0, 1));
    label->setDrawMode(osgText::Text::TEXT);
    label->setAxisAlignment(osgText::Text::XY_PLANE);
    label->setText(std::to_string(ctx->pht[photoIndex].id));
    g->addDrawable(label);
    return g;
}

// Needs six values in orientation. When the input is unusable the geode comes back as it was,
// which may be null.
osg::ref_ptr<osg::Geode> AddOrientationMarker(osg::ref_ptr<osg::Geode> geode, const cam_param_t &camera,
                                              const double *orientation, float size, const osg::Vec4 &colour)
{
    if (!geode || !orientation || camera.fx == 0 || camera.fy == 0) return geode;
    const osg::Vec3d s(orientation[0], orientation[1], orientation[2]);
    geode->addDrawable(CentreSphere(osg::Vec3(s), static_cast<float>(size / 8.0), colour));
    const osg::Vec2f half = FrustumHalfExtents(camera.width, camera.height, camera.fx, camera.fy, size);
    double r[9];
    direction_cos(orientation[3], orientation[4], orientation[5], r);
    const double local[4][3] = {{-half.x(), half.y(), -size},
                                {half.x(), half.y(), -size},
                                {half.x(), -half.y(), -size},
                                {-half.x(), -half.y(), -size}};
    osg::Vec3 c[4];
    // Rotates in double and adds the centre before narrowing to float. With zero angles, corner
    // (-0.6, 0.4, -1) and centre (100, 200, 50) give (99.4, 200.4, 49).
    for (int i = 0; i < 4; ++i) {
        const double *p = local[i];
        c[i] = osg::Vec3(static_cast<float>(r[0] * p[0] + r[1] * p[1] + r[2] * p[2] + s.x()),
                         static_cast<float>(r[3] * p[0] + r[4] * p[1] + r[5] * p[2] + s.y()),
                         static_cast<float>(r[6] * p[0] + r[7] * p[1] + r[8] * p[2] + s.z()));
    }
    osg::ref_ptr<osg::Geometry> lines = FrustumLines(osg::Vec3(s), c, colour);
    lines->getOrCreateStateSet()->setAttribute(new osg::LineWidth(2));
    geode->addDrawable(lines);
    return geode;
}

// Taking the origin off in double leaves a small offset: 5161020.5 against 5161000 is 20.5. The
// group's translation adds it back, so the pose is only right under a parent that carries the same
// origin.
osg::Matrixd MarkerPose(const exori_t &o, const osg::Vec3d &origin)
{
    double r[9];
    direction_cos(o.phi, o.omega, o.kapa, r);
    // Row vectors: p * M = (R p)^T + t, so M's rotation block is R transposed.
    return osg::Matrixd(r[0], r[3], r[6], 0, r[1], r[4], r[7], 0, r[2], r[5], r[8], 0, o.xs - origin.x(),
                        o.ys - origin.y(), o.zs - origin.z(), 1);
}

void AddCameraMarkers(vexa_t *ctx, osg::MatrixTransform *group, const osg::Vec3d &origin, float size,
                      const osg::Vec4 &colour, const std::function<wxImage(int)> &thumbnail)
{
    if (!ctx || !group) return;
    // Replaces the group's matrix but keeps children it already has, so a second call on the same
    // group adds a second set.
    group->setMatrix(osg::Matrixd::translate(origin));
    // Counts every photo, oriented or not. An empty function also means no pictures.
    const bool pictures = ctx->npht < kThumbnailPhotoLimit && thumbnail;
    for (int i = 0; i < ctx->npht; ++i) {
        // Tested before the thumbnail is asked for, so skipped photos cost no picture.
        if (ctx->pht[i].scale != 1) continue;
        osg::ref_ptr<osg::Geode> marker = BuildCameraMarker(ctx, i, size, colour, pictures ? thumbnail(i) : wxImage());
        // Photos without a usable camera leave no child, so a child's index need not be its
        // photo's index.
        if (!marker) continue;
        osg::ref_ptr<osg::MatrixTransform> pose = new osg::MatrixTransform(MarkerPose(ctx->pht[i].ori, origin));
        pose->addChild(marker);
        group->addChild(pose);
    }
}
