// The wizard's POS page and coordinate page: positions from the metadata or
// a POS file, and the datum, projection, datum shift and geoid correction.
#include <cmath>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filename.h>
#include <wx/textctrl.h>
#include <wx/treelist.h>

#include "shell/vex_app.h"
#include "wizard/create_project_dialog.h"
#include "wizard/load_pos_dialog.h"

// Shows the photos' raw positions in a table and changes them on request. The button handlers
// write to g_context first and then call this method, which rebuilds the rows from the context, so
// the table holds no data of its own. poscfg.usepos decides whether a row gets more than its
// number and file name. The datum handlers pass their work on to datumControls_.
void CreateProjectDialogImp::RefreshPosList()
{
    posList->DeleteAllItems();
    const vexa_t *ctx = g_context;
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        const wxTreeListItem item = posList->AppendItem(posList->GetRootItem(), wxString::Format("%d", i + 1));
        posList->SetItemText(item, 1, wxFileName(wxString::FromUTF8(p.path)).GetFullName());
        if (!ctx->poscfg.usepos) continue;
        // With possys 0 the first two values are the latitude and longitude OnPosFromExif stores,
        // which need more decimals than the others.
        const char *horizontal = ctx->poscfg.possys == 0 ? "%.6f" : "%.3f";
        posList->SetItemText(item, 2, wxString::Format(horizontal, p.raw.xs));
        posList->SetItemText(item, 3, wxString::Format(horizontal, p.raw.ys));
        posList->SetItemText(item, 4, wxString::Format("%.3f", p.raw.zs));
        posList->SetItemText(item, 5, wxString::Format("%.3f", p.raw.phi));
        posList->SetItemText(item, 6, wxString::Format("%.3f", p.raw.omega));
        posList->SetItemText(item, 7, wxString::Format("%.3f", p.raw.kapa));
    }
}

void CreateProjectDialogImp::OnPosFromExif(wxCommandEvent &)
{
    vexa_t *ctx = g_context;
    ctx->poscfg.usepos = 0;
    for (int i = 0; i < ctx->npht; ++i) {
        // metadata_ may be shorter than the photo list; a photo beyond its end gets an empty
        // record and so a position of 0.
        const exif_t e = i < static_cast<int>(metadata_.size()) ? metadata_[i] : exif_t{};
        pht_t &p = ctx->pht[i];
        const bool finite = std::isfinite(e.lat) && std::isfinite(e.lon) && std::isfinite(e.alt);
        p.raw.xs = finite ? e.lat : 0;
        p.raw.ys = finite ? e.lon : 0;
        p.raw.zs = finite ? e.alt : 0;
        p.raw.phi = p.raw.omega = p.raw.kapa = 0;
        // One photo with a nonzero latitude is enough to turn positions on for the whole table.
        if (p.raw.xs != 0) ctx->poscfg.usepos = 1;
    }
    if (ctx->poscfg.usepos) ctx->poscfg.possys = 0;
    RefreshPosList();
}

void CreateProjectDialogImp::OnPosFromFile(wxCommandEvent &)
{
    // A false result leaves the table as it was.
    if (LoadPosFromDialog(this, g_context)) RefreshPosList();
}

void CreateProjectDialogImp::OnPosClear(wxCommandEvent &)
{
    vexa_t *ctx = g_context;
    ctx->poscfg.usepos = 0;
    ctx->poscfg.possys = 2;
    for (int i = 0; i < ctx->npht; ++i) ctx->pht[i].raw.xs = ctx->pht[i].raw.ys = ctx->pht[i].raw.zs = 0;
    RefreshPosList();
}

void CreateProjectDialogImp::SelectByPhotoBound() { datumControls_.SelectByPhotoBound(g_context); }

void CreateProjectDialogImp::OnDatumChoice(wxCommandEvent &) { datumControls_.FillForChosenDatum(g_context); }

const char *CreateProjectDialogImp::GetProjString() { return datumControls_.ProjString(projString_); }
