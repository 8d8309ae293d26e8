/*
 * Collects and checks the settings for cutting a video into images. Choosing a video reads its
 * length and sets the range of both time sliders; after that a slider writes whole seconds into
 * its text field, and Enter in the field moves the slider if the value keeps start before end. The
 * text fields, not the sliders, are what Input() returns. OK runs the free function
 * CheckCutVideoInput on that text and closes the dialog only when it finds no problem; the cutting
 * itself is left to the caller.
 */
#include "wizard/cut_video_dialog.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <wx/button.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <vexa.h>

#include "shell/theme/number_field.h"

namespace {

// Takes its argument by value because Trim changes the string in place; true trims the right end,
// false the left.
wxString Trimmed(wxString s) { return s.Trim(true).Trim(false); }

// The leading whole number of a text, 0 when there is none.
long LeadingWhole(const wxString &text) { return std::strtol(text.utf8_str(), nullptr, 10); }

}  // namespace

// Returns at the first failure, so a later check can rely on the earlier ones: the folder is known
// to be non-empty when its existence is tested, and to exist when its permissions are tested.
std::optional<CutVideoProblem> CheckCutVideoInput(const CutVideoInput &input)
{
    const wxString video = Trimmed(input.video);
    const wxString folder = Trimmed(input.folder);
    const wxString positions = Trimmed(input.positions);
    const wxString folderTitle = _("Invalid image storing directory");
    if (video.empty() || !wxFileName::FileExists(video))
        return CutVideoProblem{1, _("Please select an existing video file."), _("Invalid video file"), kVideoField};
    if (folder.empty())
        return CutVideoProblem{2, _("Please select a directory in which to store the extracted images."),
                               folderTitle, kFolderField};
    if (!wxFileName::DirExists(folder))
        return CutVideoProblem{
            3, _("The image storing directory does not exist. Please select an existing directory."), folderTitle,
            kFolderField};
    // Creating a file in a directory needs both write and search permission on it, hence the two
    // flags together.
    if (access(folder.utf8_str(), W_OK | X_OK) != 0)
        return CutVideoProblem{4,
                               _("The image storing directory is not writable. Please select a directory where "
                                 "images can be created."),
                               folderTitle, kFolderField};
    // The position file is optional: an empty field passes, and only a path that was given has to
    // exist.
    if (!positions.empty() && !wxFileName::FileExists(positions))
        return CutVideoProblem{5, _("The selected SRT/TXT position file does not exist."), _("Invalid position file"),
                               kPositionField};
    double start = 0, end = 0, interval = 0;
    // The order of the terms matters: start and end are compared only after both have parsed.
    // Start may be 0 but end may not, and equal times fail: "0" to "10" passes, "5" to "5" does
    // not. One message covers all these cases, and the focus goes to the start field.
    if (!VexaDialogs::ParseNumber(Trimmed(input.start), NonNegative, &start) ||
        !VexaDialogs::ParseNumber(Trimmed(input.end), Positive, &end) || !(start < end))
        return CutVideoProblem{
            6, _("Start and end times must be valid numbers, with the end time greater than the start time."),
            _("Invalid time range"), kStartField};
    if (!VexaDialogs::ParseNumber(Trimmed(input.interval), Positive, &interval))
        return CutVideoProblem{7, _("The cutting interval must be a number greater than zero."),
                               _("Invalid cutting interval"), kIntervalField};
    return std::nullopt;
}

CutVideoDialog::CutVideoDialog(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
                               const wxSize &size, long style)
    : wxDialog(parent, id, title, pos, size, style)
{
    auto *top = new wxBoxSizer(wxVERTICAL);
    // The grid has three columns and fills them in the order of the Add calls, so a row must add
    // exactly three cells or all later rows shift.
    auto *grid = new wxFlexGridSizer(3, 5, 5);
    grid->AddGrowableCol(1);
    auto label = [&](const wxString &text) {
        grid->Add(new wxStaticText(this, wxID_ANY, text), 0, wxALIGN_CENTER_VERTICAL);
    };
    // The field is passed by reference to the pointer because the helper creates the control and
    // stores it in the dialog's member.
    auto pathRow = [&](const wxString &text, wxTextCtrl *&field, void (CutVideoDialog::*handler)(wxCommandEvent &)) {
        label(text);
        field = new wxTextCtrl(this, wxID_ANY);
        field->SetMinSize(wxSize(FromDIP(300), -1));
        grid->Add(field, 1, wxEXPAND);
        auto *browse = new wxButton(this, wxID_ANY, "...", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
        browse->Bind(wxEVT_BUTTON, handler, this);
        grid->Add(browse);
    };
    pathRow(_("Video file"), videoField, &CutVideoDialog::OnChooseVideo);
    pathRow(_("SRT file"), positionField, &CutVideoDialog::OnChoosePosFile);
    pathRow(_("Image storing dir"), folderField, &CutVideoDialog::OnChooseDir);
    auto timeRow = [&](const wxString &text, wxSlider *&slider, wxTextCtrl *&field) {
        label(text);
        // Until SetVideo succeeds, both sliders stand at 50 of 0 to 100 while their text fields
        // are empty, so OK fails check 6 unless times are typed.
        slider = new wxSlider(this, wxID_ANY, 50, 0, 100);
        slider->SetMinSize(wxSize(FromDIP(300), -1));
        grid->Add(slider, 1, wxEXPAND);
        // Without wxTE_PROCESS_ENTER the field sends no wxEVT_TEXT_ENTER, and OnStartText and
        // OnEndText would not run.
        field = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
        field->SetMinSize(wxSize(FromDIP(64), -1));
        grid->Add(field);
    };
    timeRow(_("Start time"), startSlider, startField);
    timeRow(_("End time"), endSlider, endField);
    label(_("Cutting interval(s)"));
    intervalField = new wxTextCtrl(this, wxID_ANY, "1.0");
    grid->Add(intervalField, 1, wxEXPAND);
    // Fills the third cell of the interval row.
    grid->AddSpacer(0);
    top->Add(grid, 1, wxEXPAND | wxALL, 10);
    top->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    auto *ok = new wxButton(this, wxID_OK, _("OK"));
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, _("Cancel")), 0, wxALL, 5);
    top->Add(buttons, 0, wxEXPAND | wxALL, 5);
    SetSizerAndFit(top);
    Centre();

    // THUMBTRACK arrives while the thumb is being dragged and CHANGED once the move is complete,
    // so the text follows the drag and also ends on the final value.
    startSlider->Bind(wxEVT_SCROLL_CHANGED, &CutVideoDialog::OnStartSlider, this);
    startSlider->Bind(wxEVT_SCROLL_THUMBTRACK, &CutVideoDialog::OnStartSlider, this);
    endSlider->Bind(wxEVT_SCROLL_CHANGED, &CutVideoDialog::OnEndSlider, this);
    endSlider->Bind(wxEVT_SCROLL_THUMBTRACK, &CutVideoDialog::OnEndSlider, this);
    startField->Bind(wxEVT_TEXT_ENTER, &CutVideoDialog::OnStartText, this);
    endField->Bind(wxEVT_TEXT_ENTER, &CutVideoDialog::OnEndText, this);
    // Bound to the button itself, so OnOK sees the click before the dialog's standard handling and
    // can hold it back.
    ok->Bind(wxEVT_BUTTON, &CutVideoDialog::OnOK, this);
}

CutVideoDialog::~CutVideoDialog() = default;

CutVideoInput CutVideoDialog::Input() const
{
    // The order must follow the members of CutVideoInput, with positions before folder. All six
    // are strings, so a swap would still compile.
    return {videoField->GetValue(), positionField->GetValue(), folderField->GetValue(),
            startField->GetValue(), endField->GetValue(),      intervalField->GetValue()};
}

void CutVideoDialog::SetVideo(const wxString &path)
{
    int width = 0, height = 0;
    double duration = 0;
    // A failed read, a zero length, NaN or infinity leaves the sliders and times as they were; the
    // path is still entered below.
    if (get_video_info(path.utf8_str(), &width, &height, &duration) && duration > 0 && std::isfinite(duration)) {
        // The cap at 2.0e9 keeps the value inside a 32-bit int before the cast. A length of 12.9
        // seconds gives 12.
        const int n = static_cast<int>(std::floor(std::min(duration, 2.0e9)));
        // The ranges come before the values, since a slider holds only values within its range:
        // 300 would not fit the initial 0 to 100.
        startSlider->SetRange(0, n);
        endSlider->SetRange(0, n);
        startSlider->SetValue(0);
        startField->ChangeValue("0");
        endSlider->SetValue(n);
        endField->ChangeValue(wxString::Format("%d", n));
    }
    videoField->SetValue(path);
}

void CutVideoDialog::OnChooseVideo(wxCommandEvent &)
{
    wxFileDialog dialog(this, _("Choose video to import"), wxEmptyString, wxEmptyString,
                        _("MP4 File(*.mp4)|*.mp4;*.MP4|MPEG File(*.mpeg)|*.mpeg;*.MPEG"), wxFD_OPEN);
    if (dialog.ShowModal() == wxID_OK) SetVideo(dialog.GetPath());
}

void CutVideoDialog::OnChoosePosFile(wxCommandEvent &)
{
    wxFileDialog dialog(this, _("Choose TXT/SRT to import"), wxEmptyString, wxEmptyString,
                        _("TXT File(*.TXT)|*.TXT;*.txt|SRT File(*.SRT)|*.SRT;*.srt"), wxFD_OPEN);
    if (dialog.ShowModal() == wxID_OK) positionField->SetValue(dialog.GetPath());
}

void CutVideoDialog::OnChooseDir(wxCommandEvent &)
{
    // The picker returns existing folders only, but the field can also be typed into, so OK still
    // checks that the folder exists.
    wxDirDialog dialog(this, _("Choose storing directory or images"), wxEmptyString,
                       wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    if (dialog.ShowModal() == wxID_OK) folderField->SetValue(dialog.GetPath());
}

void CutVideoDialog::OnStartSlider(wxScrollEvent &event)
{
    // Overwrites what was typed with whole seconds. The thumb may pass the end time here; the
    // order of the two is checked at OK.
    startField->ChangeValue(wxString::Format("%d", startSlider->GetValue()));
    event.Skip();
}

void CutVideoDialog::OnEndSlider(wxScrollEvent &event)
{
    endField->ChangeValue(wxString::Format("%d", endSlider->GetValue()));
    event.Skip();
}

void CutVideoDialog::OnStartText(wxCommandEvent &)
{
    const long n = LeadingWhole(startField->GetValue());
    // Start must stay below the end slider: with the end at 40, typing 39 moves the slider, while
    // 40 or -1 puts the slider's value back into the field. For "12.7" the slider goes to 12 and
    // the text keeps its fraction, which Input() then returns.
    if (n >= 0 && n < endSlider->GetValue())
        startSlider->SetValue(static_cast<int>(n));
    else
        startField->ChangeValue(wxString::Format("%d", startSlider->GetValue()));
}

void CutVideoDialog::OnEndText(wxCommandEvent &)
{
    const long n = LeadingWhole(endField->GetValue());
    // The mirror of OnStartText: the end must be above the start slider. The value is limited to
    // the slider's maximum while still a long, so the cast to int cannot overflow.
    if (startSlider->GetValue() >= 0 && startSlider->GetValue() < n)
        endSlider->SetValue(static_cast<int>(std::min<long>(n, endSlider->GetMax())));
    else
        endField->ChangeValue(wxString::Format("%d", endSlider->GetValue()));
}

void CutVideoDialog::OnOK(wxCommandEvent &event)
{
    const CutVideoInput input = Input();
    if (const auto problem = CheckCutVideoInput(input)) {
        wxMessageBox(problem->message, problem->title, wxOK | wxICON_ERROR, this);
        // Indexed by CutVideoField, so this order must match that enum.
        wxTextCtrl *focus[] = {videoField, folderField, positionField, startField, intervalField};
        focus[problem->focus]->SetFocus();
        // Returning without Skip() stops the click here, and the dialog stays open for a
        // correction.
        return;
    }
    // The checks ran on trimmed paths, so the same trimmed text goes back into the fields for a
    // caller that reads Input() after the dialog has closed.
    videoField->ChangeValue(Trimmed(input.video));
    folderField->ChangeValue(Trimmed(input.folder));
    positionField->ChangeValue(Trimmed(input.positions));
    event.Skip();  // the standard handling ends the dialog with OK
}
