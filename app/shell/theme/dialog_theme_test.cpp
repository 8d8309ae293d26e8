// The dark theme on a dialog of every window kind, the dialogs that keep the
// native look, the sizer tuning and the fitting onto the display.
#include <new>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dataview.h>
#include <wx/dirdlg.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/grid.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/progdlg.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treelist.h>
#include <wx/wizard.h>

#include "frame/vex_frame.h"
#include "shell/palette.h"
#include "shell/theme/vexa_dialogs.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"
#include "testing/screen_pixels.h"
#include "testing/theme_sampler.h"

namespace {

using namespace varelto::gui_test;
namespace pal = varelto::palette;

Rgb ToRgb(pal::Rgb c)
{
    return Rgb{c.r, c.g, c.b};
}

// Share of a window's on-screen client area in exactly this colour.
double Share(const ScreenShot &shot, const wxWindow *w, pal::Rgb colour, int band = 0)
{
    wxRect r = ScreenClientRect(w);
    if (band > 0) r.height = band;
    // Converting to double first keeps the fraction: 5000 matching pixels in a 100 by 100 area
    // give 0.5, where integer division would give 0. The area is the divisor, so the window needs
    // a non-empty client area.
    return double(shot.Count(r.x, r.y, r.width, r.height, ToRgb(colour))) / double(r.width * r.height);
}

// The test never calls Apply itself, so the sampler must become themed while it is built or shown.
// Colours stored in the windows are compared first, then pixels, since a window can hold a colour
// that the toolkit does not draw with.
TEST(DialogTheme, SamplerWearsThePalette)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.OpenModal("open the sampler",
                        [] {
                            // The sampler lives on this lambda's stack and ShowModal blocks until
                            // EndModal, so the later steps run while it is open, and pointers to
                            // it are good only until then.
                            ThemeSampler sampler(g_mainFrame);
                            sampler.ShowModal();
                        })
            .WaitFor("sampler shown", [] { return FindShown<ThemeSampler>() != nullptr; })
            // On a loaded machine the dialog is mapped well before it is
            // painted: its last field drawn is the sign.
            .WaitFor("sampler painted",
                     [] {
                         ThemeSampler *s = FindShown<ThemeSampler>();
                         return Share(ScreenShot::Grab(), s->listBox, pal::kField) > 0.5;
                     })
            .Pause(300)
            .Do("check", [] {
                ThemeSampler *s = FindShown<ThemeSampler>();
                EXPECT_EQ(VexaDialogs::ThemedDialogs().count(s), 1u);
                const ScreenShot shot = ScreenShot::Grab();
                shot.Save("dialog_theme_sampler");

                // Colours the theme set, by window kind.
                const struct {
                    const char *what;
                    wxWindow *window;
                    pal::Rgb colour;
                } kinds[] = {
                    {"dialog", s, pal::kBackground},     {"editable text", s->editable, pal::kField},
                    {"read-only text", s->readOnly, pal::kBackground}, {"choice", s->choice, pal::kField},
                    {"combo box", s->combo, pal::kField},   {"list box", s->listBox, pal::kField},
                    {"label", s->label, pal::kBackground},  {"check box", s->check, pal::kBackground},
                    {"notebook page", s->page, pal::kBackground}, {"OK", s->ok, pal::kActive},
                    {"Cancel", s->cancel, pal::kBackground}, {"field on a page", s->pageField, pal::kField},
                };
                for (const auto &k : kinds) {
                    SCOPED_TRACE(k.what);
                    EXPECT_EQ(k.window->GetBackgroundColour(), k.colour.colour());
                    EXPECT_EQ(k.window->GetForegroundColour(), pal::kText.colour());
                }
                // Pixels where the toolkit draws with those colours.
                const struct {
                    const char *what;
                    wxWindow *window;
                    pal::Rgb colour;
                    // Fraction of the client area that the colour must exceed. The dialog and the
                    // notebook page ask for just 0.3 because their child windows cover part of the
                    // background.
                    double share;
                } pixels[] = {
                    {"dialog", s, pal::kBackground, 0.3},           {"editable text", s->editable, pal::kField, 0.5},
                    {"read-only text", s->readOnly, pal::kBackground, 0.5}, {"list box", s->listBox, pal::kField, 0.5},
                    {"OK", s->ok, pal::kActive, 0.4},               {"notebook page", s->page, pal::kBackground, 0.3},
                };
                for (const auto &p : pixels) {
                    SCOPED_TRACE(p.what);
                    EXPECT_GT(Share(shot, p.window, p.colour), p.share);
                }

                EXPECT_EQ(s->GetDefaultItem(), s->ok);
                EXPECT_EQ(s->GetEscapeId(), wxID_CANCEL);
                EXPECT_FALSE(s->caption->IsShown());
                EXPECT_GE(s->ok->GetMinSize().x, 80);
                EXPECT_GE(s->ok->GetMinSize().y, 32);
                // Not descended into: the grid keeps its own cells, the check box its
                // inner parts, inputs their own.
                EXPECT_NE(s->grid->GetGridWindow()->GetBackgroundColour(), pal::kBackground.colour());

                // Headers of list, data view and tree list: field background,
                // text colour.
                for (wxWindow *w : {static_cast<wxWindow *>(s->list), static_cast<wxWindow *>(s->dataView),
                                    static_cast<wxWindow *>(s->treeList->GetDataView())}) {
                    const wxRect r = w->GetScreenRect();
                    const int field = shot.Count(r.x, r.y, r.width, 18, ToRgb(pal::kField));
                    // More than a third of the 18-row band must be field-coloured, which leaves
                    // room for the header text: a control 300 pixels wide has 5400 pixels there
                    // and needs over 1800.
                    EXPECT_GT(field, r.width * 18 / 3) << "header of " << w->GetClassInfo()->GetClassName();
                }
                // Lets ShowModal return, after which the sampler goes out of scope, so nothing may
                // use s past this point.
                s->EndModal(wxID_CANCEL);
            })
            .WaitModalReturned();
    });
}

// Hands Apply dialogs that it has to refuse; absence from ThemedDialogs is how a refusal shows.
TEST(DialogTheme, NativeDialogsKeepTheirLook)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("apply to each", [] {
            wxDialog full(g_mainFrame, wxID_ANY, "full");
            full.ShowFullScreen(true);
            ASSERT_TRUE(full.IsFullScreen());
            VexaDialogs::ThemedDialogs().erase(&full);  // showing it went through the filter
            // The entry made on showing has to be gone first, or the count below would be 1
            // whatever Apply did.
            VexaDialogs::Apply(&full);
            EXPECT_EQ(VexaDialogs::ThemedDialogs().count(&full), 0u);
            full.ShowFullScreen(false);
            full.Hide();

            // The fourth entry is a plain wxDialog, so its class cannot be what keeps it out; its
            // window name differs from the default one that the themed dialogs of the next test
            // are created with.
            const std::vector<wxDialog *> dialogs = {
                new wxMessageDialog(g_mainFrame, "text"),
                new wxFileDialog(g_mainFrame),
                new wxDirDialog(g_mainFrame),
                new wxDialog(g_mainFrame, wxID_ANY, "board", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
                             "VexaCalibrationDisplay"),
                new wxProgressDialog("Working", "wait", 100, g_mainFrame),
            };
            for (wxDialog *d : dialogs) {
                VexaDialogs::Apply(d);
                EXPECT_EQ(VexaDialogs::ThemedDialogs().count(d), 0u) << d->GetClassInfo()->GetClassName();
            }
            VexaDialogs::Apply(nullptr);
            // Destroy lets wxWidgets put off deleting a top-level window until its pending events
            // are handled, which a plain delete would not do.
            for (wxDialog *d : dialogs) d->Destroy();
        });
    });
}

// Covers both sides of remembering dialogs by address: a second Apply must not theme again, and a
// dead dialog's entry must not make a new one at the same address look done.
TEST(DialogTheme, ThemesADialogOnceAndAgainAtAFreedAddress)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("apply twice, free, reuse", [] {
            // Both dialogs are built in this buffer by placement new, which guarantees the reused
            // address; two heap allocations might or might not share one.
            alignas(wxDialog) unsigned char storage[sizeof(wxDialog)];
            auto *first = new (storage) wxDialog(g_mainFrame, wxID_ANY, "first");
            VexaDialogs::Apply(first);
            EXPECT_EQ(first->GetBackgroundColour(), pal::kBackground.colour());
            // Red serves as a marker: a second round of theming would overwrite it with the
            // palette background.
            first->SetBackgroundColour(*wxRED);
            VexaDialogs::Apply(first);  // already themed: left as it is
            EXPECT_EQ(first->GetBackgroundColour(), *wxRED);
            // Destroys the object but keeps its memory. From here on the pointer serves only as an
            // address, to look up the entry and to compare with the second dialog.
            first->~wxDialog();
            EXPECT_EQ(VexaDialogs::ThemedDialogs().count(first), 0u);

            auto *second = new (storage) wxDialog(g_mainFrame, wxID_ANY, "second");
            ASSERT_EQ(static_cast<void *>(second), static_cast<void *>(first));
            VexaDialogs::Apply(second);
            EXPECT_EQ(VexaDialogs::ThemedDialogs().count(second), 1u);
            EXPECT_EQ(second->GetBackgroundColour(), pal::kBackground.colour());
            // The buffer is raw bytes, so no destructor runs on its own; without this call the
            // main frame would keep a child whose memory is gone.
            second->~wxDialog();
        });
    });
}

// Calls ThemeSizer directly on a dialog that is never shown, so the sizer changes are tested apart
// from colours and fitting.
TEST(DialogTheme, SizerSpacingAndFlexGrids)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("tune", [] {
            wxDialog dialog(g_mainFrame, wxID_ANY, "sizers");
            auto *top = new wxBoxSizer(wxVERTICAL);
            // The pairs describe a clamp to the range 6 to 12 that leaves 0 alone: 2 rises to 6,
            // 20 drops to 12, 6 and 9 stay, and an item without a border does not gain one.
            const struct {
                int border, expected;
            } borders[] = {{2, 6}, {20, 12}, {0, 0}, {6, 6}, {9, 9}};
            for (const auto &b : borders) top->Add(new wxPanel(&dialog), 0, wxALL, b.border);
            auto *two = new wxFlexGridSizer(2);
            auto *twoLabel = new wxStaticText(&dialog, wxID_ANY, "Name");
            auto *twoField = new wxTextCtrl(&dialog, wxID_ANY);
            auto *twoChoice = new wxChoice(&dialog, wxID_ANY);
            two->Add(twoLabel, 0, wxALIGN_CENTER_HORIZONTAL);
            two->Add(twoField, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
            two->Add(new wxStaticText(&dialog, wxID_ANY, "Kind"));
            two->Add(twoChoice, 0, wxALIGN_BOTTOM);
            top->Add(two, 0, wxALL, 2);
            auto *three = new wxFlexGridSizer(3);
            auto *threeField = new wxTextCtrl(&dialog, wxID_ANY);
            three->Add(new wxStaticText(&dialog, wxID_ANY, "x"));
            three->Add(threeField, 0, wxALIGN_CENTER_VERTICAL);
            three->Add(new wxStaticText(&dialog, wxID_ANY, "m"));
            top->Add(three);
            dialog.SetSizer(top);

            VexaDialogs::ThemeSizer(top, &dialog);
            for (size_t i = 0; i < std::size(borders); ++i)
                EXPECT_EQ(top->GetItem(i)->GetBorder(), dialog.FromDIP(borders[i].expected)) << borders[i].border;
            // The five panels take indexes 0 to 4, so index 5 is the two-column grid, whose border
            // of 2 must rise to 6.
            EXPECT_EQ(top->GetItem(std::size(borders))->GetBorder(), 6);  // the nested grid's own item

            EXPECT_TRUE(two->IsColGrowable(1));
            for (wxWindow *w : {static_cast<wxWindow *>(twoField), static_cast<wxWindow *>(twoChoice)}) {
                // Alignment flags ask for a place within the cell while wxEXPAND asks to fill it,
                // so the fields must gain the one and lose the others.
                const int flag = two->GetItem(w)->GetFlag();
                EXPECT_TRUE(flag & wxEXPAND);
                EXPECT_FALSE(flag & (wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT | wxALIGN_BOTTOM));
            }
            EXPECT_FALSE(two->GetItem(twoLabel)->GetFlag() & wxALIGN_CENTER_HORIZONTAL);
            EXPECT_FALSE(three->IsColGrowable(1));
            EXPECT_TRUE(three->GetItem(threeField)->GetFlag() & wxALIGN_CENTER_VERTICAL);
            EXPECT_FALSE(three->GetItem(threeField)->GetFlag() & wxEXPAND);
        });
    });
}

// A dialog of `rows` labelled fields over an OK/Cancel row.
wxDialog *FormDialog(int rows)
{
    auto *dialog = new wxDialog(g_mainFrame, wxID_ANY, "form");
    auto *top = new wxBoxSizer(wxVERTICAL);
    auto *grid = new wxFlexGridSizer(2);
    for (int i = 0; i < rows; ++i) {
        grid->Add(new wxStaticText(dialog, wxID_ANY, wxString::Format("Field %d", i)));
        grid->Add(new wxTextCtrl(dialog, wxID_ANY));
    }
    // Proportion 1 gives the grid the spare height while the button row keeps its own. The grid
    // must go in first, because the fitting test looks at item 0 to see what became of it.
    top->Add(grid, 1, wxEXPAND | wxALL, 8);
    top->Add(dialog->CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxALIGN_RIGHT | wxALL, 8);
    dialog->SetSizerAndFit(top);
    return dialog;
}

TEST(DialogTheme, TallDialogScrollsWithButtonsFixedAndShortOneKeepsItsLayout)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("fit", [] {
            const wxRect area = wxDisplay(0u).GetClientArea();
            wxDialog *tall = FormDialog(60);
            wxDialog *shortOne = FormDialog(3);
            for (wxDialog *d : {tall, shortOne}) VexaDialogs::Apply(d);

            wxButton *ok = dynamic_cast<wxButton *>(tall->FindWindow(wxID_OK));
            ASSERT_NE(ok, nullptr);
            EXPECT_EQ(ok->GetParent(), tall);
            // Item 0 must now be the scrolled window that took over the fields. The size_t cast
            // picks the index overload, as a bare 0 could also mean a null window or sizer
            // pointer.
            auto *body = dynamic_cast<wxScrolledWindow *>(tall->GetSizer()->GetItem(size_t(0))->GetWindow());
            ASSERT_NE(body, nullptr);
            for (wxWindow *w : body->GetChildren()) EXPECT_EQ(w->GetParent(), body);
            // At least 32 pixels of height must stay free: on an area 1080 high the dialog may be
            // at most 1048.
            EXPECT_LE(tall->GetSize().y, area.height - 32);
            const wxRect r = tall->GetRect();
            EXPECT_GE(r.y, area.y);
            EXPECT_LE(r.GetBottom(), area.GetBottom());
            // OK and Cancel at the bottom right of the client area.
            const wxRect row = tall->FindWindow(wxID_CANCEL)->GetRect().Union(ok->GetRect());
            // Child rectangles are relative to the dialog's client area, so they compare directly
            // with its client size. With a client width of 500, the right edge of the button pair
            // must lie beyond 460.
            EXPECT_GT(row.GetRight(), tall->GetClientSize().x - 40);
            EXPECT_GT(row.GetBottom(), tall->GetClientSize().y - 40);

            // An item that still holds the grid sizer has no window, so GetWindow gives null and
            // the cast passes it on.
            EXPECT_EQ(dynamic_cast<wxScrolledWindow *>(shortOne->GetSizer()->GetItem(size_t(0))->GetWindow()), nullptr);
            for (wxWindow *w : shortOne->GetChildren()) EXPECT_EQ(dynamic_cast<wxScrolledWindow *>(w), nullptr);
            tall->Destroy();
            shortOne->Destroy();
        });
    });
}

TEST(DialogTheme, WizardPagesScroll)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("wizard", [] {
            auto *wizard = new wxWizard(g_mainFrame, wxID_ANY, "wizard");
            auto *page = new wxWizardPageSimple(wizard);
            auto *sizer = new wxBoxSizer(wxVERTICAL);
            auto *field = new wxTextCtrl(page, wxID_ANY);
            sizer->Add(field);
            page->SetSizer(sizer);
            VexaDialogs::Apply(wizard);
            // The field was created on the page itself, so a scrolled parent shows that Apply put
            // a new window between the two.
            auto *scrolled = dynamic_cast<wxScrolledWindow *>(field->GetParent());
            ASSERT_NE(scrolled, nullptr);
            EXPECT_EQ(scrolled->GetParent(), page);
            // The same pointer is expected: the page's sizer is handed on rather than rebuilt, so
            // its items come along.
            EXPECT_EQ(scrolled->GetSizer(), sizer);
            EXPECT_EQ(scrolled->GetBackgroundColour(), pal::kBackground.colour());
            // The page holds a single text field, so a page size of 560 by 400 or more has to come
            // from the theming rather than from the content.
            const wxSize size = wizard->GetPageSize();
            EXPECT_GE(size.x, 560);
            EXPECT_GE(size.y, 400);
            wizard->Destroy();
        });
    });
}

TEST(DialogTheme, DarkModeAnswers)
{
    NativeDarkSettings settings;
    const struct {
        int system;
        pal::Rgb colour;
    } table[] = {
        {wxSYS_COLOUR_WINDOW, pal::kBackground},     {wxSYS_COLOUR_BTNFACE, pal::kBackground},
        {wxSYS_COLOUR_LISTBOX, pal::kBackground},    {wxSYS_COLOUR_WINDOWTEXT, pal::kText},
        {wxSYS_COLOUR_HIGHLIGHTTEXT, pal::kText},    {wxSYS_COLOUR_BTNTEXT, pal::kText},
        {wxSYS_COLOUR_LISTBOXTEXT, pal::kText},      {wxSYS_COLOUR_LISTBOXHIGHLIGHTTEXT, pal::kText},
        {wxSYS_COLOUR_HIGHLIGHT, pal::kActive},      {wxSYS_COLOUR_MENUHILIGHT, pal::kActive},
        {wxSYS_COLOUR_HOTLIGHT, pal::kAccent},
    };
    for (const auto &t : table) EXPECT_EQ(settings.GetColour(t.system), t.colour.colour()) << t.system;
    EXPECT_FALSE(settings.GetColour(wxSYS_COLOUR_GRAYTEXT).IsOk());  // the toolkit's own answer
    EXPECT_EQ(settings.GetMenuColour(NativeDarkSettings::StandardFg), pal::kText.colour());
    EXPECT_EQ(settings.GetMenuColour(NativeDarkSettings::StandardBg), pal::kBackground.colour());
    EXPECT_EQ(settings.GetMenuColour(NativeDarkSettings::HotBg), pal::kActive.colour());
    // As with the grey text above, an invalid colour means that no override is given for this
    // entry.
    EXPECT_FALSE(settings.GetMenuColour(NativeDarkSettings::DisabledFg).IsOk());
    EXPECT_EQ(settings.GetBorderPen().GetColour(), pal::kBorder.colour());
    EXPECT_EQ(settings.GetBorderPen().GetWidth(), 1);
}

}  // namespace
