/*
 * Turns the dialogs' inputs into plain values, with no window and no state beyond constant tables.
 * A band is known by its index into those tables, and formulas are searched for the names stored
 * there. The text lookups answer a bad index with an empty string, and the histogram functions
 * answer an empty plot with no bars, -1 or an empty label. The pointer's label builds on the bin
 * lookup, so both agree on the bin.
 */
#include "dialogs/band_maps/band_map_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <climits>

namespace {
// The positions are the band indexes used throughout, so reordering the names would change the
// meaning of stored indexes.
const char *const kBands[kBandCount] = {"red", "gre", "blu", "reg", "nir", "thm"};
const char *const kCalculator[kCalculatorCount] = {"+",   "-",   "*",   "/",   "^",    "(",    ")",   "sqrt",
                                                   "log", "sin", "cos", "tan", "asin", "acos", "atan"};
const char *const kEquationLabels[kEquationCount] = {"NDVI", "RVI", "DVI", "GRAY"};
const char *const kEquations[kEquationCount] = {"(nir-red)/(nir+red)", "nir/red", "nir-red",
                                                "red*0.299+gre*0.587+blu*0.114"};

bool Has(const std::vector<int> &bands, int band) { return std::find(bands.begin(), bands.end(), band) != bands.end(); }
}  // namespace

const char *BandText(int band) { return band >= 0 && band < kBandCount ? kBands[band] : ""; }
const char *CalculatorText(int button) { return button >= 0 && button < kCalculatorCount ? kCalculator[button] : ""; }
const char *EquationLabel(int e) { return e >= 0 && e < kEquationCount ? kEquationLabels[e] : ""; }
const char *EquationFormula(int e) { return e >= 0 && e < kEquationCount ? kEquations[e] : ""; }

EnabledButtons ButtonsForSources(const std::vector<int> &bands)
{
    EnabledButtons on;
    // Repeated bands just set the same flag again, and indexes outside the table are passed over.
    for (int b : bands)
        if (b >= 0 && b < kBandCount) on.band[b] = true;
    // Without red no equation can be complete, as all four formulas name it.
    if (Has(bands, 0)) {
        const bool nir = Has(bands, 4);
        on.equation[0] = on.equation[1] = on.equation[2] = nir;
        on.equation[3] = Has(bands, 1) && Has(bands, 2);
    }
    return on;
}

std::string DefaultLayerName(int layerCount) { return "Layer" + std::to_string(layerCount + 1); }

std::vector<int> BandsWithoutSource(const std::string &formula, const std::vector<int> &bands)
{
    std::vector<int> missing;
    for (int b = 0; b < kBandCount; ++b)
        if (formula.find(kBands[b]) != std::string::npos && !Has(bands, b)) missing.push_back(b);
    return missing;
}

bool FitsField(const std::string &utf8, std::size_t fieldBytes) { return utf8.size() < fieldBytes; }

int SyncedClassCount(const std::string &text, int current)
{
    // Text without a number reads as 0, which lies below the minimum and keeps the current count;
    // " 7x" reads as 7.
    const long n = std::strtol(text.c_str(), nullptr, 10);
    return n >= kMinClasses && n <= kMaxClasses ? int(n) : current;
}

std::string ClassColourText(unsigned char r, unsigned char g, unsigned char b)
{
    // Seven characters and the terminating zero.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", r, g, b);
    return text;
}

std::vector<HistoBar> HistoBars(const std::vector<double> &bins, int width, int height)
{
    std::vector<HistoBar> bars;
    if (bins.empty() || width <= 0 || height <= 0) return bars;
    double scale = 0;
    for (double v : bins) scale = std::max(scale, v);
    if (!(scale > 0)) return bars;
    // Whole pixels: 600 / 256 gives 2, which leaves 88 pixels free at the right.
    const int barWidth = width / int(bins.size());
    bars.reserve(bins.size());
    for (size_t i = 0; i < bins.size(); ++i) {
        HistoBar bar;
        const double v = std::max(bins[i], 0.0);
        // With a largest bin of 0.5 and a height of 400, a bin of 0.001 comes to 0.8 and is drawn
        // with height 0.
        bar.height = int(v / scale * height);
        bar.width = barWidth;
        bar.x = int(i) * barWidth;
        bar.y = height - bar.height;
        bars.push_back(bar);
    }
    return bars;
}

int HistoBinAt(int x, int width, int bins)
{
    if (bins <= 0 || width <= 0) return -1;
    // Multiplied in 64 bits so that a far-off x can't overflow.
    const long long at = x < 0 ? -1 : (long long)x * bins / width;
    return int(std::clamp<long long>(at, 0, bins - 1));
}

std::string HistoLabel(double low, double high, const std::vector<double> &bins, int x, int width)
{
    const int bin = HistoBinAt(x, width, int(bins.size()));
    if (bin < 0) return {};
    // The value isn't held within the range as the bin is: x 600 of 512 on 0 to 1 reads 1.17
    // beside the last bin.
    const double value = low + double(x) / width * (high - low);
    char text[96];
    std::snprintf(text, sizeof text, "%.2f,%.2f%%", value, bins[size_t(bin)] * 100);
    return text;
}
