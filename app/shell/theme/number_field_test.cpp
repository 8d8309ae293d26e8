// Number fields: the parsing rules by kind, and the check that keeps a
// dialog open on its first bad field.
#include <cmath>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "frame/vex_frame.h"
#include "shell/palette.h"
#include "shell/theme/number_field.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"
#include "testing/screen_pixels.h"

namespace {

using namespace varelto::gui_test;

// Each text runs through the five kinds in the order of the NumberKind values, so the column index
// of a verdict doubles as the kind.
TEST(NumberField, ParsesEachKind)
{
    // Expected verdicts for Finite, NonNegative, Positive, Whole, PositiveWhole.
    const struct {
        const char *text;
        bool ok[5];
    } table[] = {
        {"", {false, false, false, false, false}},
        {"0", {true, true, false, true, false}},
        {"-0", {true, true, false, true, false}},
        {"-5", {true, false, false, true, false}},
        {"2.5", {true, true, true, false, false}},
        {"7", {true, true, true, true, true}},
        {"3000000000", {true, true, true, false, false}},
        {"-2147483648", {true, false, false, true, false}},
        {"nan", {false, false, false, false, false}},
        {"inf", {false, false, false, false, false}},
        {"abc", {false, false, false, false, false}},
    };
    for (const auto &row : table)
        for (int kind = 0; kind < 5; ++kind) {
            // No text in the table parses to -99, so finding it afterwards shows that a failed
            // parse left the caller's variable alone.
            double value = -99;
            EXPECT_EQ(VexaDialogs::ParseNumber(row.text, kind, &value), row.ok[kind])
                << '"' << row.text << "\" kind " << kind;
            if (!row.ok[kind]) {
                EXPECT_EQ(value, -99) << "written on failure";
            }
        }
    double value = 0;
    ASSERT_TRUE(VexaDialogs::ParseNumber("2.5", Finite, &value));
    EXPECT_EQ(value, 2.5);
    ASSERT_TRUE(VexaDialogs::ParseNumber("-2147483648", Whole, &value));
    EXPECT_EQ(value, -2147483648.0);
    EXPECT_TRUE(VexaDialogs::ParseNumber("5", 17));  // unknown kinds behave as Finite
    EXPECT_FALSE(VexaDialogs::ParseNumber("inf", 17));
    EXPECT_TRUE(VexaDialogs::ParseNumber("1", Positive, nullptr));
}

TEST(NumberField, DisabledAndReadOnlyFieldsNeverFail)
{
    // Any message box here would be unexpected and fail the scenario.
    const auto result = RunScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("check", [] {
            wxDialog dialog(g_mainFrame, wxID_ANY, "fields");
            auto *disabled = new wxTextCtrl(&dialog, wxID_ANY, "abc");
            disabled->Disable();
            auto *readOnly = new wxTextCtrl(&dialog, wxID_ANY, "abc", wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
            // A panel is no wxTextCtrl, so the cast in Check gives null and the window counts as
            // passed even though a validator was attached to it.
            auto *notText = new wxPanel(&dialog);
            for (wxWindow *w : {static_cast<wxWindow *>(disabled), static_cast<wxWindow *>(readOnly), static_cast<wxWindow *>(notText)})
                VexaDialogs::AttachNumberValidator(w, PositiveWhole);
            // Messages are switched on, so a field checked by mistake would open a box: "abc" is
            // no positive whole number and would fail as soon as its disabled or read-only state
            // was overlooked.
            EXPECT_TRUE(VexaDialogs::ValidateNumberFields(&dialog, true));

            auto *bad = new wxTextCtrl(&dialog, wxID_ANY, "abc");
            // Added only now, as it would have failed the check above. With messages off, Check
            // returns false before it colours, explains or focuses anything.
            VexaDialogs::AttachNumberValidator(bad, Finite);
            const wxColour before = bad->GetBackgroundColour();
            EXPECT_FALSE(VexaDialogs::ValidateNumberFields(&dialog, false));  // quietly: nothing marked
            EXPECT_EQ(bad->GetBackgroundColour(), before);
            EXPECT_FALSE(bad->GetToolTip());
        });
    });
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

// A dialog with a good field on the first notebook page and bad ones on the
// second and third.
struct CheckedDialog : wxDialog {
    // The notebook opens on its first page, whose field is valid, so showing the first bad field
    // takes a page change.
    CheckedDialog() : wxDialog(g_mainFrame, wxID_ANY, "Strip settings")
    {
        auto *top = new wxBoxSizer(wxVERTICAL);
        book = new wxNotebook(this, wxID_ANY);
        for (int i = 0; i < 3; ++i) {
            auto *page = new wxPanel(book);
            auto *sizer = new wxBoxSizer(wxVERTICAL);
            fields[i] = new wxTextCtrl(page, wxID_ANY, i == 0 ? "4" : "abc");
            sizer->Add(fields[i], 0, wxEXPAND | wxALL, 8);
            page->SetSizer(sizer);
            book->AddPage(page, wxString::Format("Page %d", i + 1));
        }
        // The tooltip has to be set before the validator is attached, because attaching is when it
        // is captured; the test expects this text back after the correction.
        fields[1]->SetToolTip("Images per strip");
        VexaDialogs::AttachNumberValidator(fields[0], PositiveWhole);
        VexaDialogs::AttachNumberValidator(fields[1], Whole);
        VexaDialogs::AttachNumberValidator(fields[2], Positive);
        top->Add(book, 1, wxEXPAND | wxALL, 8);
        top->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxALIGN_RIGHT | wxALL, 8);
        SetSizerAndFit(top);
    }
    wxNotebook *book;
    wxTextCtrl *fields[3];
};

// OK is pressed twice. The first press must leave the dialog open with the second page's field
// marked and explained; the second, after both bad fields are corrected, must close it with
// wxID_OK.
TEST(NumberField, OkReportsTheFirstBadFieldAndClosesOnceFixed)
{
    const auto result = RunScenario([](StepRunner &steps, DialogAnswers &answers) {
        const wxColour bad(83, 43, 49);
        steps.OpenModal("open the dialog",
                        [] {
                            CheckedDialog dialog;
                            // Returns after the second OK. The dialog is closed by then but still
                            // alive on the stack, so the restored tooltip and colour can be read
                            // from it.
                            EXPECT_EQ(dialog.ShowModal(), wxID_OK);
                            EXPECT_EQ(dialog.fields[1]->GetToolTipText(), "Images per strip");
                            EXPECT_EQ(dialog.fields[1]->GetBackgroundColour(), varelto::palette::kField.colour());
                        })
            .WaitFor("dialog shown", [] { return FindShown<CheckedDialog>() != nullptr; })
            .Pause(200)
            .Do("press OK", [&answers] {
                // The answer is registered before the click, since the click leads to a modal
                // message box that needs its answer ready.
                answers.AnswerMessage("Enter a whole number.", wxID_OK);
                Click(ScreenCentre(FindShown<CheckedDialog>()->FindWindow(wxID_OK)));
            })
            .WaitFor("message shown", [&answers] { return answers.CountMessages("Enter a whole number.") == 1; })
            .Pause(200)
            .Do("first bad field marked", [&answers, bad] {
                CheckedDialog *d = FindShown<CheckedDialog>();
                ASSERT_NE(d, nullptr) << "the dialog stayed open";
                EXPECT_EQ(answers.SeenDialogs().back().title, "Check input");
                // Index 1 is the second page. The walk visits the pages in the order they were
                // created and stops at the first failure, so the third field has not been checked
                // yet.
                EXPECT_EQ(d->book->GetSelection(), 1);
                EXPECT_EQ(d->fields[1]->GetBackgroundColour(), bad);
                EXPECT_EQ(d->fields[1]->GetToolTipText(), "Enter a whole number.");
                EXPECT_NE(d->fields[2]->GetBackgroundColour(), bad);  // later fields untouched
                const wxRect r = ScreenClientRect(d->fields[1]);
                const ScreenShot shot = ScreenShot::Grab();
                shot.Save("number_field_marked");
                // Half leaves room for the text, which Check has selected: a field of 200 by 20
                // pixels needs more than 2000 in the marking colour.
                EXPECT_GT(shot.Count(r.x, r.y, r.width, r.height, Rgb{83, 43, 49}), r.width * r.height / 2);
                // 12 is whole and 2.5 is greater than zero. Both fields need correcting, or the
                // next OK would just stop at the third page.
                d->fields[1]->ChangeValue("12");
                d->fields[2]->ChangeValue("2.5");
                Click(ScreenCentre(d->FindWindow(wxID_OK)));
            })
            .WaitModalReturned();
    });
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

}  // namespace
