// The qvb reader: turns a pseudo tile name of a paged product layer into the
// tile's geode. Names are resolved through the products library's handle
// table (scene/tile_names.h); nothing in a name is taken as an address.

#include <osgDB/FileNameUtils>
#include <osgDB/Registry>

#include "builders.h"
#include "scene/tile_names.h"

namespace {

// Answers osgDB's request for a tile by name: readNode resolves the name to a held tile, build
// picks the loader for the layer's kind, and the geode goes back in a ReadResult. A successful
// begin_tile_read is paired with end_tile_read once the geode is built, so the pointers in the
// TileRead are used only between those two calls. The class keeps no state of its own, and it
// refuses streams and writing.
class ReaderWriterQVB : public osgDB::ReaderWriter {
public:
    ReaderWriterQVB()
    {
        supportsExtension("qvb", "Varelto qvb format");
        supportsOption("noRotation", "Do not do the default rotate about X axis");
        supportsOption("noTesselateLargePolygons", "Do not do the default tesselation of large polygons");
        supportsOption("noTriStripPolygons", "Do not do the default tri stripping of polygons");
        supportsOption("noGenerateFacetNormals", "Do not generate facet normals for verticies without normals");
        supportsOption("noReverseFaces", "avoid to reverse faces when normals and triangles orientation are reversed");
    }

    const char *className() const override { return "Varelto qvb Reader"; }

    ReadResult readNode(std::istream &, const Options *) const override { return ReadResult::FILE_NOT_HANDLED; }

    ReadResult readNode(const std::string &name, const Options *) const override
    {
        qvb_scene::TileRead read;
        // Only kHeld goes on to build and end_tile_read; the other results return at once.
        // FILE_NOT_HANDLED leaves osgDB free to offer the name to other readers.
        switch (qvb_scene::begin_tile_read(name, &read)) {
        case qvb_scene::Resolved::kKindOutOfRange:
            return ReadResult::FILE_NOT_FOUND;
        case qvb_scene::Resolved::kUnparsable:
        case qvb_scene::Resolved::kUnknown:
            return ReadResult::FILE_NOT_HANDLED;
        case qvb_scene::Resolved::kHeld:
            break;
        }
        // This reference keeps the geode alive past end_tile_read, until the ReadResult has taken
        // its own.
        osg::ref_ptr<osg::Geode> node = build(read);
        qvb_scene::end_tile_read(read);
        // A tile without a geode still counts as loaded, with an empty result, so it is not
        // reported as a read error.
        return node ? ReadResult(node.get(), ReadResult::FILE_LOADED) : ReadResult(ReadResult::FILE_LOADED);
    }

    WriteResult writeObject(const osg::Object &, std::ostream &, const Options *) const override
    {
        return WriteResult::FILE_NOT_HANDLED;
    }
    WriteResult writeObject(const osg::Object &, const std::string &, const Options *) const override
    {
        return WriteResult::FILE_NOT_HANDLED;
    }
    WriteResult writeNode(const osg::Node &, std::ostream &, const Options *) const override
    {
        return WriteResult::FILE_NOT_HANDLED;
    }
    WriteResult writeNode(const osg::Node &, const std::string &, const Options *) const override
    {
        return WriteResult::FILE_NOT_HANDLED;
    }

private:
    // The product is cast on the strength of the kind alone, so a layer must be registered with
    // the type its kind expects; DSM and DEM share dsm_t. Other kinds give null.
    static osg::ref_ptr<osg::Geode> build(const qvb_scene::TileRead &r)
    {
        switch (r.kind) {
        case qvb_scene::kDenseLayer:
            return qvb::readDensePointTile(r.ctx, r.tile, r.level);
        case qvb_scene::kTinLayer:
            return qvb::readTinTile(r.ctx, r.tile, r.level, r.mode);
        case qvb_scene::kTexturedLayer:
            return qvb::readTexturedMeshTile(r.ctx, r.tile, r.level, r.mode);
        case qvb_scene::kDsmLayer:
            return qvb::readDsmTile(r.ctx, static_cast<dsm_t *>(r.product), r.tile, r.level);
        case qvb_scene::kDemLayer:
            return qvb::readDemTile(r.ctx, static_cast<dsm_t *>(r.product), r.tile, r.level);
        case qvb_scene::kDomLayer:
            return qvb::readDomTile(r.ctx, static_cast<dom_t *>(r.product), r.tile, r.level);
        default:
            return nullptr;
        }
    }
};

}  // namespace

REGISTER_OSGPLUGIN(qvb, ReaderWriterQVB)
