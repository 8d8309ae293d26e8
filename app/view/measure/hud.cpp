// The heads-up overlay of the picking modes: the picked vertices as dots
// joined by a line, their labels, the prompt in a dark box and, in mode 16,
// the rubber band to the mouse, drawn by an orthographic camera over the
// scene in viewport pixels.
#include <algorithm>
#include <cstring>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/font.h>
#include <wx/image.h>

#include <osg/Geometry>
#include <osg/LineWidth>
#include <osg/Point>
#include <osg/Texture2D>
#include <osgText/Text>
#include <osgViewer/Viewer>

#include "frame/frame_services.h"
#include "view/canvas/model_view.h"
#include "view/measure/distance_pick.h"
#include "view/measure/hud_state.h"
#include "view/scene/frame_scene.h"
#include "view/tools/tool_modes.h"

namespace {

const osg::Vec4 kVertexColour(0.36f, 0.62f, 0.98f, 1.0f);
const osg::Vec4 kLabelColour(0.88f, 0.90f, 0.94f, 1.0f);
const osg::Vec4 kRubberBandColour(1.0f, 0.75f, 0.25f, 1.0f);
const wxColour kBoxColour(39, 46, 56);
const wxColour kPromptColour(224, 230, 239);

// The prompt drawn into a bitmap of at most the client size, turned into a
// bottom-up RGB image.
osg::ref_ptr<osg::Image> PromptImage(const wxString &prompt, int pad, const wxSize &client, int *bw, int *bh)
{
    const wxFont font(wxFontInfo(13.0).FaceName("DejaVu Sans"));
    wxBitmap probe(1, 1);
    // A memory DC needs a bitmap selected into it before it can measure text, and one pixel is
    // enough for that.
    wxMemoryDC measure(probe);
    measure.SetFont(font);
    wxCoord tw = 0, th = 0;
    measure.GetMultiLineTextExtent(prompt, &tw, &th);
    measure.SelectObject(wxNullBitmap);
    *bw = std::min(std::max(client.x, 1), tw + 2 * pad);
    *bh = std::min(std::max(client.y, 1), th + 2 * pad);
    // Each side is at least 1 and at most the client size. With a pad of 10, text 300 wide gives
    // 320 in a client 800 wide, but 200 in a client 200 wide, where the text is cut off.
    wxBitmap bitmap(*bw, *bh, 24);
    {
        // The bitmap has to be released from this DC before ConvertToImage reads it.
        wxMemoryDC dc(bitmap);
        dc.SetBackground(wxBrush(kBoxColour));
        dc.Clear();
        dc.SetFont(font);
        dc.SetTextForeground(kPromptColour);
        dc.DrawLabel(prompt, wxRect(pad, pad, std::max(*bw - 2 * pad, 1), std::max(*bh - 2 * pad, 1)),
                     wxALIGN_CENTER_VERTICAL | wxALIGN_LEFT);
        dc.SelectObject(wxNullBitmap);
    }
    const wxImage pixels = bitmap.ConvertToImage();
    osg::ref_ptr<osg::Image> image = new osg::Image;
    // Packing 1 leaves no padding between rows, so a row is exactly bw * 3 bytes, the same as in
    // wxImage.
    image->allocateImage(*bw, *bh, 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
    const unsigned char *rgb = pixels.GetData();
    // wxImage stores the top row first and OpenGL expects the bottom row first. With a height of
    // 30, row 0 is copied to row 29.
    for (int r = 0; r < *bh; ++r)
        std::memcpy(image->data(0, *bh - 1 - r), rgb + static_cast<size_t>(r) * *bw * 3, static_cast<size_t>(*bw) * 3);
    return image;
}

}  // namespace

// Rebuilds the whole overlay, but only when the picks were marked dirty or the prompt, the camera
// matrix or the client size differs from the last build. The overlay camera itself is created once
// and kept; its children are replaced on every rebuild.
void ModelView::UpdateHud()
{
    if (!IsPickingMode(toolMode)) return;
    FrameScene *scene = MainScene();
    if (!scene || !scene->viewer) return;
    osg::Camera *main = scene->viewer->getCamera();
    const osg::Viewport *viewport = main->getViewport();
    if (!viewport || viewport->width() <= 0 || viewport->height() <= 0) return;
    // OSG multiplies row vectors from the left, so this order takes a world point through view and
    // projection to window pixels.
    const osg::Matrixd m = main->getViewMatrix() * main->getProjectionMatrix() * viewport->computeWindowMatrix();
    const wxSize client = GetClientSize();
    HudState &hud = HudData();
    if (!hud.dirty && prompt == hud.drawnPrompt && m == hud.drawnMatrix && client == hud.drawnSize) return;
    hud.dirty = false;
    hud.drawnPrompt = prompt;
    hud.drawnMatrix = m;
    hud.drawnSize = client;

    if (!hud.camera) {
        osg::Group *root = scene->viewer->getSceneData() ? scene->viewer->getSceneData()->asGroup() : nullptr;
        if (!root) return;
        osg::ref_ptr<osg::Camera> camera = new osg::Camera;
        camera->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
        camera->setViewMatrix(osg::Matrixd::identity());
        // Nothing is cleared, so the scene rendered before this camera stays visible beneath the
        // overlay.
        camera->setClearMask(0);
        camera->setRenderOrder(osg::Camera::POST_RENDER, 10);
        camera->setAllowEventFocus(false);
        // The overlay is flat at z = 0, so the near and far planes of the 2D projection are kept
        // instead of being fitted to it.
        camera->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
        osg::StateSet *state = camera->getOrCreateStateSet();
        state->setMode(GL_LIGHTING, osg::StateAttribute::OFF | osg::StateAttribute::OVERRIDE);
        state->setMode(GL_DEPTH_TEST, osg::StateAttribute::OFF | osg::StateAttribute::OVERRIDE);
        root->addChild(camera);
        hud.camera = camera;
    }
    const double vw = viewport->width(), vh = viewport->height();
    // Set on every rebuild because the viewport may have been resized; one unit stays one viewport
    // pixel, with y pointing up.
    hud.camera->setProjectionMatrixAsOrtho2D(0, vw, 0, vh);
    hud.camera->removeChildren(0, hud.camera->getNumChildren());
    // The rubber band's geode was just removed along with the other children. Clearing the pointer
    // makes UpdateRubberBand create and attach a new one rather than fill a detached one.
    hud.rubberBand = nullptr;
    ++hud.rebuilds;

    const auto dip = [this](int n) { return FromDIP(wxSize(n, 0)).x; };
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    osg::ref_ptr<osg::Vec3Array> points = new osg::Vec3Array;
    std::vector<std::pair<double, double>> at;
    for (const DistancePick &pick : pickedVertices) {
        const osg::Vec3d p = osg::Vec3d(pick.world[0], pick.world[1], pick.world[2]) * m;
        // The window matrix includes the viewport's origin, while the overlay's projection starts
        // at 0, so the origin is subtracted.
        points->push_back(osg::Vec3(p.x() - viewport->x(), p.y() - viewport->y(), 0));
        at.emplace_back(points->back().x(), points->back().y());
    }
    osg::ref_ptr<osg::Geometry> dots = new osg::Geometry;
    const GLsizei n = static_cast<GLsizei>(points->size());
    dots->setVertexArray(points);
    osg::ref_ptr<osg::Vec4Array> colour = new osg::Vec4Array;
    colour->push_back(kVertexColour);
    dots->setColorArray(colour, osg::Array::BIND_OVERALL);
    dots->addPrimitiveSet(new osg::DrawArrays(GL_POINTS, 0, n));
    // A line needs two points; a single pick shows only its dot.
    if (n >= 2) dots->addPrimitiveSet(new osg::DrawArrays(GL_LINE_STRIP, 0, n));
    dots->getOrCreateStateSet()->setAttribute(new osg::Point(static_cast<float>(dip(9))));
    dots->getOrCreateStateSet()->setAttribute(new osg::LineWidth(static_cast<float>(dip(2))));
    geode->addDrawable(dots);
    for (size_t i = 0; i < at.size(); ++i) {
        osg::ref_ptr<osgText::Text> label = new osgText::Text;
        label->setText(std::string(PickLabel(toolMode, i).utf8_str()));
        label->setCharacterSize(static_cast<float>(dip(14)));
        label->setPosition(osg::Vec3(at[i].first + dip(8), at[i].second + dip(8), 0));
        label->setColor(kLabelColour);
        label->setBackdropType(osgText::Text::OUTLINE);
        geode->addDrawable(label);
    }

    // The prompt in its box.
    const int pad = dip(10);
    int bw = 0, bh = 0;
    osg::ref_ptr<osg::Image> image = PromptImage(prompt, pad, client, &bw, &bh);
    // The bitmap is measured in client pixels and the overlay in viewport pixels, which can
    // differ. For a client 800 wide and a viewport 1600 wide, sx is 2 and a 320 pixel bitmap
    // becomes a quad 640 wide.
    const double sx = vw / std::max(client.x, 1), sy = vh / std::max(client.y, 1);
    const double qw = bw * sx, qh = bh * sy;
    double x = 0, y = 0;
    // The picked positions are passed along with the box size and the scaled margins; the result
    // is used as the quad's lower left corner.
    PromptBoxCorner(vw, vh, qw, qh, dip(16) * sx, dip(16) * sy, at, &x, &y);
    hud.boxX = x;
    hud.boxY = y;
    hud.boxWidth = qw;
    hud.boxHeight = qh;
    osg::ref_ptr<osg::Geometry> quad = osg::createTexturedQuadGeometry(
        osg::Vec3(x, y, 0), osg::Vec3(qw, 0, 0), osg::Vec3(0, qh, 0), 0.0f, 0.0f, 1.0f, 1.0f);
    osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D(image);
    texture->setFilter(osg::Texture::MIN_FILTER, osg::Texture::LINEAR);
    texture->setFilter(osg::Texture::MAG_FILTER, osg::Texture::LINEAR);
    // Clamping keeps linear filtering from blending in texels of the opposite edge at the border.
    texture->setWrap(osg::Texture::WRAP_S, osg::Texture::CLAMP_TO_EDGE);
    texture->setWrap(osg::Texture::WRAP_T, osg::Texture::CLAMP_TO_EDGE);
    // The bitmap can have any size, and rescaling it to powers of two would blur the text.
    texture->setResizeNonPowerOfTwoHint(false);
    osg::StateSet *quadState = quad->getOrCreateStateSet();
    quadState->setTextureAttributeAndModes(0, texture, osg::StateAttribute::ON | osg::StateAttribute::OVERRIDE);
    quadState->setMode(GL_BLEND, osg::StateAttribute::OFF | osg::StateAttribute::OVERRIDE);
    // With the depth test off, draw order decides what is on top. Bin 20 comes after the default
    // bin and the transparent bin, so the box covers dots, lines and labels that it overlaps.
    quadState->setRenderBinDetails(20, "RenderBin");
    geode->addDrawable(quad);
    hud.camera->addChild(geode);
    hud.geode = geode;
}

// Redraws the line from the last pick to the mouse without rebuilding the rest. It does nothing
// until UpdateHud has created the camera and at least one vertex is picked.
void ModelView::UpdateRubberBand(const wxPoint &mouse)
{
    if (!hud_ || !hud_->camera || pickedVertices.empty()) return;
    FrameScene *scene = MainScene();
    if (!scene || !scene->viewer) return;
    osg::Camera *main = scene->viewer->getCamera();
    const osg::Viewport *viewport = main->getViewport();
    const wxSize client = GetClientSize();
    if (!viewport || client.x <= 0 || client.y <= 0) return;
    if (!hud_->rubberBand) {
        hud_->rubberBand = new osg::Geode;
        hud_->camera->addChild(hud_->rubberBand);
    } else {
        // The geode stays attached and only its old line is dropped, so lines don't pile up as the
        // mouse moves.
        hud_->rubberBand->removeDrawables(0, hud_->rubberBand->getNumDrawables());
    }
    const osg::Matrixd m = main->getViewMatrix() * main->getProjectionMatrix() * viewport->computeWindowMatrix();
    const DistancePick &last = pickedVertices.back();
    const osg::Vec3d p = osg::Vec3d(last.world[0], last.world[1], last.world[2]) * m;
    osg::ref_ptr<osg::Vec3Array> points = new osg::Vec3Array;
    points->push_back(osg::Vec3(p.x() - viewport->x(), p.y() - viewport->y(), 0));
    // Mouse coordinates are client pixels with y pointing down, so they are scaled and y is
    // flipped. In an 800 by 600 client with a 1600 by 1200 viewport, (100, 150) becomes (200,
    // 900).
    points->push_back(osg::Vec3(mouse.x * viewport->width() / client.x,
                                (client.y - mouse.y) * viewport->height() / client.y, 0));
    osg::ref_ptr<osg::Geometry> band = new osg::Geometry;
    band->setVertexArray(points);
    osg::ref_ptr<osg::Vec4Array> colour = new osg::Vec4Array;
    colour->push_back(kRubberBandColour);
    band->setColorArray(colour, osg::Array::BIND_OVERALL);
    band->addPrimitiveSet(new osg::DrawArrays(GL_LINES, 0, 2));
    hud_->rubberBand->addDrawable(band);
}
