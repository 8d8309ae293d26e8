// Generation of one profile on a worker task behind a cancellable progress
// dialog, its stamp, its storing and its row; and the source signature.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>

#include "frame/frame_services.h"
#include "measure/profiles/profile_panel.h"
#include "measure/profiles/source_signature.h"
#include "shell/grid/dark_grid.h"
#include "shell/vex_app.h"

std::string ProfilePanel::BuildSourceSignature(int sources) const { return SourceSignature(g_context, sources); }

void ProfilePanel::Generate(vexa_profile::Product product)
{
    // A transect needs two vertices to have a length.
    if (!ProfileProjectIdle() || product.vertices.size() < 2) return;
    std::atomic<bool> cancel{false};
    std::atomic<int> progress{0};
    std::string error;
    // Taken before the sources are read: if they change during the run, the stamp no longer
    // matches and the row shows as outdated.
    const std::string signature = BuildSourceSignature(product.sources);

    wxProgressDialog dialog(_("Generate profile"), _("Reading source data and sampling the transect..."), 100,
                            MainWindow(), wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_ELAPSED_TIME);
    vexa_t *ctx = g_context;
    dsm_t *dsm = MainProductRecords().dsm;
    ProfileGenerator run = generator ? generator : ProfileGenerator(vexa_profile::Generate);
    // The task writes product and error by reference, so this function must not touch either until
    // the task has finished.
    std::future<bool> task = std::async(std::launch::async, [&, ctx, dsm, run] {
        const std::function<bool(int)> report = [&](int percent) {
            progress.exchange(percent);
            return !cancel.load();
        };
        return run(ctx, dsm, product, report, error);
    });
    while (task.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // Held at 99 because the dialog treats its maximum as finished and would wait for the user
        // to close it. After a cancel the loop keeps waiting until the generator has returned, as
        // the worker still uses these locals.
        if (!dialog.Update(std::min(progress.load(), 99), wxEmptyString)) cancel.exchange(true);
    }
    const bool ok = task.get();
    dialog.Hide();
    // A cancel outranks both success and error: nothing is stored or reported.
    if (cancel.load()) return;
    if (!ok) {
        // The generator's text is a message, never a format.
        wxMessageBox(wxGetTranslation(wxString::FromUTF8(error)), _("Profile"), wxOK | wxICON_ERROR, this);
        return;
    }
    product.stamp = signature;
    // Saved before the list changes, so a failed save leaves the panel as it was.
    if (!SaveProfile(product)) return;
    // A regenerated profile replaces the entry with its id; a new one goes to the end.
    auto found = std::find_if(profiles.begin(), profiles.end(),
                              [&](const vexa_profile::Product &p) { return p.id == product.id; });
    if (found != profiles.end())
        *found = product;
    else
        found = profiles.insert(profiles.end(), product);
    RefreshGrid();
    // RefreshGrid has rebuilt the rows, so the cursor is set afterwards.
    grid->SetGridCursor(static_cast<int>(found - profiles.begin()), 0);
    PopulateMainProjectTree();
    ShowResult();
}
