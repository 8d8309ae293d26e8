// The ribbon's Georeference commands that open a management dialog:
// Controls (control points) and Scalebar (scale bars).
#pragma once

void RunControlsCommand();
void RunScalebarCommand();
