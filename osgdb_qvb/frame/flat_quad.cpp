/*
 * Builds a ready-to-draw rectangle in the plane z = 0 from a corner, a size and a pixel buffer.
 * The vertex, coordinate, normal and colour arrays go into the geometry first, then the pixels are
 * wrapped in an image and a texture, and both are tied together in the geometry's own state set.
 * The pixel buffer changes hands on the way, so a caller must not touch its lifetime after the
 * call.
 */
#include "frame/flat_quad.h"

#include <osg/Geometry>
#include <osg/Image>
#include <osg/PolygonMode>
#include <osg/Texture2D>

namespace qvb {

osg::ref_ptr<osg::Geometry> flat_textured_quad(double x0, double y0, double width, double height, int pixels,
                                               int rows, uint8_t *rgb)
{
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    osg::ref_ptr<osg::Vec3dArray> vertices = new osg::Vec3dArray;
    // Corners run north-west, north-east, south-east, south-west; the texture coordinates below
    // rely on this same order.
    vertices->push_back(osg::Vec3d(x0, y0 + height, 0));
    vertices->push_back(osg::Vec3d(x0 + width, y0 + height, 0));
    vertices->push_back(osg::Vec3d(x0 + width, y0, 0));
    vertices->push_back(osg::Vec3d(x0, y0, 0));
    osg::ref_ptr<osg::Vec2Array> coords = new osg::Vec2Array;
    // t = 0 sits on the northern corners because the first row in memory is the northern one, so
    // the picture needs no flip.
    coords->push_back(osg::Vec2(0, 0));
    coords->push_back(osg::Vec2(1, 0));
    coords->push_back(osg::Vec2(1, 1));
    coords->push_back(osg::Vec2(0, 1));
    osg::ref_ptr<osg::Vec3Array> normals = new osg::Vec3Array;
    normals->push_back(osg::Vec3(0, 0, 1));
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    colours->push_back(osg::Vec4(1, 1, 1, 1));
    geometry->setVertexArray(vertices);
    geometry->setTexCoordArray(0, coords);
    geometry->setNormalArray(normals, osg::Array::BIND_OVERALL);
    geometry->setColorArray(colours, osg::Array::BIND_OVERALL);
    geometry->addPrimitiveSet(new osg::DrawArrays(osg::PrimitiveSet::QUADS, 0, 4));

    osg::ref_ptr<osg::Image> image = new osg::Image;
    // Packing 1 means rows without padding: 5 pixels take 15 bytes, not 16. The buffer must come
    // from malloc.
    image->setImage(pixels, rows, 1, GL_RGBA, GL_RGB, GL_UNSIGNED_BYTE, rgb, osg::Image::USE_MALLOC_FREE, 1);
    osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D(image);
    // Clamping keeps linear filtering from mixing in the opposite edge, which would show as seams
    // between neighbouring tiles.
    texture->setWrap(osg::Texture::WRAP_S, osg::Texture::CLAMP_TO_EDGE);
    texture->setWrap(osg::Texture::WRAP_T, osg::Texture::CLAMP_TO_EDGE);
    texture->setFilter(osg::Texture::MIN_FILTER, osg::Texture::LINEAR);
    texture->setFilter(osg::Texture::MAG_FILTER, osg::Texture::LINEAR);

    osg::StateSet *state = geometry->getOrCreateStateSet();
    state->setAttribute(new osg::PolygonMode(osg::PolygonMode::FRONT_AND_BACK, osg::PolygonMode::FILL));
    state->setTextureAttributeAndModes(0, texture, osg::StateAttribute::ON);
    state->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    return geometry;
}

}  // namespace qvb
