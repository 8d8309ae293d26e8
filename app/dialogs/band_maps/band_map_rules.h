// The band-map dialogs' rules without a window: which band and equation
// buttons the sources allow, the formula's pieces and equations, the default
// layer name, the class count typed beside its spin button, the class
// colour's text, the checks before a layer is added or generated, and the
// histogram's bars and pointer label.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// ---- Formula -----------------------------------------------------------------
inline constexpr int kBandCount = 6;  // 0 red, 1 gre, 2 blu, 3 reg, 4 nir, 5 thm
// Fields of a layer record and of a source's path, in bytes of UTF-8 with
// the terminating zero.
inline constexpr std::size_t kLayerNameBytes = 64;
inline constexpr std::size_t kFormulaBytes = 1024;
inline constexpr std::size_t kPathBytes = 1024;

// The band names as formulas use them ("red" ... "thm"); empty outside 0..5.
const char *BandText(int band);

// The calculator's buttons in their order: "+", "-", "*", "/", "^", "(",
// ")", "sqrt", "log", "sin", "cos", "tan", "asin", "acos", "atan".
inline constexpr int kCalculatorCount = 15;
const char *CalculatorText(int button);

// The common equations: 0 NDVI, 1 RVI, 2 DVI, 3 GRAY.
inline constexpr int kEquationCount = 4;
const char *EquationLabel(int equation);
const char *EquationFormula(int equation);

// What the layer dialog enables for the workspace's sources (their band
// indexes): the band buttons of bands that have a source; NDVI, RVI and DVI
// with a red and a nir source, GRAY with red, gre and blu ones.
struct EnabledButtons {
    bool band[kBandCount] = {};
    bool equation[kEquationCount] = {};
};
EnabledButtons ButtonsForSources(const std::vector<int> &sourceBands);

// "Layer%d" of the layer count plus one.
std::string DefaultLayerName(int layerCount);

// The bands a formula names (by the occurrence of their names anywhere in
// its text, as the products library decides) that have no source.
std::vector<int> BandsWithoutSource(const std::string &formula, const std::vector<int> &sourceBands);

// Whether UTF-8 text fits a field of that many bytes with its terminating zero.
bool FitsField(const std::string &utf8, std::size_t fieldBytes);

// ---- Classes -----------------------------------------------------------------
inline constexpr int kMinClasses = 2, kMaxClasses = 32;
// The spin button's value after the count field reads `text`: its leading
// whole number (as _wtoi reads it) when it lies from 2 to 32, else `current`.
int SyncedClassCount(const std::string &text, int current);
// "#RRGGBB", upper-case hexadecimal.
std::string ClassColourText(unsigned char r, unsigned char g, unsigned char b);

// ---- Histogram -----------------------------------------------------------------
struct HistoBar {
    int x = 0, y = 0, width = 0, height = 0;
};
// Every bin's bar on a plot of width x height: bar width = width / bins
// (whole), height = bin / largest bin x height truncated, standing on the
// bottom edge. No bar at all without a bin or without a bin above 0.
std::vector<HistoBar> HistoBars(const std::vector<double> &bins, int width, int height);
// The bin under the pointer at x of a plot `width` wide, kept within the bins
// (-1 without a bin).
int HistoBinAt(int x, int width, int bins);
// The pointer's label "%.2f,%.2f%%": the range's value at x and the bin's share
// in percent; empty without a bin.
std::string HistoLabel(double low, double high, const std::vector<double> &bins, int x, int width);
