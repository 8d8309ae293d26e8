/*
 * Paints the application dark and fits its dialogs to the screen. InitTheme switches the native
 * toolkit to its dark variant and registers one event filter; from then on wxEVT_INIT_DIALOG leads
 * through the filter to Apply, or to ColourProgressDialog for progress dialogs. Apply records the
 * dialog in ThemedDialogs, themes the window tree and its sizers, wraps wizard pages and then has
 * FitToDisplay size and place it, with MakeScrollable moving oversized content into a scrolled
 * body. Theming comes before fitting because fonts, button sizes and borders change the space a
 * dialog needs.
 */
#include "shell/theme/vexa_dialogs.h"

#include <dlfcn.h>

#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/clrpicker.h>
#include <wx/combobox.h>
#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/grid.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/progdlg.h>
#include <wx/radiobox.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treelist.h>
#include <wx/wizard.h>

#include "shell/palette.h"
#include "shell/theme/number_field.h"

namespace pal = varelto::palette;

// ---- Dark-mode answers -------------------------------------------------------

wxColour NativeDarkSettings::GetColour(int systemColour) const
{
    // Selected text shares kText with ordinary text, so a selection shows by its kActive
    // background alone.
    switch (systemColour) {
    case wxSYS_COLOUR_WINDOW:
    case wxSYS_COLOUR_BTNFACE:
    case wxSYS_COLOUR_LISTBOX: return pal::kBackground.colour();
    case wxSYS_COLOUR_WINDOWTEXT:
    case wxSYS_COLOUR_HIGHLIGHTTEXT:
    case wxSYS_COLOUR_BTNTEXT:
    case wxSYS_COLOUR_LISTBOXTEXT:
    case wxSYS_COLOUR_LISTBOXHIGHLIGHTTEXT: return pal::kText.colour();
    case wxSYS_COLOUR_HIGHLIGHT:
    case wxSYS_COLOUR_MENUHILIGHT: return pal::kActive.colour();
    case wxSYS_COLOUR_HOTLIGHT: return pal::kAccent.colour();
    default: return wxColour();
    }
}

// DisabledFg has no case of its own and takes the default, leaving disabled menu text to the
// toolkit.
wxColour NativeDarkSettings::GetMenuColour(int which) const
{
    switch (which) {
    case StandardFg: return pal::kText.colour();
    case StandardBg: return pal::kBackground.colour();
    case HotBg: return pal::kActive.colour();
    default: return wxColour();
    }
}

wxPen NativeDarkSettings::GetBorderPen() const
{
    return wxPen(pal::kBorder.colour(), 1, wxPENSTYLE_SOLID);
}

// ---- The filter ------------------------------------------------------------------

int DialogFilter::FilterEvent(wxEvent &event)
{
    // A registered filter sees events before their normal handlers. Event_Skip lets normal
    // handling continue; Event_Processed ends it here.
    const wxEventType type = event.GetEventType();
    if (type == wxEVT_INIT_DIALOG) {
        // The progress check has to come first, since Apply turns progress dialogs away and they
        // would get no colours at all. An event object that is not a wxDialog becomes null here,
        // which Apply ignores.
        auto *dialog = dynamic_cast<wxDialog *>(event.GetEventObject());
        if (auto *progress = dynamic_cast<wxGenericProgressDialog *>(dialog))
            VexaDialogs::ColourProgressDialog(progress);
        else
            VexaDialogs::Apply(dialog);
    } else if (type == wxEVT_BUTTON) {
        // The affirmative id is asked of the dialog rather than assumed to be wxID_OK. When
        // validation fails, the click is swallowed, so the dialog's own handler does not run and
        // the dialog stays open.
        auto *window = dynamic_cast<wxWindow *>(event.GetEventObject());
        auto *dialog = window ? dynamic_cast<wxDialog *>(wxGetTopLevelParent(window)) : nullptr;
        if (dialog && event.GetId() == dialog->GetAffirmativeId() &&
            !VexaDialogs::ValidateNumberFields(dialog, true))
            return Event_Processed;
    }
    return Event_Skip;
}

namespace {

// Doubles as the run-once flag of InitTheme. wxWidgets keeps just the pointer it is given, so the
// filter has to stay alive while it is registered.
DialogFilter *g_filter = nullptr;

// The toolkit's dark variant and one stylesheet for native headers. The GTK
// entry points are looked up in the already loaded toolkit, so nothing here
// needs its headers.
void ApplyNativeDarkTheme()
{
    using GetDefault = void *(*)();
    using ObjectSet = void (*)(void *, const char *, ...);
    using LoadData = int (*)(void *, const char *, long, void **);
    using AddProvider = void (*)(void *, void *, unsigned);
    auto settingsDefault = reinterpret_cast<GetDefault>(dlsym(RTLD_DEFAULT, "gtk_settings_get_default"));
    auto objectSet = reinterpret_cast<ObjectSet>(dlsym(RTLD_DEFAULT, "g_object_set"));
    auto providerNew = reinterpret_cast<GetDefault>(dlsym(RTLD_DEFAULT, "gtk_css_provider_new"));
    auto loadData = reinterpret_cast<LoadData>(dlsym(RTLD_DEFAULT, "gtk_css_provider_load_from_data"));
    auto screenDefault = reinterpret_cast<GetDefault>(dlsym(RTLD_DEFAULT, "gdk_screen_get_default"));
    auto addProvider = reinterpret_cast<AddProvider>(dlsym(RTLD_DEFAULT, "gtk_style_context_add_provider_for_screen"));
    // All six entry points or nothing: with one missing, the function returns before it has
    // changed any toolkit setting.
    if (!settingsDefault || !objectSet || !providerNew || !loadData || !screenDefault || !addProvider) return;

    // g_object_set reads name and value pairs up to a null pointer, so the terminator is passed as
    // a real pointer and not as an integer zero.
    if (void *settings = settingsDefault())
        objectSet(settings, "gtk-application-prefer-dark-theme", 1, static_cast<void *>(nullptr));
    void *screen = screenDefault();
    if (!screen) return;
    void *provider = providerNew();
    if (!provider) return;
    // A length of -1 tells GTK that the stylesheet ends at its null character.
    if (!loadData(provider, VexaDialogs::HeaderStyleSheet(), -1, nullptr)) return;
    constexpr unsigned kApplicationPriority = 600;  // GTK_STYLE_PROVIDER_PRIORITY_APPLICATION
    addProvider(screen, provider, kApplicationPriority);  // the screen keeps it for the process
}

// Looks the class up by name in wxWidgets' runtime class table, so these optional controls need
// neither their headers nor their libraries here. A class that is not registered gives null and
// counts as no match.
bool IsClass(const wxWindow *window, const char *name)
{
    const wxClassInfo *info = wxClassInfo::FindClass(name);
    return info && window->IsKindOf(info);
}

// Windows that draw their own content, where theme colours would interfere with what they show.
// ApplyWindowTheme returns at once for them, so their children are not visited either.
bool LeftAlone(const wxWindow *w)
{
    return IsClass(w, "wxWebView") || IsClass(w, "wxHtmlWindow") || IsClass(w, "wxGLCanvas") ||
           dynamic_cast<const wxStaticBitmap *>(w) || dynamic_cast<const wxColourPickerCtrl *>(w);
}

wxFont BoldThemeFont()
{
    wxFont font = pal::ThemeFont();
    font.MakeBold();
    return font;
}

wxItemAttr HeaderAttr()
{
    return wxItemAttr(pal::kText.colour(), pal::kField.colour(), pal::ThemeFont());
}

// Sets its own background because, within Apply, it is created after ApplyWindowTheme has walked
// the tree and would otherwise keep the default colour.
wxScrolledWindow *NewScrolledBody(wxWindow *parent)
{
    auto *scrolled = new wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                          wxVSCROLL | wxHSCROLL | wxTAB_TRAVERSAL, wxASCII_STR(wxPanelNameStr));
    scrolled->SetBackgroundColour(pal::kBackground.colour());
    // A wxScrolledWindow does not scroll until it has a scroll rate.
    const int rate = parent->FromDIP(12);
    scrolled->SetScrollRate(rate, rate);
    return scrolled;
}

bool IsRowButton(int id)
{
    return id == wxID_OK || id == wxID_CANCEL || id == wxID_APPLY || id == wxID_CLOSE;
}

// The trailing OK/Cancel row of a top sizer, or null.
wxSizer *FindButtonRow(wxSizer *top)
{
    // The last item must be a sizer holding nothing but spacers and buttons, at least one of them
    // with a standard id. Help beside OK qualifies; a row with a checkbox in it, or one with
    // custom ids alone, does not and scrolls with the rest.
    if (top->GetItemCount() == 0) return nullptr;
    wxSizerItem *last = top->GetItem(top->GetItemCount() - 1);
    if (!last->IsSizer()) return nullptr;
    bool found = false;
    for (wxSizerItem *item : last->GetSizer()->GetChildren()) {
        if (item->IsSpacer()) continue;
        auto *button = item->IsWindow() ? dynamic_cast<wxButton *>(item->GetWindow()) : nullptr;
        if (!button) return nullptr;
        if (IsRowButton(button->GetId())) found = true;
    }
    return found ? last->GetSizer() : nullptr;
}

// Searches nested sizers too, and for each window item climbs from the given window through its
// parents, so a window inside a managed panel also counts as held.
bool SizerHolds(wxSizer *sizer, wxWindow *window)
{
    for (wxSizerItem *item : sizer->GetChildren()) {
        if (item->IsWindow()) {
            for (wxWindow *w = window; w; w = w->GetParent())
                if (w == item->GetWindow()) return true;
        } else if (item->IsSizer() && SizerHolds(item->GetSizer(), window)) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace VexaDialogs {

// The colours are literals and not read from the palette, so a change there has to be repeated
// here for native headers to match.
const char *HeaderStyleSheet()
{
    // Field background, text colour, separators and the bottom line.
    return "treeview header button, list header button, header button {"
           " background-image: none; background-color: rgb(39,46,56); color: rgb(224,230,239);"
           " border-style: solid; border-color: rgb(49,58,70); border-width: 0 1px 1px 0;"
           " box-shadow: none; text-shadow: none; }\n"
           "treeview header button label, header button label { color: rgb(224,230,239); }\n";
}

// The set is allocated once and not deleted, so a dialog destroyed late in the shutdown can still
// take itself out of it.
std::set<wxDialog *> &ThemedDialogs()
{
    static auto *dialogs = new std::set<wxDialog *>;
    return *dialogs;
}

bool ThemeInitialised()
{
    return g_filter != nullptr;
}

// The filter is installed even when ApplyNativeDarkTheme gives up early, so dialogs are themed
// without the native dark variant too.
void InitTheme()
{
    if (g_filter) return;
    ApplyNativeDarkTheme();
    g_filter = new DialogFilter;
    wxEvtHandler::AddFilter(g_filter);
}

void Apply(wxDialog *dialog)
{
    if (!dialog) return;
    // These are turned away before the insert below, so ThemedDialogs does not list them.
    if (dialog->IsFullScreen() || dialog->GetName() == "VexaCalibrationDisplay" ||
        dynamic_cast<wxFileDialog *>(dialog) || dynamic_cast<wxDirDialog *>(dialog) ||
        dynamic_cast<wxMessageDialogBase *>(dialog) || dynamic_cast<wxGenericProgressDialog *>(dialog))
        return;
    // The insert is both the test and the record: a second call for the same dialog finds it
    // present and stops before styles, wrapping and fitting are applied twice.
    if (!ThemedDialogs().insert(dialog).second) return;
    // Destroy events of child windows travel up to the dialog as well, hence the comparison with
    // the dialog itself. Without the erase, a new dialog allocated at the same address would be
    // taken for one already themed.
    dialog->Bind(wxEVT_DESTROY, [dialog](wxWindowDestroyEvent &event) {
        if (event.GetEventObject() == dialog) ThemedDialogs().erase(dialog);
        event.Skip();
    });

    // Holds back repainting until the matching Thaw at the end. An early return added in between
    // would leave the dialog frozen.
    dialog->Freeze();
    long style = dialog->GetWindowStyleFlag() | wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX;
    // A dialog without a sizer cannot lay its content out again, so it is not given a resizable
    // border.
    if (dialog->GetSizer()) style |= wxRESIZE_BORDER;
    dialog->SetWindowStyleFlag(style);
    ApplyWindowTheme(dialog);
    // Runs after the theming so that the pages' original sizers are still in place when ThemeSizer
    // adjusts them.
    if (auto *wizard = dynamic_cast<wxWizard *>(dialog)) WrapWizardPages(wizard);
    if (auto *ok = dynamic_cast<wxButton *>(dialog->FindWindow(dialog->GetAffirmativeId()))) ok->SetDefault();
    if (dialog->FindWindow(wxID_CANCEL)) dialog->SetEscapeId(wxID_CANCEL);
    FitToDisplay(dialog);
    dialog->Thaw();
}

// Reaches direct children only and changes neither fonts nor sizers. The gauge is passed over and
// keeps its native look.
void ColourProgressDialog(wxGenericProgressDialog *dialog)
{
    if (!dialog) return;
    dialog->SetBackgroundColour(pal::kBackground.colour());
    dialog->SetForegroundColour(pal::kText.colour());
    for (wxWindow *child : dialog->GetChildren()) {
        if (dynamic_cast<wxGauge *>(child)) continue;
        const bool button = dynamic_cast<wxButton *>(child) != nullptr;
        child->SetBackgroundColour(button ? pal::kField.colour() : pal::kBackground.colour());
        child->SetForegroundColour(pal::kText.colour());
    }
    dialog->Refresh();
}

void ApplyWindowTheme(wxWindow *window)
{
    if (!window || LeftAlone(window)) return;
    // Hidden, not destroyed: code that holds a pointer to the caption keeps a valid window, and
    // sizers leave hidden windows out of the layout.
    if (window->GetName() == "VexaDialogCaption") {
        window->Hide();
        return;
    }
    const wxFont font = pal::ThemeFont();
    if (auto *list = dynamic_cast<wxListCtrl *>(window)) {
        list->SetFont(font);
        list->SetBackgroundColour(pal::kBackground.colour());
        list->SetTextColour(pal::kText.colour());
        list->SetHeaderAttr(HeaderAttr());
        list->Refresh();
        return;
    }
    // The tree list is a shell around a data view; the recursive call lands in the data view
    // branch below.
    if (auto *treeList = dynamic_cast<wxTreeListCtrl *>(window)) {
        ApplyWindowTheme(treeList->GetDataView());
        return;
    }
    if (auto *view = dynamic_cast<wxDataViewCtrl *>(window)) {
        view->SetFont(font);
        view->SetForegroundColour(pal::kText.colour());
        view->SetBackgroundColour(pal::kBackground.colour());
        view->SetHeaderAttr(HeaderAttr());
        return;
    }

    const bool input = dynamic_cast<wxTextCtrl *>(window) || dynamic_cast<wxChoice *>(window) ||
                       dynamic_cast<wxComboBox *>(window) || dynamic_cast<wxListBox *>(window);
    const bool label = dynamic_cast<wxStaticText *>(window) != nullptr;
    auto *button = dynamic_cast<wxButton *>(window);
    const bool container = dynamic_cast<wxPanel *>(window) || dynamic_cast<wxDialog *>(window) ||
                           dynamic_cast<wxNotebook *>(window) || dynamic_cast<wxStaticBox *>(window);
    const bool check = dynamic_cast<wxCheckBox *>(window) || dynamic_cast<wxRadioBox *>(window) ||
                       dynamic_cast<wxRadioButton *>(window);
    if (input || label || button || container || check) {
        window->SetFont(dynamic_cast<wxStaticBox *>(window) ? BoldThemeFont() : font);
        window->SetForegroundColour(pal::kText.colour());
        auto *text = dynamic_cast<wxTextCtrl *>(window);
        // Read-only text is not treated as a field and blends into the background, so the kField
        // colour marks what can be edited.
        const bool field = input && !(text && !text->IsEditable());
        window->SetBackgroundColour(field ? pal::kField.colour() : pal::kBackground.colour());
        if (button) {
            // Only raises the minimum. With one pixel per DIP, a minimum width of -1 becomes 80
            // and one of 120 stays 120, while a best height of 28 becomes 32.
            const wxSize min = button->GetMinSize();
            button->SetMinSize(wxSize(std::max(button->FromDIP(80), min.x),
                                      std::max(button->GetBestSize().y, button->FromDIP(32))));
            auto *dialog = dynamic_cast<wxDialog *>(wxGetTopLevelParent(button));
            if (dialog && button->GetId() == dialog->GetAffirmativeId())
                button->SetBackgroundColour(pal::kActive.colour());
        }
    }
    // The children of these controls are their own inner parts, so the walk ends here. Other
    // windows, even of kinds not coloured above, pass it on to their children.
    if (dynamic_cast<wxGrid *>(window) || input || check || button) return;
    if (wxSizer *sizer = window->GetSizer()) ThemeSizer(sizer, window);
    for (wxWindow *child : window->GetChildren()) ApplyWindowTheme(child);
}

// Recurses into nested sizers with the same dipSource. Sizers of child windows are not reached
// from here; ApplyWindowTheme gets to them window by window.
void ThemeSizer(wxSizer *sizer, wxWindow *dipSource)
{
    if (!sizer) return;
    const bool grid = dynamic_cast<wxGridSizer *>(sizer) != nullptr;
    for (wxSizerItem *item : sizer->GetChildren()) {
        // Borders are clamped first and scaled afterwards: 3 becomes 6, 20 becomes 12, 8 stays.
        // Zero is left at zero, so items meant to touch still do.
        if (item->GetBorder() > 0) item->SetBorder(dipSource->FromDIP(std::clamp(item->GetBorder(), 6, 12)));
        if (item->IsSizer()) ThemeSizer(item->GetSizer(), dipSource);
        if (grid && item->IsWindow() && dynamic_cast<wxStaticText *>(item->GetWindow()))
            item->SetFlag(item->GetFlag() & ~wxALIGN_CENTER_HORIZONTAL);
    }
    auto *flex = dynamic_cast<wxFlexGridSizer *>(sizer);
    // Two columns are taken as the label and field form. Other grids keep their column behaviour.
    if (!flex || flex->GetCols() != 2) return;
    // wxWidgets objects to a column being made growable twice, hence the check.
    if (!flex->IsColGrowable(1)) flex->AddGrowableCol(1, 0);
    for (wxSizerItem *item : sizer->GetChildren()) {
        wxWindow *w = item->IsWindow() ? item->GetWindow() : nullptr;
        if (!dynamic_cast<wxTextCtrl *>(w) && !dynamic_cast<wxChoice *>(w)) continue;
        // The alignment bits go before wxEXPAND is added, so the field fills its cell and is not
        // held to one side of it.
        item->SetFlag((item->GetFlag() & ~(wxALIGN_CENTER_HORIZONTAL | wxALIGN_RIGHT | wxALIGN_BOTTOM |
                                           wxALIGN_CENTER_VERTICAL)) | wxEXPAND);
    }
}

void WrapWizardPages(wxWizard *wizard)
{
    for (wxWindow *child : wizard->GetChildren()) {
        auto *page = dynamic_cast<wxWizardPage *>(child);
        if (!page || !page->GetSizer()) continue;
        // A copy, taken before the scrolled body exists: Reparent changes the live list during the
        // loop, and the new body, itself a child of the page, must not be moved into itself.
        const wxWindowList children = page->GetChildren();
        auto *scrolled = NewScrolledBody(page);
        for (wxWindow *w : children) w->Reparent(scrolled);
        wxSizer *sizer = page->GetSizer();
        // Passing false keeps the old sizer alive so that it can be handed to the scrolled body.
        // The default would delete it.
        page->SetSizer(nullptr, false);
        scrolled->SetSizer(sizer);
        auto *box = new wxBoxSizer(wxVERTICAL);
        box->Add(scrolled, 1, wxEXPAND, 0);
        page->SetSizer(box);
        // Drops any minimum set on the page, which would otherwise keep it from shrinking to where
        // scrolling starts.
        page->SetMinSize(wxDefaultSize);
        scrolled->FitInside();
    }
    if (!wizard->GetCurrentPage()) wizard->SetPageSize(wizard->FromDIP(wxSize(560, 400)));
}

// Room is the client area available, without window decorations. Content that fits both ways is
// left untouched. Wizards are excluded because WrapWizardPages scrolls their pages one by one.
void MakeScrollable(wxDialog *dialog, const wxSize &room)
{
    wxSizer *top = dialog->GetSizer();
    if (!top || dynamic_cast<wxWizard *>(dialog)) return;
    const wxSize need = top->GetMinSize();
    if (need.x <= room.x && need.y <= room.y) return;

    wxSizer *row = FindButtonRow(top);
    // Detach takes the row out without deleting it. Left in, it would belong to the old sizer and
    // to the new box at once.
    if (row) top->Detach(row);
    const wxWindowList children = dialog->GetChildren();
    auto *scrolled = NewScrolledBody(dialog);
    // Windows of the button row remain children of the dialog, so OK and Cancel stay in view below
    // the scrolled part.
    for (wxWindow *w : children)
        if (!row || !SizerHolds(row, w)) w->Reparent(scrolled);
    dialog->SetSizer(nullptr, false);
    scrolled->SetSizer(top);
    auto *box = new wxBoxSizer(wxVERTICAL);
    box->Add(scrolled, 1, wxEXPAND | wxALL, dialog->FromDIP(8));
    if (row) box->Add(row, 0, wxALL | wxALIGN_RIGHT, dialog->FromDIP(12));
    dialog->SetSizer(box);
    scrolled->FitInside();
}

void FitToDisplay(wxDialog *dialog)
{
    if (!dialog) return;
    // The parent's display is preferred, since the dialog may not have its final place yet. If
    // neither is on a known display, the first one is used.
    int index = wxDisplay::GetFromWindow(dialog->GetParent() ? dialog->GetParent() : dialog);
    if (index == wxNOT_FOUND) index = 0;
    const wxRect area = wxDisplay(static_cast<unsigned>(index)).GetClientArea();
    const int m = dialog->FromDIP(16);
    // With a work area 1920 wide and a margin of 16, the limit is 1888. The floor of 1 guards
    // against a zero or negative size on a tiny area.
    const int maxW = std::max(1, area.width - 2 * m);
    const int maxH = std::max(1, area.height - 2 * m);
    const wxSize deco = dialog->GetSize() - dialog->GetClientSize();

    MakeScrollable(dialog, wxSize(maxW - deco.x, maxH - deco.y));
    // Clears the old minimum first, as one larger than the display would defeat the SetSize below.
    dialog->SetMinSize(wxDefaultSize);
    const wxSize current = dialog->GetSize();
    // The sizer is fetched again because MakeScrollable may have replaced it. The dialog grows to
    // what it needs, keeps a larger current size and stops at the limit: current 500, need 700,
    // limit 1888 gives 700.
    if (wxSizer *top = dialog->GetSizer()) {
        const wxSize need = deco + top->GetMinSize();
        dialog->SetSize(std::min(maxW, std::max(current.x, need.x)), std::min(maxH, std::max(current.y, need.y)));
        dialog->SetMinSize(wxSize(std::min(maxW, need.x), std::min(maxH, need.y)));
    } else {
        dialog->SetSize(std::min(maxW, current.x), std::min(maxH, current.y));
    }
    dialog->Layout();
    dialog->CentreOnParent(wxBOTH);
    const wxRect r = dialog->GetRect();
    // Centring on a parent near an edge can push the dialog off the display. In an area from 0 to
    // 1920, a dialog 600 wide at 1500 moves to 1320. The outer max lets the left and top edges
    // win.
    const int x = std::max(area.x, std::min(r.x, area.x + area.width - r.width));
    const int y = std::max(area.y, std::min(r.y, area.y + area.height - r.height));
    dialog->Move(x, y);
}

}  // namespace VexaDialogs
