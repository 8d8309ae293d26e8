/*
 * Turns photo positions into a bounding box, picks a datum index from that box, and builds or
 * reads the number texts around a PROJ definition. The functions share no state, and the text
 * functions use the C numeric locale so that a decimal comma cannot slip in.
 */
#include "dialogs/projection_text.h"

#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void PhotoBound(const vexa_t *ctx, bool skipUnplaced, float box[4])
{
    // An inverted box: the first position inside the valid degree range replaces all four sides
    // through fmin and fmax.
    box[0] = 181;
    box[1] = 90;
    box[2] = -181;
    box[3] = -90;
    bool first = !skipUnplaced;
    for (int i = 0; i < ctx->npht; ++i) {
        const float lat = static_cast<float>(ctx->pht[i].raw.xs);
        const float lon = static_cast<float>(ctx->pht[i].raw.ys);
        if (!std::isfinite(lat) || !std::isfinite(lon)) continue;
        if (skipUnplaced && lat == 0 && lon == 0) continue;
        if (first) {
            box[0] = box[2] = lon;
            box[1] = box[3] = lat;
            first = false;
            continue;
        }
        box[0] = std::fmin(box[0], lon);
        box[1] = std::fmin(box[1], lat);
        box[2] = std::fmax(box[2], lon);
        box[3] = std::fmax(box[3], lat);
    }
}

int PreselectedDatum(int datumCount, const float box[4])
{
    // Guards the indexes returned below, since index 3 needs four entries.
    if (datumCount < 4) return -1;
    const bool inside = box[0] > 70 && box[2] < 140 && box[1] > 0 && box[3] < 60;
    return inside ? 2 : 3;
}

std::string ComposeProjString(const char *definition, bool local, const SevenParameters &shift)
{
    std::string text = definition ? definition : "";
    if (local) {
        // The shift has to stand before "+no_defs", which is appended again after it. Anything
        // that followed the old one is dropped.
        const size_t cut = text.find("+no_defs");
        if (cut != std::string::npos) text.erase(cut);  // the blank before it stays
        // snprintf's "%f" follows LC_NUMERIC: PROJ needs "." decimals.
        locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
        // Switches the calling thread only, and is restored before any return.
        locale_t old = uselocale(c);
        char buf[1024];
        const int n = std::snprintf(buf, sizeof buf, " +towgs84=%f,%f,%f,%f,%f,%f,%f +no_defs", shift.value[0],
                                    shift.value[1], shift.value[2], shift.value[3], shift.value[4], shift.value[5],
                                    shift.value[6]);
        uselocale(old);
        freelocale(c);
        // snprintf returns the length it needed, so a value at or above the buffer size means the
        // text was truncated.
        if (n < 0 || n >= static_cast<int>(sizeof buf)) return {};
        text += buf;
    }
    if (text.size() > 1023) return {};
    return text;
}

double LeadingNumber(const char *text)
{
    if (!text) return 0;
    // Created once on first use and kept for the life of the program.
    static locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    const double v = strtod_l(text, nullptr, c);
    return v;
}
