/*
 * Links a datum choice and a system choice to the datum catalogue and turns the picked pair into a
 * PROJ string. Attach must run first: it stores the widget pointers and reads the catalogue whose
 * entries the other methods index by selection. SelectByPhotoBound and FillForChosenDatum refill
 * the system list, and ProjString reads both selections back. List positions double as array
 * indices, so both lists must keep the order of the catalogue.
 */
#include "dialogs/datum_controls.h"

#include <cstdio>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/textctrl.h>

#include "dialogs/projection_text.h"

namespace {

// The system returned for the box points into datum->sys, so subtracting the array start gives its
// list position. Without a match nothing is selected. The box is read only when select is true.
void FillSystems(wxChoice *choice, datum_t *datum, const float box[4], bool select)
{
    choice->Clear();
    for (int i = 0; i < datum->nsys; ++i) choice->Append(wxString::FromUTF8(datum->sys[i].name));
    if (!select) return;
    if (const datum_sys_t *s = vexa_get_sys_by_bound(datum, box)) choice->SetSelection(static_cast<int>(s - datum->sys));
}

}  // namespace

void DatumControls::Attach(wxChoice *datumChoice, wxChoice *systemChoice, wxCheckBox *shift,
                           wxTextCtrl *const (&fields)[7], wxWindow *geoidChoice, wxWindow *heightField)
{
    datum = datumChoice;
    system = systemChoice;
    local = shift;
    for (int i = 0; i < 7; ++i) seven[i] = fields[i];
    geoid = geoidChoice;
    height = heightField;
    count = vexa_get_datums(&datums);
    // A failed read becomes an empty catalogue, so the checks against count below reject every
    // index.
    if (count < 0 || !datums) count = 0;
    for (int i = 0; i < count; ++i) datum->Append(wxString::FromUTF8(datums[i].name));
}

void DatumControls::FreeCatalogue()
{
    // The library needs the old count, so the members are reset only after the call.
    vexa_free_datums(count, datums);
    datums = nullptr;
    count = 0;
}

void DatumControls::SelectByPhotoBound(const vexa_t *ctx)
{
    wxWindow *controls[] = {datum, system, geoid, height, local};
    const bool geographic = ctx && ctx->poscfg.usepos != 0 && ctx->poscfg.possys == 0;
    for (wxWindow *w : controls) w->Enable(geographic);
    if (!geographic) return;
    float box[4];
    PhotoBound(ctx, true, box);
    const int d = PreselectedDatum(count, box);
    if (d < 0) return;
    datum->SetSelection(d);
    FillSystems(system, &datums[d], box, true);
}

void DatumControls::FillForChosenDatum(const vexa_t *ctx)
{
    system->Clear();
    const int d = datum->GetSelection();
    if (d < 0 || d >= count) return;
    float box[4];
    const bool photos = ctx && ctx->npht > 0;
    // Without photos the box stays unset, which is fine because FillSystems then gets select as
    // false.
    if (photos) PhotoBound(ctx, false, box);
    FillSystems(system, &datums[d], box, photos);
}

const char *DatumControls::ProjString(char (&buf)[1024]) const
{
    buf[0] = '\0';
    const int d = datum->GetSelection();
    const int s = system->GetSelection();
    // The datum index is checked before datums[d] is read for its number of systems; -1 means
    // nothing is chosen.
    if (d < 0 || d >= count || s < 0 || s >= datums[d].nsys) return buf;
    SevenParameters shift;
    // A field that holds no number counts as 0.
    for (int i = 0; i < 7; ++i) shift.value[i] = LeadingNumber(seven[i]->GetValue().utf8_str());
    const std::string text = ComposeProjString(datums[d].sys[s].def, local->IsChecked(), shift);
    std::snprintf(buf, sizeof buf, "%s", text.c_str());
    return buf;
}
