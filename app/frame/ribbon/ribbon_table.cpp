/*
 * Supplies the two fixed tables behind the main window's ribbon: what each button says and does,
 * and which control identifiers the window uses. The button table is constant data, listed in the
 * order of the RibbonCommand values, so a command can serve as an index into it and into the
 * ribbonButton identifiers. The identifiers are drawn from wxWidgets once, on the first call of
 * FrameIds, which the static reference at the end brings about during start-up. Every later call
 * returns the same set, so code that creates a control and code that handles its events agree on
 * the number.
 */
#include "frame/ribbon/ribbon_table.h"

#include <wx/intl.h>
#include <wx/window.h>

// Buttons of one panel must stay next to each other, because a change of page or panel text starts
// a new one: moving "Camera" between "Open" and "New" would split "File" in two. A new command
// needs its row at the same position as in the enum. If the row is left out, the array still
// compiles but ends in a zeroed entry, with null texts and the command value 0, which is kCmdOpen.
const std::array<RibbonButtonSpec, kRibbonCommands> &RibbonButtons()
{
    // wxTRANSLATE marks the texts for the catalogue; the ribbon translates them.
    static const std::array<RibbonButtonSpec, kRibbonCommands> buttons = {{
        {kCmdOpen, wxTRANSLATE("Project"), wxTRANSLATE("File"), wxTRANSLATE("Open"), wxTRANSLATE("Open Project File"), "icons/open.png", false},
        {kCmdNew, wxTRANSLATE("Project"), wxTRANSLATE("File"), wxTRANSLATE("New"), wxTRANSLATE("New Project"), "icons/new.png", false},
        {kCmdExport, wxTRANSLATE("Project"), wxTRANSLATE("File"), wxTRANSLATE("Export"), wxTRANSLATE("Export data"), "icons/save.png", true},
        {kCmdCamera, wxTRANSLATE("Project"), wxTRANSLATE("Config"), wxTRANSLATE("Camera"), wxTRANSLATE("Camera list"), "icons/camera.png", false},
        {kCmdPos, wxTRANSLATE("Project"), wxTRANSLATE("Config"), wxTRANSLATE("POS"), wxTRANSLATE("POS management"), "icons/pos.png", false},
        {kCmdConfig, wxTRANSLATE("Project"), wxTRANSLATE("Config"), wxTRANSLATE("Config"), wxTRANSLATE("Set the parameters"), "icons/settings.png", false},
        {kCmdLanguage, wxTRANSLATE("Project"), wxTRANSLATE("Info"), wxTRANSLATE("Language"), wxTRANSLATE("Language"), "icons/translate.png", false},
        {kCmdHelp, wxTRANSLATE("Project"), wxTRANSLATE("Info"), wxTRANSLATE("Help"), wxTRANSLATE("Help"), "icons/book.png", false},
        {kCmdAbout, wxTRANSLATE("Project"), wxTRANSLATE("Info"), wxTRANSLATE("About"), wxTRANSLATE("About"), "icons/info.png", false},
        {kCmdBoard, wxTRANSLATE("Process"), wxTRANSLATE("Calibrate"), wxTRANSLATE("Board"), wxTRANSLATE("Print coding target board"), "icons/board.png", false},
        {kCmdCode, wxTRANSLATE("Process"), wxTRANSLATE("Calibrate"), wxTRANSLATE("Code"), wxTRANSLATE("Extract ellipse target"), "icons/target.png", false},
        {kCmdCalib, wxTRANSLATE("Process"), wxTRANSLATE("Calibrate"), wxTRANSLATE("Calib"), wxTRANSLATE("Calibrate camera"), "icons/calib.png", false},
        {kCmdAerialTriangulation, wxTRANSLATE("Process"), wxTRANSLATE("Reconstruction"), wxTRANSLATE("AT"), wxTRANSLATE("Airial triangulation"), "icons/compass.png", false},
        {kCmdDense, wxTRANSLATE("Process"), wxTRANSLATE("Reconstruction"), wxTRANSLATE("Dense"), wxTRANSLATE("Dense match"), "icons/pointcloud.png", false},
        {kCmdTin, wxTRANSLATE("Process"), wxTRANSLATE("Reconstruction"), wxTRANSLATE("TIN"), wxTRANSLATE("Generate tin model"), "icons/grid.png", false},
        {kCmdTex, wxTRANSLATE("Process"), wxTRANSLATE("Reconstruction"), wxTRANSLATE("TEX"), wxTRANSLATE("Generate tex model"), "icons/tex.png", false},
        {kCmdBatch, wxTRANSLATE("Process"), wxTRANSLATE("Reconstruction"), wxTRANSLATE("Batch"), wxTRANSLATE("All in one"), "icons/batch.png", false},
        {kCmdControls, wxTRANSLATE("Process"), wxTRANSLATE("Georeference"), wxTRANSLATE("Controls"), wxTRANSLATE("Control points management"), "icons/ctrlpoint.png", false},
        {kCmdScalebar, wxTRANSLATE("Process"), wxTRANSLATE("Georeference"), wxTRANSLATE("Scalebar"), wxTRANSLATE("Scale bar management"), "icons/ruler.png", false},
        {kCmdAdjust, wxTRANSLATE("Process"), wxTRANSLATE("Georeference"), wxTRANSLATE("Adjust"), wxTRANSLATE("Sparse bundle adjustment"), "icons/adjust.png", false},
        {kCmdReport, wxTRANSLATE("Process"), wxTRANSLATE("Georeference"), wxTRANSLATE("Report"), wxTRANSLATE("Export report"), "icons/report.png", false},
        {kCmdDsm, wxTRANSLATE("Product"), wxTRANSLATE("Grid"), wxTRANSLATE("DSM"), wxTRANSLATE("Generate DSM"), "icons/dsm.png", false},
        {kCmdDtm, wxTRANSLATE("Product"), wxTRANSLATE("Grid"), wxTRANSLATE("DTM"), wxTRANSLATE("Generate DTM"), "icons/dem.png", false},
        {kCmdDom, wxTRANSLATE("Product"), wxTRANSLATE("Grid"), wxTRANSLATE("DOM"), wxTRANSLATE("Generate DOM"), "icons/dom.png", false},
        {kCmdContour, wxTRANSLATE("Product"), wxTRANSLATE("Grid"), wxTRANSLATE("Contour"), wxTRANSLATE("Generate Contour"), "icons/contour.png", false},
        {kCmdElevation, wxTRANSLATE("Product"), wxTRANSLATE("Grid"), wxTRANSLATE("Elevation"), wxTRANSLATE("Extract elevation point"), "icons/hgt.png", false},
        {kCmdSpectral, wxTRANSLATE("Product"), wxTRANSLATE("Grid"), wxTRANSLATE("Spectral"), wxTRANSLATE("Spectral index analyse"), "icons/band_index.png", false},
        {kCmdPoint, wxTRANSLATE("Product"), wxTRANSLATE("Vector"), wxTRANSLATE("Point"), wxTRANSLATE("Point Measure"), "icons/point.png", false},
        {kCmdLine, wxTRANSLATE("Product"), wxTRANSLATE("Vector"), wxTRANSLATE("Line"), wxTRANSLATE("Line Measure"), "icons/line.png", false},
        {kCmdPolyline, wxTRANSLATE("Product"), wxTRANSLATE("Vector"), wxTRANSLATE("PLine"), wxTRANSLATE("PolyLine Measure"), "icons/polyline.png", false},
        {kCmdSurface, wxTRANSLATE("Product"), wxTRANSLATE("Vector"), wxTRANSLATE("Surface"), wxTRANSLATE("Surface Measure"), "icons/polygon.png", false},
        {kCmdPile, wxTRANSLATE("Product"), wxTRANSLATE("Vector"), wxTRANSLATE("Pile"), wxTRANSLATE("Pile Measure"), "icons/pile.png", false},
        {kCmdProfile, wxTRANSLATE("Product"), wxTRANSLATE("Vector"), wxTRANSLATE("Profile"), wxTRANSLATE("Create profile"), "icons/profile.png", false},
        {kCmdMultiview, wxTRANSLATE("Product"), wxTRANSLATE("Vector"), wxTRANSLATE("Multiview"), wxTRANSLATE("Multiview Measure"), "icons/mview.png", false},
    }};
    // The table is static, so the reference and the text pointers in it stay valid for the whole
    // run.
    return buttons;
}

const FrameControlIds &FrameIds()
{
    // Built by the first call, wherever it comes from, so another static initialiser that asks
    // earlier still gets complete identifiers. The lambda runs once; running it again would draw
    // new numbers that no longer match the controls already created.
    static const FrameControlIds ids = [] {
        FrameControlIds f{};
        // One identifier for each command, 34 in all, stored at the command's value. Go from
        // command to identifier through this array and not by adding to the first one, since
        // nothing here demands that the numbers be consecutive.
        for (wxWindowID &id : f.ribbonButton) id = wxWindow::NewControlId();
        // The list holds pointers so that the loop can write into the named members. A window
        // identifier added to FrameControlIds must be added here too, otherwise it keeps the 0 it
        // got from the braces above.
        for (wxWindowID *id : {&f.ribbonBar, &f.projectTree, &f.propertyGrid, &f.welcomePage, &f.projectNotebook,
                               &f.objectNotebook, &f.centreNotebook})
            *id = wxWindow::NewControlId();
        // Returned by value; the pointers used in the loop are not kept, so none refers to the
        // local afterwards.
        return f;
    }();
    return ids;
}

// Taken during static initialisation, before any window exists.
static const FrameControlIds &g_frameIdsAtStart = FrameIds();
