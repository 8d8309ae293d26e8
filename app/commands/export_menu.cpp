// The Export drop-down (see export_menu.h).
#include "commands/export_menu.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

#include "dialogs/dom_export_dialog.h"
#include "commands/model_export.h"
#include "dialogs/save_path.h"
#include "frame/frame_services.h"
#include "photos/file_exchange_dialog.h"
#include "shell/vex_app.h"

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes of UTF-8 names can be where char is signed.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

// The table is built on the first call and never changed, so the control identifiers stay the same
// and references to rows stay valid. In each row the entry types[i] belongs to the i-th
// description and pattern pair of the wildcard. Adding or moving a file type means changing both
// lists together, or a file is written in another format than its name says.
const std::vector<ExportMenuRow> &ExportMenuRows()
{
    // wxTRANSLATE marks the texts for the catalogue; the menu translates them.
    static const char *const points = wxTRANSLATE("(TXT File)*.txt|*.txt|(XYZ file)*.xyz|*.xyz|(LAS File)*.las|*.las|(DXF File)*.dxf|*.dxf");
    // DXF comes first here, unlike in the point list, and object_types follows that order.
    static const char *const objects = wxTRANSLATE("(DXF File)*.dxf|*.dxf|(TXT File)*.txt|*.txt");
    // The order is that of the points wildcard: index 0, "*.txt", is written as Csv, and index 2,
    // "*.las", as Las.
    const auto point_types = [](ExportData d) {
        return std::vector<std::pair<ExportData, ExportFormat>>{
            {d, ExportFormat::Csv}, {d, ExportFormat::Xyz}, {d, ExportFormat::Las}, {d, ExportFormat::Dxf}};
    };
    const auto object_types = [](ExportData d) {
        return std::vector<std::pair<ExportData, ExportFormat>>{{d, ExportFormat::Dxf}, {d, ExportFormat::Csv}};
    };
    // Rows appear in the menu in this order. Their texts stay untranslated here because
    // ExportMenuEntries compares them.
    static const std::vector<ExportMenuRow> rows = {
        {wxTRANSLATE("Export point"), points, point_types(ExportData::TiePoints), wxWindow::NewControlId()},
        {wxTRANSLATE("Export dense point"), points, point_types(ExportData::DensePoints), wxWindow::NewControlId()},
        {wxTRANSLATE("Export measure point"), objects, object_types(ExportData::PointObjects), wxWindow::NewControlId()},
        {wxTRANSLATE("Export line"), objects, object_types(ExportData::Lines), wxWindow::NewControlId()},
        {wxTRANSLATE("Export polyline"), objects, object_types(ExportData::Polylines), wxWindow::NewControlId()},
        {wxTRANSLATE("Export curve"), objects, object_types(ExportData::Curves), wxWindow::NewControlId()},
        {wxTRANSLATE("Export surface"), objects, object_types(ExportData::Surfaces), wxWindow::NewControlId()},
        {wxTRANSLATE("Export pile"), objects, object_types(ExportData::Piles), wxWindow::NewControlId()},
        {wxTRANSLATE("Export DSM"), wxTRANSLATE("(DSM File)*.tif|*.tif"), {{ExportData::Dsm, ExportFormat::Tiff}},
         wxWindow::NewControlId()},
        {wxTRANSLATE("Export DTM"), wxTRANSLATE("(DTM File)*.tif|*.tif"), {{ExportData::Dem, ExportFormat::Tiff}},
         wxWindow::NewControlId()},
        {wxTRANSLATE("Export Contour"), wxTRANSLATE("(Contour File)*.dxf|*.dxf|(CSV File)*.csv|*.csv"),
         {{ExportData::Contours, ExportFormat::Dxf}, {ExportData::Contours, ExportFormat::Csv}},
         wxWindow::NewControlId()},
        {wxTRANSLATE("Export camera position"),
         wxTRANSLATE("(Bundle File)*.txt|*.txt|(PATB adjust File)*.patb|*.patb|(BlocksExchange XML File)*.xml|*.xml"),
         {{ExportData::OrientedBlock, ExportFormat::Bundle},
          {ExportData::OrientedBlock, ExportFormat::Patb},
          {ExportData::OrientedBlock, ExportFormat::BlocksExchange}},
         wxWindow::NewControlId()},
    };
    return rows;
}

// Merges the rows with the three commands that have no row. The model follows the dense points,
// the DOM comes between the DTM and the contours, and the file exchange closes the list: 12 rows
// make 15 entries. It is built once, like the rows.
const std::vector<ExportMenuEntry> &ExportMenuEntries()
{
    static const std::vector<ExportMenuEntry> entries = [] {
        const std::vector<ExportMenuRow> &rows = ExportMenuRows();
        std::vector<ExportMenuEntry> e;
        for (const ExportMenuRow &row : rows) {
            // Matched by the untranslated text, so rewording this row in the table would drop
            // "Export DOM" from the menu without an error. The same holds for the model and
            // "Export dense point" below.
            if (std::strcmp(row.text, "Export Contour") == 0)
                e.push_back({wxTRANSLATE("Export DOM"), ExportDomMenuId()});
            e.push_back({row.text, row.id});
            if (std::strcmp(row.text, "Export dense point") == 0)
                e.push_back({wxTRANSLATE("Export model"), ExportModelMenuId()});
        }
        e.push_back({wxTRANSLATE("File exchange"), FileExchangeMenuId()});
        return e;
    }();
    return entries;
}

// Finds which type of the wildcard a file name asks for, ignoring case. The extension typed by the
// user wins over the filter set in the chooser. With the points wildcard, "/a/Block.LAS" gives
// ".las", which matches the pattern at part 5, and 5 / 2 is type 2. A name without an extension,
// or with one that is not listed, keeps the chooser's type.
int ExportFileType(const char *wildcard, const std::string &path, int chooserType)
{
    // The folder is cut off first, so that a dot in a folder's name is not taken for the start of
    // an extension.
    const size_t slash = path.find_last_of('/');
    const std::string name = Lower(slash == std::string::npos ? path : path.substr(slash + 1));
    const size_t dot = name.find_last_of('.');
    // A dot in the first position marks a hidden file: ".las" has no extension here.
    if (dot != std::string::npos && dot > 0) {
        const std::string ext = name.substr(dot);
        // The wildcard alternates descriptions and patterns.
        const wxArrayString parts = wxSplit(wxString::FromUTF8(wildcard), '|', '\0');
        // Patterns stand at the odd positions, so i / 2 is the number of the pair. The split above
        // takes '\0' as its escape character, which turns off the default backslash escape.
        for (size_t i = 1; i < parts.size(); i += 2)
            if (Lower(parts[i].utf8_string()) == "*" + ext) return static_cast<int>(i / 2);
    }
    return chooserType;
}

// Only the all-lower and all-upper spellings are accepted: "a.JPG" is a JPEG, while "a.Jpg" and
// "a.tiff" return false. On false the caller's format is left unchanged.
bool DomExportFormat(const std::string &path, ExportFormat *format)
{
    const auto ends = [&path](const char *tail) {
        const size_t n = std::strlen(tail);
        // The length is tested first, because size() - n would wrap around for a path shorter than
        // the ending.
        return path.size() >= n && path.compare(path.size() - n, n, tail) == 0;
    };
    if (ends(".jpg") || ends(".JPG")) *format = ExportFormat::Jpeg;
    else if (ends(".tif") || ends(".TIF")) *format = ExportFormat::Tiff;
    else return false;
    return true;
}

// Made on the first call and then kept, so the menu entry and its binding get the same identifier
// whichever asks first. The two functions below work in the same way.
int ExportDomMenuId()
{
    static const int id = wxWindow::NewControlId();
    return id;
}

int ExportModelMenuId()
{
    static const int id = wxWindow::NewControlId();
    return id;
}

int FileExchangeMenuId()
{
    static const int id = wxWindow::NewControlId();
    return id;
}

void BindExportMenu(wxWindow *window)
{
    // The handler keeps a reference to the row and not a copy, which is valid because the table is
    // static and does not change.
    for (const ExportMenuRow &row : ExportMenuRows())
        window->Bind(wxEVT_MENU, [&row](wxCommandEvent &) { RunFileExport(row); }, row.id);
    window->Bind(wxEVT_MENU, [](wxCommandEvent &) { RunExportDom(); }, ExportDomMenuId());
    window->Bind(wxEVT_MENU, [](wxCommandEvent &) { RunExportModel(); }, ExportModelMenuId());
    window->Bind(wxEVT_MENU, [](wxCommandEvent &) { RunFileExchange(); }, FileExchangeMenuId());
}

// Builds the menu afresh at each click, so its texts follow the current language. It shows nothing
// without a context or while a job runs.
void RunExportMenu(wxRibbonButtonBarEvent &event)
{
    if (!g_context || vexa_thread_finish(g_context)) return;
    // Either photos or tiles are enough: a project with tiles and no photos still gets the menu.
    if (g_context->npht <= 0 && g_context->ntile <= 0) return;
    wxMenu menu;
    for (const ExportMenuEntry &entry : ExportMenuEntries()) menu.Append(entry.id, wxGetTranslation(entry.text));
    // The call returns when the menu is closed, so a menu on the stack lives long enough.
    event.PopupMenu(&menu);
}

// Asks for a file, derives the format from its name and passes one request to RunExport. Leaving
// the chooser ends without a message; any other path ends with one of the two texts.
void RunFileExport(const ExportMenuRow &row)
{
    wxFileDialog chooser(MainWindow(), _("Choose export file"), wxEmptyString, wxEmptyString,
                         wxGetTranslation(row.wildcard), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (chooser.ShowModal() != wxID_OK) return;
    const std::string path = ChosenSavePath(chooser);
    // The patterns are read from the untranslated wildcard while the chooser shows the translated
    // one. A translation therefore has to keep the order of the pairs, or the chooser's index
    // would point to another type.
    const int type = ExportFileType(row.wildcard, path, chooser.GetFilterIndex());
    // Stays as it is when the type is out of range or there is no context, and then the failure
    // text is shown.
    ExportOutcome outcome = ExportOutcome::NotOffered;
    if (type >= 0 && type < static_cast<int>(row.types.size()) && g_context) {
        // Fetched after the chooser has closed, so the export uses the product records of that
        // moment.
        const MainProducts records = MainProductRecords();
        ExportProducts products;
        products.dsm = records.dsm, products.dem = records.dtm, products.dom = records.dom;
        products.contour = records.contour;
        // The busy cursor ends with this block, before the message box opens.
        wxBusyCursor busy;
        outcome = RunExport(g_context, products, {row.types[type].first, row.types[type].second, 0, path});
    }
    wxMessageBox(outcome == ExportOutcome::Written ? _("Export completes!") : _("Export failed!"),
                 wxMessageBoxCaptionStr, wxOK | wxCENTRE);
}

// The DOM has a dialog of its own because it also takes a background. The format comes from the
// path's ending alone, and one that DomExportFormat refuses leads to the failure text without a
// call to RunExport.
void RunExportDom()
{
    if (!g_context) return;
    DomExportDialog dialog(MainWindow(), wxID_ANY);
    if (dialog.ShowModal() != wxID_OK) return;
    const std::string path = dialog.pathField->GetValue().utf8_string();
    const int background = dialog.backgroundChoice->GetSelection();
    ExportFormat format = ExportFormat::Tiff;
    ExportOutcome outcome = ExportOutcome::NotOffered;
    if (DomExportFormat(path, &format)) {
        ExportProducts products;
        products.dom = MainProductRecords().dom;
        wxBusyCursor busy;
        // A choice with nothing selected returns -1, which is passed on as background 0.
        outcome = RunExport(g_context, products, {ExportData::Orthophoto, format, background < 0 ? 0 : background, path});
    }
    wxMessageBox(outcome == ExportOutcome::Written ? _("Export completes!") : _("Export failed!"),
                 wxMessageBoxCaptionStr, wxOK | wxCENTRE);
}

// The dialog's result selects the direction: wxID_YES imports, wxID_CANCEL leaves, and any other
// result exports. A read-only project can refuse the import before anything is read, while an
// export is not held back by it.
void RunFileExchange()
{
    if (!g_context) return;
    FileExchangeDialog dialog(MainWindow(), wxID_ANY);
    const int result = dialog.ShowModal();
    if (result == wxID_CANCEL) return;
    // An import writes the project.
    if (result == wxID_YES && RefuseReadOnlyProject()) return;
    const std::string folder = dialog.featuresField->GetValue().utf8_string();
    const std::string graph = dialog.graphField->GetValue().utf8_string();
    if (result == wxID_YES) {
        // Features and matching graph are independent; an empty field skips its half, here and in
        // the export below.
        if (!folder.empty()) vexa_import_features(g_context, folder.c_str());
        if (!graph.empty()) vexa_import_matching_graph(g_context, graph.c_str());
        wxMessageBox(_("Import features and matching graph finished."), wxMessageBoxCaptionStr, wxOK | wxCENTRE);
    } else {
        if (!folder.empty()) vexa_export_features(g_context, folder.c_str());
        if (!graph.empty()) vexa_export_matching_graph(g_context, graph.c_str());
        wxMessageBox(_("Export features and matching graph finished."), wxMessageBoxCaptionStr, wxOK | wxCENTRE);
    }
}
