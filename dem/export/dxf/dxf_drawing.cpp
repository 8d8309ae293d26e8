// DXF drawings through dxflib (see dxf_drawing.h).
#include "export/dxf/dxf_drawing.h"

#include <dxflib/dl_dxf.h>

#include "staged_file.h"

namespace varelto::dem {

// Holds everything one drawing needs while it is written. The constructor opens the writer on the
// staged temporary path and leaves the entities section open, the drawing calls append to it, and
// finish() closes it and commits. A null `w` is the single sign of "not writable": before a
// successful open, after a failed one and after finish(). Members die in reverse order, so `w`
// goes before the staged file whose path it writes to.
struct DxfDrawing::State {
    explicit State(const char *path) : staged(path) {}
    StagedFile staged;
    DL_Dxf dxf;
    std::unique_ptr<DL_WriterA> w;
    bool failed = false;
};

namespace {

// Colour 256 and width -1 are DXF's by-layer values, so an entity takes its look from the layer's
// table entry.
DL_Attributes entity_attributes(const std::string &layer) { return DL_Attributes(layer, 256, -1, "BYLAYER", 1.0); }

}  // namespace

DxfDrawing::DxfDrawing(const char *path, const std::vector<DxfLayer> &layers) : s_(new State(path ? path : ""))
{
    if (!path || !*path) return;
    // R12 (AC1009): the minimal R12 variant leaves the version text out,
    // which readers refuse.
    s_->w.reset(s_->dxf.out(s_->staged.temp_path(), DL_Codes::AC1009));
    if (!s_->w || s_->w->openFailed()) {
        s_->w.reset();
        return;
    }
    DL_WriterA &w = *s_->w;
    DL_Dxf &dxf = s_->dxf;
    dxf.writeHeader(w);
    w.sectionEnd();
    w.sectionTables();
    dxf.writeVPort(w);
    // The count must match the writeLinetype calls below.
    w.tableLinetypes(3);
    dxf.writeLinetype(w, DL_LinetypeData("BYBLOCK", "", 0, 0, 0.0));
    dxf.writeLinetype(w, DL_LinetypeData("BYLAYER", "", 0, 0, 0.0));
    dxf.writeLinetype(w, DL_LinetypeData("CONTINUOUS", "Solid line", 0, 0, 0.0));
    w.tableEnd();
    w.tableLayers(int(layers.size()));
    for (const DxfLayer &l : layers)
        dxf.writeLayer(w, DL_LayerData(l.name, 0), DL_Attributes(l.name, l.colour, 100, "CONTINUOUS", 1.0));
    w.tableEnd();
    w.sectionEnd();
    // Left open on purpose: entities are appended until finish() ends the section.
    w.sectionEntities();
}

DxfDrawing::~DxfDrawing() = default;

bool DxfDrawing::ok() const { return s_->w != nullptr; }

void DxfDrawing::point(const std::string &layer, double x, double y, double z)
{
    if (!ok()) return;
    s_->dxf.writePoint(*s_->w, DL_PointData(x, y, z), entity_attributes(layer));
}

void DxfDrawing::line(const std::string &layer, const double a[3], const double b[3])
{
    if (!ok()) return;
    s_->dxf.writeLine(*s_->w, DL_LineData(a[0], a[1], a[2], b[0], b[1], b[2]), entity_attributes(layer));
}

void DxfDrawing::polyline(const std::string &layer, const double *xyz, int n, bool ring)
{
    // Besides skipping empty input, this keeps `k % n` from dividing by zero.
    if (!ok() || n < 1) return;
    const int count = n + (ring ? 1 : 0);
    // Flag 8 marks a 3D polyline; the closed bit stays unset because a ring repeats its first
    // vertex.
    s_->dxf.writePolyline(*s_->w, DL_PolylineData(count, 0, 0, 8), entity_attributes(layer));
    for (int k = 0; k < count; ++k) {
        // With n = 4 and a ring, count is 5 and k = 4 wraps to point 0.
        const double *p = xyz + 3 * (k % n);
        s_->dxf.writeVertex(*s_->w, DL_VertexData(p[0], p[1], p[2], 0.0));
    }
    s_->dxf.writePolylineEnd(*s_->w);
}

bool DxfDrawing::finish()
{
    if (!ok()) return false;
    DL_WriterA &w = *s_->w;
    w.sectionEnd();
    // No objects section: R12 has none, and readers that find one there
    // take its layout dictionary for layouts without names.
    w.dxfEOF();
    w.close();
    // From here ok() is false, so later drawing calls do nothing and a second finish() returns
    // false.
    s_->w.reset();
    return s_->staged.commit();
}

}  // namespace varelto::dem
