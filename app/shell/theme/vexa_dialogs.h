// The dark theme of every window: the one-time switch at start-up, the
// application-wide filter that themes each dialog as it initialises, the
// theming of a window tree by window kind, the spacing of dialog sizers and
// the fitting of a dialog onto its display (scrolled when it does not fit).
#pragma once

#include <set>

#include <wx/colour.h>
#include <wx/event.h>
#include <wx/eventfilter.h>
#include <wx/gdicmn.h>
#include <wx/pen.h>

class wxDialog;
class wxGenericProgressDialog;
class wxSizer;
class wxWindow;
class wxWizard;

// Answers of the dark mode for the toolkit's system colours and menu parts.
// An invalid colour means "the toolkit's own answer".
class NativeDarkSettings {
public:
    enum MenuColour { StandardFg = 0, StandardBg = 1, DisabledFg = 2, HotBg = 3 };

    virtual ~NativeDarkSettings() = default;
    virtual wxColour GetColour(int systemColour) const;
    virtual wxColour GetMenuColour(int which) const;
    virtual wxPen GetBorderPen() const;
};

// Themes every dialog on wxEVT_INIT_DIALOG and checks the number fields of a
// dialog when its affirmative button is pressed.
class DialogFilter : public wxEventFilter {
public:
    int FilterEvent(wxEvent &event) override;
};

namespace VexaDialogs {

// Once per process, before the first window: dark variant of the toolkit,
// the header style and the dialog filter. Later calls do nothing.
void InitTheme();
// Whether InitTheme has run.
bool ThemeInitialised();

// Themes one dialog once (null and already themed dialogs are ignored;
// choosers, message boxes, progress and full-screen dialogs keep their look).
void Apply(wxDialog *dialog);
// A progress dialog keeps its layout and takes the theme's colours only.
void ColourProgressDialog(wxGenericProgressDialog *dialog);
// Themes a window and, by its kind, its descendants.
void ApplyWindowTheme(wxWindow *window);
// Sizes, centres and clamps a dialog into its display's work area.
void FitToDisplay(wxDialog *dialog);

void WrapWizardPages(wxWizard *wizard);
void ThemeSizer(wxSizer *sizer, wxWindow *dipSource);
void MakeScrollable(wxDialog *dialog, const wxSize &room);

// Dialogs themed and not yet destroyed.
std::set<wxDialog *> &ThemedDialogs();

// The stylesheet that gives native list and tree headers the theme's look.
const char *HeaderStyleSheet();

}  // namespace VexaDialogs
