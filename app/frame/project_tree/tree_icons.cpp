/*
 * Builds the tree's category icons in two stages: an index selects line art that is wrapped into a
 * complete SVG document, and that document is rendered to a square bitmap. An index outside the
 * table gives an empty document, which the second stage turns into an invalid bitmap.
 */
#include "frame/project_tree/tree_icons.h"

#include <wx/bmpbndl.h>

std::string ProjectTreeIconSvg(int index)
{
    // The order is the index order callers rely on. Shapes are drawn on a 24 x 24 grid and inherit
    // stroke and fill from the group around them; the point cloud overrides both to get solid
    // dots.
    static const char *const kShapes[kProjectTreeIcons] = {
        // camera
        "<path d=\"M3 6h4l2-3h6l2 3h4v14H3z\"/><circle cx=\"12\" cy=\"12\" r=\"4\"/>",
        // point cloud
        "<g fill=\"#b4c2d3\" stroke=\"none\"><circle cx=\"5\" cy=\"6\" r=\"1.6\"/><circle cx=\"12\" cy=\"4\" r=\"1.6\"/>"
        "<circle cx=\"19\" cy=\"7\" r=\"1.6\"/><circle cx=\"8\" cy=\"12\" r=\"1.6\"/><circle cx=\"16\" cy=\"13\" r=\"1.6\"/>"
        "<circle cx=\"4\" cy=\"18\" r=\"1.6\"/><circle cx=\"12\" cy=\"20\" r=\"1.6\"/><circle cx=\"20\" cy=\"19\" r=\"1.6\"/></g>",
        // model: a cube
        "<path d=\"M12 2l9 5v10l-9 5-9-5V7zM3 7l9 5 9-5M12 12v10\"/>",
        // product: three stacked sheets
        "<path d=\"M2 7l10-5 10 5-10 5zM2 12l10 5 10-5M2 17l10 5 10-5\"/>",
        // measurement: a ruler
        "<path d=\"M3 6h18v12H3zM7 6v5M11 6v3M15 6v5M19 6v3\"/>",
    };
    if (index < 0 || index >= kProjectTreeIcons) return {};
    return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">"
                       "<g fill=\"none\" stroke=\"#b4c2d3\" stroke-width=\"1.6\" stroke-linecap=\"round\" "
                       "stroke-linejoin=\"round\">") +
           kShapes[index] + "</g></svg>";
}

wxBitmap MakeProjectTreeIcon(int index, int side)
{
    const std::string svg = ProjectTreeIconSvg(index);
    // Stops before the renderer sees an empty document or a side without pixels.
    if (svg.empty() || side <= 0) return wxBitmap();
    return wxBitmapBundle::FromSVG(svg.c_str(), wxSize(side, side)).GetBitmap(wxSize(side, side));
}
