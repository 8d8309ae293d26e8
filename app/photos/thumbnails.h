// The main window's thumbnails: their size and the placeholder picture of a
// photo whose own thumbnail is missing or unreadable.
#pragma once

#include <wx/bitmap.h>

constexpr int kThumbnailWidth = 160;
constexpr int kThumbnailHeight = 120;

// icons/thumb.png at the thumbnail size; a plain picture without the file.
wxBitmap ThumbnailPlaceholder();
