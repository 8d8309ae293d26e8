// Project > File > Export: the ribbon's drop-down of export commands. Each
// row asks for a target file, runs the export request table's row of the
// chosen file type and tells the user whether it was written.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "commands/export_requests.h"

class wxRibbonButtonBarEvent;
class wxWindow;

struct ExportMenuRow {
    const char *text;      // untranslated menu text
    const char *wildcard;  // untranslated file types, "(Name)*.ext|*.ext|..."
    // The request of each file type of the wildcard, in its order.
    std::vector<std::pair<ExportData, ExportFormat>> types;
    int id;  // the row's menu command
};

// The rows that write the chosen file type, in menu order.
const std::vector<ExportMenuRow> &ExportMenuRows();

// One item of the drop-down.
struct ExportMenuEntry {
    const char *text;  // untranslated
    int id;
};
// The fifteen items in menu order: the rows above with "Export model" after
// the dense points, "Export DOM" before the contours and "File exchange"
// last.
const std::vector<ExportMenuEntry> &ExportMenuEntries();

// The position of the file type a chosen path asks for: the type whose
// pattern matches the path's extension (case ignored), else the type shown
// in the chooser when it was accepted.
int ExportFileType(const char *wildcard, const std::string &path, int chooserType);

// "Export DOM": the writer a typed or chosen path asks for by its ending,
// ".jpg" or ".JPG" JPEG, ".tif" or ".TIF" TIFF; false for any other ending
// (other letter cases and an empty path included).
bool DomExportFormat(const std::string &path, ExportFormat *format);
// The menu command of "Export DOM".
int ExportDomMenuId();

// The menu command of "Export model" (commands/model_export.h).
int ExportModelMenuId();
// The menu command of "File exchange", the drop-down's last item.
int FileExchangeMenuId();

// Binds the rows' menu commands on the main window.
void BindExportMenu(wxWindow *window);
// The drop-down: nothing while a job runs or when the project has neither
// photos nor tiles; else the rows' menu under the button.
void RunExportMenu(wxRibbonButtonBarEvent &event);
// One row: the file chooser, the chosen type's export, the outcome.
void RunFileExport(const ExportMenuRow &row);
// "Export DOM": the DOM Export dialog over the main window; after OK the
// orthophoto written by the path's ending with the chosen background, and
// "Export completes!" or "Export failed!".
void RunExportDom();
// "File exchange": the exchange dialog over the main window, then the
// engine's feature and matching-graph import (Import) or export (Export) of
// the fields that are not empty, and the report that it finished.
void RunFileExchange();
