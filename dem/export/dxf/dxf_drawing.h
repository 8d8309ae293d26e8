// A DXF drawing (R12) written through dxflib, whose headers stay in
// dxf_drawing.cpp: the header, the line types "BYBLOCK", "BYLAYER" and
// "CONTINUOUS", the declared layers, then points, lines and 3D polylines
// with the colour and line type of their layer. The file is written under a
// temporary name and moved into place by finish(), so a drawing that fails
// half-way leaves an existing file of that name alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace varelto::dem {

struct DxfLayer {
    std::string name;
    int colour;
};

class DxfDrawing {
public:
    // Opens the drawing and writes everything up to the entities; ok() says
    // whether the file could be created.
    DxfDrawing(const char *path, const std::vector<DxfLayer> &layers);
    ~DxfDrawing();
    DxfDrawing(const DxfDrawing &) = delete;
    DxfDrawing &operator=(const DxfDrawing &) = delete;

    bool ok() const;
    void point(const std::string &layer, double x, double y, double z);
    void line(const std::string &layer, const double a[3], const double b[3]);
    // A 3D polyline through n points (x, y, z each); `ring` repeats the
    // first point at the end.
    void polyline(const std::string &layer, const double *xyz, int n, bool ring);
    // Ends the entities, writes the objects and the end of file, and moves
    // the file into place; false when anything failed.
    bool finish();

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace varelto::dem
