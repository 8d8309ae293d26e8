// The selection's invert command of the 3D view comes with selection and
// deletion; until then the palette's "Reverse" does nothing.
#include "view/canvas/model_view.h"

void ModelView::InvertSelection() {}
