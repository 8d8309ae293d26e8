/*
 * Toggles the main window's multispectral mode and shows the current band layer's 256-bin
 * histogram in a modal dialog.
 */
#include "commands/spectral_commands.h"

#include <dem.h>

#include "dialogs/band_maps/histo_graph_dialog.h"
#include "frame/frame_services.h"
#include "frame/view_flags.h"

void RunSpectralCommand()
{
    if (spectralMode)
        ExitMainSpectralMode();
    else
        EnterMainSpectralMode();
}

void RunHistoCommand()
{
    ndvi_t *ws = MainBandWorkspace();
    const int layer = MainSpectralLayer();
    // The index is checked against nlayer before layers is read, so -1, for example, ends here.
    if (!spectralMode || !ws || layer < 0 || layer >= ws->nlayer) return;
    double bins[256] = {};
    ndvi_generate_histo(ws, ws->layers[layer], bins);
    HistoGraphDialog dialog(MainWindow(), -1);
    dialog.SetHistogram(256, bins);
    dialog.SetRange(ws->layers[layer]->min, ws->layers[layer]->max);
    dialog.ShowModal();
}
