// The wizard's video capture: frames of a video become new photos, with
// positions from the video's position track when one is given.
#include <cstdlib>

#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include "dialogs/projection_text.h"
#include "shell/vex_app.h"
#include "wizard/create_project_dialog.h"
#include "wizard/cut_video_dialog.h"

void CreateProjectDialogImp::OnVideoCapture(wxCommandEvent &)
{
    CutVideoDialog dialog(this, wxID_ANY, _("Video capture"));
    if (dialog.ShowModal() != wxID_OK) return;
    const wxString video = dialog.videoField->GetValue();
    const wxString folder = dialog.folderField->GetValue();
    const wxString positions = dialog.positionField->GetValue();
    const double start = LeadingNumber(dialog.startField->GetValue().utf8_str());
    const double end = LeadingNumber(dialog.endField->GetValue().utf8_str());
    const double interval = LeadingNumber(dialog.intervalField->GetValue().utf8_str());
    vexa_cut_video(g_context, video.utf8_str(), folder.utf8_str(), start, end, interval);

    int count = 0;
    video_pos_t *track = nullptr;
    if (!positions.empty()) {
        if (positions.Right(4).Lower() == ".srt")
            count = vexa_read_srt_pos(positions.utf8_str(), &track);
        else
            count = vexa_read_video_pos(positions.utf8_str(), &track);
        // The readers answer 0 both for a file they cannot read and for one
        // without a usable track: either way the user chose positions and
        // gets none, so say so instead of adding the frames silently.
        if (count <= 0)
            wxMessageBox(_("No positions could be read from this file; the frames are added without positions:\n") +
                             positions,
                         _("Video capture"), wxOK | wxICON_WARNING, this);
    }

    wxArrayString listed;
    wxDir::GetAllFiles(folder, &listed, wxEmptyString, wxDIR_FILES | wxDIR_HIDDEN);
    listed.Sort();  // frame names sort by time
    wxArrayString added;
    std::vector<std::array<double, 3>> found;
    for (const wxString &path : listed) {
        if (wxFileName::DirExists(path) || !IsPhotoFile(path)) continue;
        if (photoPaths_.Index(path, true) != wxNOT_FOUND) continue;
        added.Add(path);
        const wxString name = wxFileName(path).GetFullName();
        const double t = LeadingNumber(name.Left(name.length() >= 4 ? name.length() - 4 : 0).utf8_str());
        double position[3];
        if (vexa_get_pos(count, track, t, position) >= 0) found.push_back({position[0], position[1], position[2]});
    }
    std::free(track);

    const int first = g_context->npht;
    const int appended = AppendPhotoPaths(added);
    // The positions are applied when the frames' import ends (after the
    // import thread is done with their records).
    if (appended > 0 && static_cast<int>(found.size()) == static_cast<int>(added.size()) &&
        appended == static_cast<int>(added.size()))
        for (int i = 0; i < appended; ++i) pendingPositions_.emplace_back(first + i, found[i]);
    InsertNewPhotos();
}
