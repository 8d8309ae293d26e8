/*
 * Saves one mask as the PNG mask files of a project's other photos, scaled where sizes differ, and
 * counts the successful saves.
 */
#include "measure/image_masks.h"

#include <wx/log.h>

int WriteMaskToOtherPhotos(vexa_t *ctx, const wxImage &mask, int shownPhoto, const std::function<void()> &advance)
{
    if (!ctx || !mask.IsOk()) return 0;
    wxLogNull quiet;  // a failed save goes on with the next photo
    int written = 0;
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &photo = ctx->pht[i];
        if (photo.id != shownPhoto) {
            char path[1024] = {0};
            vexa_get_mask_path(ctx, photo.id, path);
            const bool same = photo.width == mask.GetWidth() && photo.height == mask.GetHeight();
            // A photo with a recorded size of 0 or less gets the mask unscaled, as Scale needs
            // positive sizes.
            const wxImage own = same || photo.width <= 0 || photo.height <= 0
                                    ? mask
                                    : mask.Scale(photo.width, photo.height, wxIMAGE_QUALITY_NEAREST);
            // An empty path is skipped and not counted.
            if (path[0] && own.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG)) ++written;
        }
        if (advance) advance();
    }
    return written;
}
