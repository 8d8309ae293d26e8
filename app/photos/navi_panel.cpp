// The photo navigator.
#include "photos/navi_panel.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <wx/dcclient.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/imaglist.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/mstream.h>

#include "frame/frame_services.h"
#include "photos/photo_paths.h"
#include "photos/photo_property_dialog.h"
#include "photos/thumbnails.h"
#include "shell/resources.h"
#include "shell/vex_app.h"
#include "wizard/camera_lookup.h"

// The ids must be defined before the event table below, because its entries take their values when
// the statics of this file are initialised in order.
const long NaviPanel::ID_ADD = wxNewId();
const long NaviPanel::ID_DEL = wxNewId();
const long NaviPanel::ID_PROPERTIES = wxNewId();
const long NaviPanel::ID_CHANGE_DIR = wxNewId();

wxBEGIN_EVENT_TABLE(NaviPanel, wxScrolledWindow)
    EVT_MENU(NaviPanel::ID_ADD, NaviPanel::OnAddPhotos)
    EVT_MENU(NaviPanel::ID_DEL, NaviPanel::OnDeletePhoto)
    EVT_MENU(NaviPanel::ID_PROPERTIES, NaviPanel::OnShowProperties)
    EVT_MENU(NaviPanel::ID_CHANGE_DIR, NaviPanel::OnChangeDir)
wxEND_EVENT_TABLE()

namespace {

const wxColour kBackground(30, 35, 43);
const wxColour kBadgeSelected(43, 77, 119);
const wxColour kBadge(39, 46, 56);
const wxColour kCaptionText(224, 230, 239);
const wxColour kSelectionFrame(91, 157, 249);

// A nonzero result of vexa_thread_finish counts as a running job; without a project there is none.
// The handlers that change photos refuse to work while this is true.
bool JobRunning() { return g_context && vexa_thread_finish(g_context); }

// The length is bounded by the array, so a path that fills it without a terminating zero is not
// read past its end.
std::string PhotoPath(const pht_t &photo) { return std::string(photo.path, strnlen(photo.path, sizeof photo.path)); }

// The thumbnail of a new photo: the embedded preview, else the image itself;
// both scaled to the thumbnail size. Fills the metadata's size from the image
// when it gave none.
wxImage NewThumbnail(const char *path, exif_t &exif)
{
    wxLogNull quiet;  // an unreadable picture gives no thumbnail, not a message
    // The preview is taken only when the metadata also gave the photo's size. Otherwise the full
    // image has to be decoded anyway to learn it.
    if (exif.width > 0 && exif.height > 0 && exif.thumb && exif.thumb_size > 0) {
        // The stream reads from the metadata's own buffer without copying it, so the caller may
        // free that buffer only after this function returns.
        wxMemoryInputStream stream(exif.thumb, static_cast<size_t>(exif.thumb_size));
        wxImage embedded;
        if (embedded.LoadFile(stream, wxString::FromUTF8(exif.thumb_mime)) && embedded.IsOk()) {
            if (embedded.GetWidth() != kThumbnailWidth || embedded.GetHeight() != kThumbnailHeight)
                embedded.Rescale(kThumbnailWidth, kThumbnailHeight, wxIMAGE_QUALITY_NORMAL);
            return embedded;
        }
    }
    wxImage full;
    // An unreadable image returns an empty wxImage and leaves the metadata as it was.
    if (!full.LoadFile(wxString::FromUTF8(path)) || !full.IsOk()) return {};
    // When either dimension is missing, both come from the decoded image, and make and model are
    // overwritten with "unknown".
    if (exif.width <= 0 || exif.height <= 0) {
        exif.width = full.GetWidth();
        exif.height = full.GetHeight();
        std::snprintf(exif.make, sizeof exif.make, "unknown");
        std::snprintf(exif.model, sizeof exif.model, "unknown");
    }
    // Width and height are scaled separately to the fixed size, so the proportions of the photo
    // are not kept.
    return full.Scale(kThumbnailWidth, kThumbnailHeight, wxIMAGE_QUALITY_NORMAL);
}

}  // namespace

// Fills everything but the path, which the caller must have set, and registers the photo's camera
// in the project. The returned thumbnail is empty when no picture could be decoded; the photo is
// still usable for the caller.
wxImage PreparePhoto(vexa_t *ctx, pht_t &photo)
{
    exif_t exif{};
    exif_extract_v2(photo.path, &exif);
    // Has to come before the sizes are copied below, because it may fill in a missing width and
    // height. The preview buffer is freed right after its last use.
    const wxImage thumbnail = NewThumbnail(photo.path, exif);
    std::free(exif.thumb);
    exif.thumb = nullptr;
    // NaN, infinite and negative focal lengths all become 0 before the camera lookup sees them.
    if (!std::isfinite(exif.focal) || exif.focal <= 0) exif.focal = 0;

    photo.icam = 0;
    photo.width = exif.width;
    photo.height = exif.height;
    photo.channels = static_cast<int>(exif.channels);
    // Bits become whole bytes: 8 gives 1, 16 gives 2.
    photo.type = static_cast<int>(exif.bits / 8);
    // A latitude of exactly 0 counts as no position, and the raw values then stay as the caller
    // set them. Latitude goes to xs and longitude to ys.
    if (ctx->poscfg.usepos && ctx->poscfg.possys == 0 && exif.lat != 0) {
        photo.raw.xs = exif.lat;
        photo.raw.ys = exif.lon;
        photo.raw.zs = exif.alt;
        photo.raw.phi = exif.roll;
        photo.raw.omega = exif.pitch;
        photo.raw.kapa = exif.yaw;
    }

    CameraLookupOptions options;
    options.defaultFocal = 3.6;
    options.scaleCataloguePixel = true;
    options.fisheye = false;
    options.embeddedCalibration = false;
    cam_t camera = CameraLookup(exif, options);
    photo.icam = vexa_insert_cam(ctx, &camera);
    return thumbnail;
}

// Returns the new photo's id, or 0 when the path is already in the project or the insert fails.
// Paths are compared byte for byte, so another spelling of the same file counts as a new photo.
// The test runs first, so a duplicate neither decodes an image nor registers a camera.
int AddPhotoFile(vexa_t *ctx, pht_t &photo, wxImage &thumbnail)
{
    for (int i = 0; i < ctx->npht; ++i)
        if (std::strcmp(ctx->pht[i].path, photo.path) == 0) return 0;
    thumbnail = PreparePhoto(ctx, photo);
    const int id = vexa_insert_pht(ctx, &photo);
    if (id <= 0) return 0;
    if (thumbnail.IsOk()) {
        char slt[VEXA_DAT_PATH_MAX] = {};
        // The thumbnail's file path depends on the id, so it can be asked for only after the
        // insert.
        vexa_get_slt_path(ctx, id, slt);
        const wxString target = wxString::FromUTF8(slt);
        if (!target.empty()) {
            wxFileName::Mkdir(wxFileName(target).GetPath(), wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
            // A thumbnail that cannot be saved is passed over quietly; the photo stays added and
            // its id is still returned.
            wxLogNull quiet;
            thumbnail.SaveFile(target, wxBITMAP_TYPE_JPEG);
        }
    }
    return id;
}

// Meant to follow a whole batch of AddPhotoFile calls, which do not write the photo list
// themselves. Positions are computed before the export.
void WriteAddedPhotos(vexa_t *ctx)
{
    vexa_cal_pos(ctx);
    vexa_export_photo(ctx);
    if (ctx->poscfg.usepos) vexa_export_pos(ctx);
}

NaviPanel::NaviPanel(wxWindow *parent, wxWindowID id)
    : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "ID_PANEL14")
{
    SetBackgroundColour(kBackground);
    Bind(wxEVT_LEFT_DOWN, &NaviPanel::OnLeftDown, this);
    Bind(wxEVT_LEFT_DCLICK, &NaviPanel::OnLeftDClick, this);
    Bind(wxEVT_RIGHT_DOWN, &NaviPanel::OnRightDown, this);
    Bind(wxEVT_SIZE, &NaviPanel::OnSize, this);
    wxLogNull quiet;  // without the icon no camera badge is drawn
    cameraIcon_.LoadFile(varelto::app::ResourceFile("icons/camera_small.png"), wxBITMAP_TYPE_PNG);
}

NaviPanel::~NaviPanel() = default;

// The selection is an index into the previous list, so it is dropped along with it. The layout
// depends on the image count and is redone before the repaint.
void NaviPanel::SetThumbnails(wxImageList *thumbnails)
{
    thumbnails_ = thumbnails;
    selectedIndex_ = -1;
    UpdateLayout();
    Refresh(true);
}

void NaviPanel::UpdateLayout()
{
    layout_ = LayOutGrid(GetClientSize().GetWidth(), thumbnails_ ? thumbnails_->GetImageCount() : 0);
    // One scroll step is one row of thumbnails with its spacing, and the zero horizontal step
    // turns sideways scrolling off. The last two zeros put the view back to the top, on a resize
    // too.
    SetScrollbars(0, layout_.thumbHeight + kGridRowSpacing, 0, layout_.rows, 0, 0);
}

int NaviPanel::HitTest(const wxPoint &position) const
{
    // Cells are stored in scrolled-content coordinates. With the view 200 pixels down, a click at
    // y = 30 is tested at y = 230.
    const wxPoint at = CalcUnscrolledPosition(position);
    return HitGridCell(layout_.cells, at.x, at.y);
}

void NaviPanel::OnDraw(wxDC &dc)
{
    const wxSize client = GetClientSize();
    // The DC is already shifted by the scroll position, so the visible area starts at this point
    // and not at 0, 0.
    const wxPoint origin = CalcUnscrolledPosition(wxPoint(0, 0));
    dc.SetBrush(wxBrush(kBackground));
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.DrawRectangle(origin.x, origin.y, client.GetWidth(), client.GetHeight());

    // The update region comes in window coordinates and is moved to those of the cells. It is
    // widened a little because the selection frame reaches outside its cell.
    wxRect box = GetUpdateRegion().GetBox();
    const wxPoint corner = CalcUnscrolledPosition(box.GetTopLeft());
    box.SetPosition(corner);
    box.Inflate(FromDIP(3));
    if (!thumbnails_ || !g_context) return;

    dc.SetFont(wxFont(9, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, "Segoe UI"));
    dc.SetBackgroundMode(wxTRANSPARENT);
    const int inset = FromDIP(4), textX = FromDIP(5), textY = FromDIP(2), iconPad = FromDIP(2);
    const double radius = FromDIP(3);
    // Image, photo and cell i belong together by index alone. Taking the smallest count keeps the
    // loop inside all three when they differ.
    const int n = std::min({thumbnails_->GetImageCount(), g_context->npht, static_cast<int>(layout_.cells.size())});
    for (int i = 0; i < n; ++i) {
        const GridCell &cell = layout_.cells[static_cast<size_t>(i)];
        // Cells wholly above or below the damaged area are skipped, which spares fetching and
        // scaling their bitmaps.
        if (cell.bottom <= box.GetTop() || cell.top >= box.GetTop() + box.GetHeight() - 1) continue;
        const wxBitmap bitmap = thumbnails_->GetBitmap(i);
        if (bitmap.IsOk()) {
            if (bitmap.GetWidth() == layout_.thumbWidth && bitmap.GetHeight() == layout_.thumbHeight) {
                dc.DrawBitmap(bitmap, cell.left, cell.top, true);
            } else {
                const wxImage scaled =
                    bitmap.ConvertToImage().Scale(layout_.thumbWidth, layout_.thumbHeight, wxIMAGE_QUALITY_NORMAL);
                dc.DrawBitmap(wxBitmap(scaled), cell.left, cell.top, true);
            }
        }
        const pht_t &photo = g_context->pht[i];
        const wxString caption = wxString::Format("%d", photo.id);
        const wxSize text = dc.GetTextExtent(caption);
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(i == selectedIndex_ ? kBadgeSelected : kBadge));
        dc.DrawRoundedRectangle(cell.left + inset, cell.top + inset, text.GetWidth() + 2 * textX,
                                text.GetHeight() + 2 * textY, radius);
        dc.SetTextForeground(kCaptionText);
        dc.DrawText(caption, cell.left + inset + textX, cell.top + inset + textY);
        if (photo.scale != 0 && cameraIcon_.IsOk()) {
            // Places the badge so that its right edge stays `inset` from the cell's. With a 16
            // pixel icon, padding 2 and inset 4, x is right - 24 and the 20 pixel badge ends at
            // right - 4.
            const int x = cell.right - 2 * iconPad - cameraIcon_.GetWidth() - inset, y = cell.top + inset;
            dc.SetBrush(wxBrush(kBadge));
            dc.DrawRoundedRectangle(x, y, cameraIcon_.GetWidth() + 2 * iconPad, cameraIcon_.GetHeight() + 2 * iconPad,
                                    radius);
            dc.DrawBitmap(cameraIcon_, x + iconPad, y + iconPad, true);
        }
        // Drawn after the picture and the badges, so the frame lies on top of them.
        if (i == selectedIndex_) {
            dc.SetPen(wxPen(kSelectionFrame, FromDIP(2), wxPENSTYLE_SOLID));
            dc.SetBrush(*wxTRANSPARENT_BRUSH);
            dc.DrawRectangle(cell.left - 1, cell.top - 1, layout_.thumbWidth + 2, layout_.thumbHeight + 2);
        }
    }
}

void NaviPanel::OnLeftDown(wxMouseEvent &event)
{
    selectedIndex_ = HitTest(event.GetPosition());
    // No background erase is needed, as OnDraw paints the visible area itself.
    Refresh(false);
    event.Skip();
}

void NaviPanel::OnLeftDClick(wxMouseEvent &event)
{
    selectedIndex_ = HitTest(event.GetPosition());
    Refresh(false);
    if (selectedIndex_ >= 0) ShowPhotoInMainImageView(selectedIndex_);
}

void NaviPanel::OnRightDown(wxMouseEvent &event)
{
    const int hit = HitTest(event.GetPosition());
    wxMenu menu;
    menu.Append(ID_ADD, _("Add"));
    menu.Append(ID_DEL, _("Del"));
    menu.Append(ID_PROPERTIES, _("Properties"));
    menu.Append(ID_CHANGE_DIR, _("Change Dir"));
    if (hit < 0) {
        menu.Enable(ID_DEL, false);
        menu.Enable(ID_PROPERTIES, false);
    }
    if (JobRunning()) {
        menu.Enable(ID_ADD, false);
        menu.Enable(ID_DEL, false);
        menu.Enable(ID_CHANGE_DIR, false);
    }
    // Both indices must be set before PopupMenu, which runs the chosen command's handler before it
    // returns; the handlers read contextIndex_.
    selectedIndex_ = contextIndex_ = hit;
    Refresh(false);
    PopupMenu(&menu, event.GetPosition());
    event.Skip();
}

void NaviPanel::OnSize(wxSizeEvent &event)
{
    UpdateLayout();
    Refresh(false);
    event.Skip();
}

void NaviPanel::OnAddPhotos(wxCommandEvent &)
{
    vexa_t *ctx = g_context;
    if (!ctx || !ctx->path[0] || JobRunning() || RefuseReadOnlyProject()) return;
    wxFileDialog dialog(this, _("Choose image file"), wxEmptyString, wxEmptyString,
                        _("JPEG File(*.jpg)|*.jpg;*.JPG|TIFF File(*.tif)|*.tif;*.TIF|PNG File(*.png)|*.png;*.PNG"),
                        wxFD_OPEN | wxFD_MULTIPLE);
    if (dialog.ShowModal() != wxID_OK) return;
    wxArrayString chosen;
    dialog.GetPaths(chosen);
    // Without a list of its own the panel uses the main window's, and SetThumbnails below then
    // adopts it.
    wxImageList *list = thumbnails_ ? thumbnails_ : MainThumbnails();
    for (const wxString &file : chosen) {
        const wxString full = wxFileName(file).GetFullPath();
        const wxScopedCharBuffer utf8 = full.utf8_str();
        pht_t photo{};
        // A length equal to the array size is refused as well, because the terminating zero needs
        // a byte. The zeroed photo supplies that zero after the copy.
        if (utf8.length() >= sizeof photo.path) {
            wxMessageBox(wxString::Format(_("The path of this photo is too long for the project:\n%s"), file),
                         _("Add"), wxOK | wxICON_WARNING | wxCENTRE, this);
            continue;
        }
        std::memcpy(photo.path, utf8.data(), utf8.length());
        wxImage thumbnail;
        // Duplicates and failed inserts add no image either, which keeps images and photos in
        // step.
        if (AddPhotoFile(ctx, photo, thumbnail) <= 0) continue;
        // Image n stays photo n's: a photo without a thumbnail gets the placeholder.
        if (list) list->Add(thumbnail.IsOk() ? wxBitmap(thumbnail) : ThumbnailPlaceholder());
    }
    WriteAddedPhotos(ctx);
    SetThumbnails(list);
    RefreshMainProjectViews(false, true);
}

void NaviPanel::OnDeletePhoto(wxCommandEvent &)
{
    const int index = contextIndex_;
    // Taken and cleared at once, so a later command cannot reuse an index that the deletion made
    // stale.
    contextIndex_ = -1;
    vexa_t *ctx = g_context;
    if (wxMessageBox(_("Sure to delete?"), _("Picture"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING | wxCENTRE, this) !=
        wxYES)
        return;
    // Checked after the question is answered, because the message box handles events while it is
    // open and the state may have changed.
    if (!ctx || index < 0 || index >= ctx->npht || JobRunning() || RefuseReadOnlyProject()) return;
    // The project removes by photo id, while the panel counts by position.
    if (!vexa_remove_pht(ctx, ctx->pht[index].id)) return;
    vexa_export_photo(ctx);
    vexa_export_wpt(ctx);
    vexa_update_vis(ctx);
    wxImageList *list = thumbnails_ ? thumbnails_ : MainThumbnails();
    // Removing the image at the same position moves the later ones up, just as image n has to stay
    // photo n's.
    if (list && index < list->GetImageCount()) list->Remove(index);
    SetThumbnails(list);
    RefreshMainProjectViews(false);
}

void NaviPanel::OnShowProperties(wxCommandEvent &)
{
    if (!g_context || contextIndex_ < 0 || contextIndex_ >= g_context->npht) return;
    PhotoPropertyDlg dialog(MainWindow(), contextIndex_);
    dialog.ShowModal();
}

void NaviPanel::OnChangeDir(wxCommandEvent &)
{
    vexa_t *ctx = g_context;
    if (!ctx || ctx->npht < 1 || JobRunning() || RefuseReadOnlyProject()) return;
    wxDirDialog dialog(this, _("Choose new directory"), wxEmptyString, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    dialog.Centre(wxBOTH);
    if (dialog.ShowModal() != wxID_OK) return;
    const std::string folder(wxFileName::DirName(dialog.GetPath()).GetPath().utf8_str());
    std::vector<std::string> paths;
    paths.reserve(static_cast<size_t>(ctx->npht));
    for (int i = 0; i < ctx->npht; ++i) paths.push_back(PhotoPath(ctx->pht[i]));
    // All new paths are worked out before one is stored, so a path that is too long leaves the
    // project untouched. The limit is one less than the array to leave room for the terminating
    // zero.
    const MovedPhotoPaths moved = MovePhotoPaths(paths, folder, sizeof ctx->pht[0].path - 1);
    if (!moved.tooLong.empty()) {
        wxMessageBox(wxString::Format(_("The path of this photo is too long for the project:\n%s"),
                                      wxString::FromUTF8(moved.tooLong)),
                     _("Change Dir"), wxOK | wxICON_WARNING | wxCENTRE, this);
        return;
    }
    for (int i = 0; i < ctx->npht; ++i)
        std::snprintf(ctx->pht[i].path, sizeof ctx->pht[i].path, "%s", moved.paths[static_cast<size_t>(i)].c_str());
    vexa_export_photo(ctx);
}
