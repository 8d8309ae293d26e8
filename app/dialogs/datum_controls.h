// The controls that choose a project's coordinate reference, as the
// wizard's coordinate page and the datum panel both have them, and what they
// do: the preselection from the photos' box, the systems of a chosen datum
// and the composed PROJ definition.
#pragma once

#include <vexa.h>

class wxCheckBox;
class wxChoice;
class wxTextCtrl;
class wxWindow;

struct DatumControls {
    wxChoice *datum = nullptr;
    wxChoice *system = nullptr;
    wxCheckBox *local = nullptr;      // the seven-parameter shift in use
    wxTextCtrl *seven[7] = {};        // translation X, Y, Z; rotation X, Y, Z; scale
    wxWindow *geoid = nullptr;
    wxWindow *height = nullptr;
    datum_t *datums = nullptr;        // the catalogue, owned
    int count = 0;

    // Takes the controls and reads the catalogue into `datums` and the
    // datum choice.
    void Attach(wxChoice *datumChoice, wxChoice *systemChoice, wxCheckBox *shift, wxTextCtrl *const (&fields)[7],
                wxWindow *geoidChoice, wxWindow *heightField);
    void FreeCatalogue();
    // Without geographic positions disables datum, system, geoid, height and
    // shift switch; otherwise enables them and preselects datum and system
    // for the box of the placed photos.
    void SelectByPhotoBound(const vexa_t *ctx);
    // The chosen datum's systems, the one for the box of all photos selected.
    void FillForChosenDatum(const vexa_t *ctx);
    // The definition into buf (1024 bytes); empty without datum or system.
    const char *ProjString(char (&buf)[1024]) const;
};
