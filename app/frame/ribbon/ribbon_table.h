// The main window's ribbon: three pages, eight panels, 34 buttons, each
// button with its command, label, help text and icon; and the control
// identifiers of the main window, taken once from the toolkit's counter.
#pragma once

#include <array>

#include <wx/defs.h>

// The ribbon's commands in the ribbon's order.
enum RibbonCommand : int {
    kCmdOpen, kCmdNew, kCmdExport,
    kCmdCamera, kCmdPos, kCmdConfig,
    kCmdLanguage, kCmdHelp, kCmdAbout,
    kCmdBoard, kCmdCode, kCmdCalib,
    kCmdAerialTriangulation, kCmdDense, kCmdTin, kCmdTex, kCmdBatch,
    kCmdControls, kCmdScalebar, kCmdAdjust, kCmdReport,
    kCmdDsm, kCmdDtm, kCmdDom, kCmdContour, kCmdElevation, kCmdSpectral,
    kCmdPoint, kCmdLine, kCmdPolyline, kCmdSurface, kCmdPile, kCmdProfile, kCmdMultiview,
    kRibbonCommands
};

struct RibbonButtonSpec {
    RibbonCommand command;
    const char *page;   // untranslated texts; the ribbon translates them
    const char *panel;
    const char *label;
    const char *help;
    const char *icon;   // relative to the resource folder
    bool dropDown;
};

// The buttons in ribbon order; a button's page and panel start a new page or
// panel when they differ from the previous button's.
const std::array<RibbonButtonSpec, kRibbonCommands> &RibbonButtons();

struct FrameControlIds {
    wxWindowID ribbonButton[kRibbonCommands];
    wxWindowID ribbonBar, projectTree, propertyGrid, welcomePage;
    wxWindowID projectNotebook, objectNotebook, centreNotebook;
};

const FrameControlIds &FrameIds();
