// The multispectral commands: the ribbon's Spectral (into multispectral mode,
// or out of it when it is on) and the tool palette's Histo (the current
// band-map layer's histogram). They reach the main window through its
// services only.
#pragma once

void RunSpectralCommand();
// Nothing unless multispectral mode is on with a current layer.
void RunHistoCommand();
