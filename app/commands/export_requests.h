// Project > File > Export without its dialogs: one row per kind of data and
// file format that the program exports, each naming the products library's
// function that writes it. The export dialogs fill a request with the main
// window's product records and the path the user chose; the function runs on
// the caller's thread and reports through the context's progress.
#pragma once

#include <string>
#include <vector>

#include <dem.h>

enum class ExportData {
    Dsm,
    Dem,
    Orthophoto,
    TiePoints,
    DensePoints,
    Lines,
    Polylines,
    Curves,
    Surfaces,
    Piles,
    PointObjects,
    TexturedModel,
    OrientedBlock,  // the cameras, photos and tie points as the adjustment left them
    PrecisionReport,  // HTML: the project's report page (the request's path is not used)
    Contours,         // the stored contour lines of the window's contour set
};

// SceneTiles: paged scene-graph tiles in the format of the path's extension.
enum class ExportFormat { Tiff, Jpeg, Csv, Xyz, Las, Dxf, Obj, ObjPerTile, ThreeDs, SceneTiles, BlocksExchange, Bundle, Patb, Pdf, Html };

// The main window's product records (any may be null when not loaded).
struct ExportProducts {
    dsm_t *dsm = nullptr;
    dsm_t *dem = nullptr;
    dom_t *dom = nullptr;
    contour_block_t *contour = nullptr;  // as vexa_import_contour left it
};

struct ExportRequest {
    ExportData data;
    ExportFormat format;
    int background = 0;  // orthophoto: 0 transparent, 1 white, 2 black
    std::string path;    // UTF-8
};

struct ExportRow {
    ExportData data;
    ExportFormat format;
    // The library's result: 1 written, 0 refused or failed.
    int (*run)(vexa_t *ctx, const ExportProducts &products, const ExportRequest &request);
};

// Every export the program offers.
const std::vector<ExportRow> &ExportTable();

enum class ExportOutcome { Written, Failed, NotOffered, NoProduct };

// Runs the request's row: NotOffered when the table has no row for its data
// and format, NoProduct when the product it needs is not loaded, else what
// the library returned.
ExportOutcome RunExport(vexa_t *ctx, const ExportProducts &products, const ExportRequest &request);
