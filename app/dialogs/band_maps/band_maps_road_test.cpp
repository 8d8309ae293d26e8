// Multispectral mode from the ribbon on two copies of block-small's
// orthophoto project: red from channel 0 of one, nir from channel 1 of the
// other; a layer built with the dialog's buttons, generated at the
// orthophoto's cell against the bands GDAL reads from dom.tif, again at 0.8 m,
// classified, exported as GeoTIFF (GDAL) and one class's outlines as DXF
// (ezdxf); the histogram; the way out answered No, then Yes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>
#include <wx/aui/framemanager.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/spinbutt.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <dem.h>
#include <vexa.h>

#include "chain.h"
#include "commands/spectral_commands.h"
#include "dialogs/band_maps/histo_graph_dialog.h"
#include "dialogs/band_maps/ndvi_classify_dialog.h"
#include "dialogs/band_maps/ndvi_layer_dialog.h"
#include "dialogs/band_maps/ndvi_layer_res_dialog.h"
#include "dialogs/band_maps/ndvi_panel.h"
#include "dialogs/band_maps/ndvi_source_dialog.h"
#include "frame/view_flags.h"
#include "shell/grid/dark_grid.h"
#include "test_support.h"
#include "testing/band_references.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "testing/export_judges.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"

namespace {

using namespace varelto::gui_test;
namespace chain = varelto::test::chain;

// This and Workspace go through Frame(), so they are called from within steps, once the main
// window exists, and not while the steps are being put together.
NdviPanel &Panel() { return *Frame().bandMaps; }
ndvi_t &Workspace() { return Frame().ndvi; }

// Gives the screen position of a cell's centre for a real mouse click, even when the cell was
// scrolled out of sight.
wxPoint CellOnScreen(DarkGrid &grid, int row, int col)
{
    // Comes first because it may change the scroll offset that the conversion below uses.
    grid.MakeCellVisible(row, col);
    grid.Update();
    const wxRect rect = grid.CellToRect(row, col);
    // The cell's rectangle is in the grid's unscrolled coordinates: a centre at y 200 in a grid
    // scrolled down by 150 lies at y 50 of the grid window.
    const wxPoint centre = grid.CalcScrolledPosition(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
    return grid.GetGridWindow()->ClientToScreen(centre);
}

// A button of the pane that opens a dialog of type Dialog: clicked again
// while a click is lost (a window still being placed under load).
template <class Dialog>
StepRunner &OpenFrom(StepRunner &steps, const std::string &name, wxButton *NdviPanel::*button)
{
    // The button arrives as a pointer to a member because the pane doesn't exist yet when the
    // steps are queued; the lambda looks it up at the click.
    return OpenDialogBy<Dialog>(steps, name, [button]() -> wxWindow * { return Panel().*button; });
}

// A button of the pane whose handler ends with the message `message`.
StepRunner &PressUntilMessage(StepRunner &steps, DialogAnswers &answers, const std::string &name,
                              wxButton *NdviPanel::*button, const wxString &message)
{
    // Holds how often the message had been seen before the press. The exit question comes up twice
    // in this test, so its mere presence would prove nothing: the second time the count has to go
    // from 1 to 2.
    auto shown = std::make_shared<int>(0);
    // Read in a step of its own, just before the press, since a count taken while queueing would
    // be too early.
    return steps.Do("before " + name, [&answers, shown, message] { *shown = answers.CountMessages(message); })
        .OpenModal(name,
                   [&answers, shown, message, button] {
                       // The click counts as taken once the message has been answered again, which
                       // is the sign that the handler really ran. The later steps then wait for
                       // that handler to return, so whatever follows sees its finished work.
                       ClickOpening([button] { return Panel().*button; },
                                    [&answers, shown, message] { return answers.CountMessages(message) > *shown; });
                   })
        .WaitFor(name + " answered", [&answers, shown, message] { return answers.CountMessages(message) > *shown; },
                 120)
        .WaitModalReturned();
}

// Source Add: band and channel chosen, the project chosen with "...".
void AddSource(StepRunner &steps, DialogAnswers &answers, int band, int channel, const std::string &project,
               bool tryWithoutBand)
{
    // Opens the dialog, optionally tries OK with no band, then fills it in and confirms. The
    // refused OK must leave the dialog open, as the same dialog is used for the rest.
    OpenFrom<NdviSourceDialog>(steps, "source Add", &NdviPanel::addSourceButton).Pause(300);
    if (tryWithoutBand) {
        auto before = std::make_shared<int>(0);
        steps.Do("OK without a band",
                 [&answers, before] {
                     // The dialog is looked up again in each step that uses it, so no pointer to
                     // it outlives its window.
                     NdviSourceDialog *d = FindShown<NdviSourceDialog>();
                     // A new dialog has no band chosen but channel 0 preset, so the missing band
                     // is the one thing to refuse.
                     EXPECT_EQ(d->bandChoice->GetSelection(), wxNOT_FOUND);
                     EXPECT_EQ(d->channelChoice->GetSelection(), 0);
                     *before = answers.CountMessages("Please choose a band!");
                     answers.AnswerMessage("Please choose a band!", wxID_OK);
                 })
            .OpenModal("OK refused", [] { ClickOk<NdviSourceDialog>(); })
            .WaitFor("refused", [&answers, before] { return answers.CountMessages("Please choose a band!") > *before; })
            .WaitModalReturned()
            .Do("still open", [] { EXPECT_NE(FindShown<NdviSourceDialog>(), nullptr); });
    }
    steps.Do("band and channel",
             [band, channel, project, &answers] {
                 NdviSourceDialog *d = FindShown<NdviSourceDialog>();
                 // SetSelection sends no event, so the dialog has to read both choices itself when
                 // OK is pressed. The band is given by its index: 0 is red and 4 is nir.
                 d->bandChoice->SetSelection(band);
                 d->channelChoice->SetSelection(channel);
                 // Registered before the browse click, because the file chooser is answered while
                 // that click's handler is still running.
                 answers.AnswerFile(wxString::FromUTF8(project));
             })
        .OpenModal("browse", [] { Click(ScreenCentre(FindShown<NdviSourceDialog>()->FindWindow("ID_BUTTON1"))); })
        .WaitFor("path chosen",
                 [project] { return FindShown<NdviSourceDialog>()->pathField->GetValue() == wxString::FromUTF8(project); })
        .WaitModalReturned()
        .Do("confirm source", [] { ClickOk<NdviSourceDialog>(); })
        .WaitModalReturned();
}

// The layer's values in the GeoTIFF GDAL reads (last row first, float).
std::vector<float> GeoTiffValues(const std::string &path, int *w, int *h, std::string *nodata)
{
    std::vector<float> values;
    // GDAL needs its drivers registered before it can open a file; doing so again does no harm.
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    // On failure the width and height are left as they were; the caller starts them at 0, so its
    // size checks fail.
    if (!ds) return values;
    *w = GDALGetRasterXSize(ds);
    *h = GDALGetRasterYSize(ds);
    // GDAL counts bands from 1.
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    int has = 0;
    // The value becomes text so that a file without a nodata value can be told apart: it gives an
    // empty string, which no number does.
    const double nd = GDALGetRasterNoDataValue(band, &has);
    *nodata = has ? std::to_string(nd) : std::string();
    values.resize(size_t(*w) * *h);
    // A file of another type is treated like a failed read. GDAL would convert the values without
    // complaint, and the comparison would then miss that the export had the wrong type.
    if (GDALGetRasterDataType(band) != GDT_Float32 ||
        GDALRasterIO(band, GF_Read, 0, 0, *w, *h, values.data(), *w, *h, GDT_Float32, 0, 0) != CE_None)
        values.clear();
    GDALClose(ds);
    return values;
}

TEST(BandMapsRoad, SpectralSourcesLayersClassesExportsAndExit)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    varelto::test::ScratchDir scratch;
    // Both copies hold the same orthophoto, so two separate sources can be checked against one
    // file, the dom.tif of the red copy.
    const std::string red = CopyChainProject(chain::kOrtho, scratch.path() / "red");
    const std::string nir = CopyChainProject(chain::kOrtho, scratch.path() / "nir");
    ASSERT_FALSE(red.empty() || nir.empty());
    const std::string domTif = (scratch.path() / "red" / "dom.tif").string();
    const std::string layerTif = (scratch.path() / "layer.tif").string();
    const std::string classDxf = (scratch.path() / "class2.dxf").string();
    const std::string scratchDir = scratch.path().string();

    // The program runs in a child process, so a crash or hang ends that child and is reported
    // below through its result.
    const auto result = RunInChild([&] {
        DialogAnswers answers;
        StepRunner steps;
        // The wait asks for the mode, the visible pane and the workspace's five stops together, as
        // a visible pane alone doesn't show that the workspace is set up.
        steps.WaitForMainWindow()
            .Do("Spectral", [] { PressRibbonButton(kCmdSpectral); })
            .WaitFor("multispectral pane",
                     [] { return spectralMode && Panel().IsShownOnScreen() && Workspace().nstop == 5; });
        // The first source also goes through the refused OK; once is enough, so the second skips
        // it.
        AddSource(steps, answers, 0, 0, red, true);
        AddSource(steps, answers, 4, 1, nir, false);
        steps.Do("two sources", [red, nir] {
            // An ASSERT rather than an EXPECT, because the lines after it index the sources and
            // would read past the end if one were missing.
            ASSERT_EQ(Workspace().nsource, 2);
            DarkGrid &g = *Panel().sourceGrid;
            ASSERT_EQ(g.GetNumberRows(), 2);
            const double cell = Workspace().sources[0]->dom.cell;
            EXPECT_GT(cell, 0);
            EXPECT_EQ(g.GetCellValue(0, 0), "red");
            EXPECT_EQ(g.GetCellValue(1, 0), "nir");
            // The cell is shown with four decimals here, while the generation dialog shows six.
            EXPECT_EQ(g.GetCellValue(0, 1), wxString::Format("%.4f", cell));
            EXPECT_EQ(g.GetCellValue(0, 2), "0");
            EXPECT_EQ(g.GetCellValue(1, 2), "1");
            EXPECT_EQ(g.GetCellValue(1, 3), wxString::FromUTF8(nir));
        });

        // A layer built with the buttons, then replaced by NDVI.
        OpenFrom<NdviLayerDialog>(steps, "layer Add", &NdviPanel::addLayerButton)
            .Pause(300)
            .Do("enabled buttons", [] {
                NdviLayerDialog *d = FindShown<NdviLayerDialog>();
                EXPECT_EQ(d->nameField->GetValue(), "Layer1");
                // Only red and nir have sources, so just buttons 0 and 4 may be enabled.
                for (int b = 0; b < kBandCount; ++b) EXPECT_EQ(d->bandButtons[b]->IsEnabled(), b == 0 || b == 4) << b;
                // Equation 3 is GRAY, which also needs gre and blu; the other three make do with
                // red and nir.
                for (int e = 0; e < kEquationCount; ++e) EXPECT_EQ(d->equationButtons[e]->IsEnabled(), e != 3) << e;
            });
        // The four presses add their pieces in turn: "sqrt", "(", "nir", ")".
        for (const char *name : {"ID_BTN_SQRT", "ID_BTN_LEFT", "ID_BTN_NIR", "ID_BTN_RIGHT"})
            steps.Do(std::string("press ") + name,
                     [name] { Click(ScreenCentre(FindShown<NdviLayerDialog>()->FindWindow(name))); });
        steps.Do("sqrt(nir)",
                 [] { EXPECT_EQ(FindShown<NdviLayerDialog>()->formulaField->GetValue(), "sqrt(nir)"); })
            .Do("NDVI", [] { Click(ScreenCentre(FindShown<NdviLayerDialog>()->equationButtons[0])); })
            .Pause(200)
            .Do("NDVI replaced it", [] {
                NdviLayerDialog *d = FindShown<NdviLayerDialog>();
                // An equation replaces the field's text. Had it been appended, the field would
                // start with sqrt(nir).
                EXPECT_EQ(d->formulaField->GetValue(), "(nir-red)/(nir+red)");
                // Painting is finished before the grab, so the picture shows the dialog's present
                // state.
                d->Update();
                ScreenShot::Grab().Save("band_layer_dialog");
                ClickOk<NdviLayerDialog>();
            })
            .WaitModalReturned()
            .Do("Layer1", [] {
                ASSERT_EQ(Workspace().nlayer, 1);
                EXPECT_STREQ(Workspace().layers[0]->formula, "(nir-red)/(nir+red)");
                EXPECT_EQ(Panel().layerGrid->GetCellValue(0, 0), "Layer1");
                // A layer that was added but not yet generated is not current; Generate below
                // makes it so and the index becomes 0.
                EXPECT_EQ(Panel().CurrentLayer(), -1);
            });

        // Generate at the pre-filled cell: the orthophoto's.
        OpenFrom<NdviLayerResDialog>(steps, "Generate", &NdviPanel::generateButton)
            .Pause(300)
            .Do("the orthophoto's cell", [] {
                NdviLayerResDialog *d = FindShown<NdviLayerResDialog>();
                // Six decimals must match as text, so this compares what the user sees and not the
                // number behind it.
                EXPECT_EQ(d->resolutionField->GetValue(), wxString::Format("%.6f", Workspace().sources[0]->dom.cell));
                EXPECT_EQ(d->layerChoice->GetSelection(), 0);
                d->Update();
                ScreenShot::Grab().Save("band_generate_dialog");
                ClickOk<NdviLayerResDialog>();
            })
            .WaitModalReturned()
            .Do("the layer of dom.tif's bands", [domTif] {
                const ndvi_layer_t &L = *Workspace().layers[0];
                // Bands 1 and 2 in GDAL's counting are channels 0 and 1 of the sources, that is
                // red and nir.
                const varelto::dem::test::GeoTiffBands bands(domTif, 1, 2);
                ASSERT_TRUE(bands.ok);
                const varelto::dem::test::NdLayerJudgement j = varelto::dem::test::judge_nd_layer(L, bands);
                std::printf("layer at %.2f m: %d x %d cells, %ld valid, %ld differ\n", L.cell, L.width, L.height,
                            j.valid, j.mismatches);
                // Guards the next check: a layer without valid cells would have nothing to differ
                // and would pass.
                EXPECT_GT(j.valid, 1000);
                EXPECT_EQ(j.mismatches, 0);
                EXPECT_EQ(Panel().CurrentLayer(), 0);
                // The frame keeps its own index of the current layer, and it has to agree with the
                // pane's.
                EXPECT_EQ(Frame().ndviCurrentLayer, 0);
            });

        // Again at 0.8 m, then four classes of equal intervals typed as
        // 12, then 40 (which keeps 4).
        OpenFrom<NdviLayerResDialog>(steps, "Generate at 0.8 m", &NdviPanel::generateButton)
            .Pause(300)
            .Do("type 0.8", [] { TypeInto(FindShown<NdviLayerResDialog>()->resolutionField, "0.8"); })
            .Do("confirm 0.8", [] { ClickOk<NdviLayerResDialog>(); })
            .WaitModalReturned()
            .Do("0.8 m", [] {
                // Generating again reuses layer 0 with a new cell. The same 0.8 is looked for near
                // the end, to show that a refused run changed nothing.
                EXPECT_DOUBLE_EQ(Workspace().layers[0]->cell, 0.8);
                EXPECT_EQ(Panel().CurrentLayer(), 0);
            })
            ;
        // 12 comes first to show that the spin button follows the field. Typing 40 passes through
        // 4, which is within 2 to 32 and is taken; the full 40 is outside and leaves the spin
        // button at 4.
        OpenFrom<NdviClassifyDialog>(steps, "Classify", &NdviPanel::classifyButton)
            .Pause(300)
            .Do("type 12", [] { TypeInto(FindShown<NdviClassifyDialog>()->countField, "12"); })
            .WaitFor("spin at 12", [] { return FindShown<NdviClassifyDialog>()->countSpin->GetValue() == 12; })
            .Do("type 4", [] { TypeInto(FindShown<NdviClassifyDialog>()->countField, "4"); })
            .Do("then 0", [] { TypeKeys("0"); })
            .WaitFor("40 typed", [] { return FindShown<NdviClassifyDialog>()->countField->GetValue() == "40"; })
            .Do("40 keeps 4", [] {
                NdviClassifyDialog *d = FindShown<NdviClassifyDialog>();
                EXPECT_EQ(d->countSpin->GetValue(), 4);
                // The label follows the accepted count and not the typed text, which still reads
                // 40.
                EXPECT_EQ(d->countLabel->GetLabel(), "4");
                EXPECT_EQ(d->methodChoice->GetSelection(), 0);
                d->Update();
                ScreenShot::Grab().Save("band_classify_dialog");
                ClickOk<NdviClassifyDialog>();
            })
            .WaitModalReturned()
            .Do("five classes", [] {
                // A count of 4 leaves five classes in the workspace, with one grid row for each,
                // so the rows run from 0 to 4.
                ASSERT_EQ(Workspace().nclass, 5);
                DarkGrid &g = *Panel().classGrid;
                ASSERT_EQ(g.GetNumberRows(), 5);
                // From blue for the first class to red for the last, in the upper-case form that
                // the grid writes.
                const char *colours[] = {"#0000FF", "#00FFFF", "#00FF00", "#FFFF00", "#FF0000"};
                for (int i = 0; i < 5; ++i) {
                    EXPECT_EQ(g.GetCellValue(i, 0), colours[i]);
                    // The cell shows its colour both as text and as background, and the two must
                    // not drift apart.
                    EXPECT_EQ(g.GetCellBackgroundColour(i, 0).GetAsString(wxC2S_HTML_SYNTAX), colours[i]);
                }
                Frame().Update();
                ScreenShot::Grab().Save("band_maps_panel");
            });

        // The layer as GeoTIFF.
        steps.Do("answer the layer export", [&answers, layerTif] {
            // The path and the closing message are registered before the press, since the handler
            // asks for both before it returns.
            answers.AnswerFile(wxString::FromUTF8(layerTif));
            answers.AnswerMessage("Export spectral layer finished.", wxID_OK);
        });
        PressUntilMessage(steps, answers, "layer Export", &NdviPanel::exportLayerButton, "Export spectral layer finished.")
            .Do("GDAL reads the layer", [layerTif] {
                const ndvi_layer_t &L = *Workspace().layers[0];
                int w = 0, h = 0;
                std::string nodata;
                const std::vector<float> values = GeoTiffValues(layerTif, &w, &h, &nodata);
                // The sizes are asserted before the loops, which use them to index both arrays.
                ASSERT_EQ(w, L.width);
                ASSERT_EQ(h, L.height);
                ASSERT_FALSE(values.empty());
                long differ = 0;
                // The file's rows run the other way from the layer's: with a height of 3, layer
                // row 0 is compared with file row 2. The values must be equal to the bit count of
                // a float, without a tolerance.
                for (int r = 0; r < h; ++r)
                    for (int c = 0; c < w; ++c)
                        differ += values[size_t(h - 1 - r) * w + c] != L.raster.data[size_t(r) * w + c];
                EXPECT_EQ(differ, 0);
                // Both sides are formatted by to_string, so they agree on "65536.000000"; a file
                // without the value would give an empty text here.
                EXPECT_EQ(nodata, std::to_string(65536.0));
            });

        // The outlines of class 2 as DXF.
        steps.Do("select class 2", [] { Click(CellOnScreen(*Panel().classGrid, 2, 1)); })
            .WaitFor("class 2 selected", [] { return Panel().classGrid->GetFirstSelectedRow() == 2; })
            .Do("answer the polygon export", [&answers, classDxf] {
                // The class is taken from the grid's selected row, which is why the step before
                // this one waits for row 2 to be selected.
                answers.AnswerFile(wxString::FromUTF8(classDxf));
                answers.AnswerMessage("Export contour polygon finished.", wxID_OK);
            });
        PressUntilMessage(steps, answers, "Polygon", &NdviPanel::polygonButton, "Export contour polygon finished.")
            .Do("ezdxf reads the polylines", [classDxf, scratchDir] {
                varelto::dem::test::OutlineSet set;
                // The library is asked for the same class again, to have an expected number that
                // doesn't come from the exported file.
                set.n = ndvi_map_polygonize(nullptr, &Workspace(), 2, &set.p);
                long contours = 0;
                // A polygon may have more than one contour, so contours are added up and not
                // polygons.
                for (int i = 0; i < set.n; ++i) contours += set.p[i].ncontour;
                // Without this, a class with no outline would match an empty drawing.
                ASSERT_GT(set.n, 0);
                const varelto::dem::test::ToolRun r = varelto::dem::test::ezdxf_summary(classDxf, scratchDir);
                ASSERT_TRUE(r.ok) << r.out;
                long polylines = 0;
                std::istringstream lines(r.out);
                std::string line;
                while (std::getline(lines, line)) {
                    // A line holds a layer name and then items ending in a colon and a number. For
                    // a line "Polygon LWPOLYLINE:12" the layer matches and 12 is added; the search
                    // for "POLYLINE" takes in both the light and the older kind.
                    std::istringstream words(line);
                    std::string layer, item;
                    words >> layer;
                    if (layer != "Polygon") continue;
                    while (words >> item)
                        if (item.find("POLYLINE") != std::string::npos)
                            polylines += std::stol(item.substr(item.rfind(':') + 1));
                }
                std::printf("class 2: %d polygons of %ld contours; ezdxf: %ld polylines on \"Polygon\"\n", set.n,
                            contours, polylines);
                // One polyline is expected for each contour, holes included.
                EXPECT_EQ(polylines, contours);
            });

        // The histogram of the current layer.
        steps.OpenModal("Histo", [] { RunHistoCommand(); })
            .WaitFor("histogram", [] { return FindShown<HistoGraphDialog>() != nullptr; })
            .Pause(500)
            .Do("bins of the layer", [] {
                HistoGraphDialog *d = FindShown<HistoGraphDialog>();
                const ndvi_layer_t &L = *Workspace().layers[0];
                // floor(256 (v - min) / (max - min)), the maximum in the last
                // bin; a value on a bin's edge (the bands are whole numbers,
                // so many are) may fall on either side of it in rounding.
                std::vector<double> bins(256, 0.0), edge(256, 0.0);
                long n = 0;
                for (int i = 0; i < L.width * L.height; ++i) {
                    const float v = L.raster.data[i];
                    // Cells without a value count neither in the bins nor in n, so the shares are
                    // taken over valid cells.
                    if (v == L.nodata) continue;
                    const double t = 256.0 * (double(v) - L.min) / (double(L.max) - L.min);
                    // The maximum gives t = 256, one past the last bin, and is brought back to
                    // 255.
                    const int b = std::min(255, int(std::floor(t)));
                    bins[size_t(b)] += 1;
                    const double k = std::round(t);
                    // A t within a millionth of a whole number k could have landed in bin k - 1 or
                    // k, so both get an allowance of one. With t = 128 these are bins 127 and 128.
                    // The ends 0 and 256 are left out, as they have a single possible bin.
                    if (std::abs(t - k) < 1e-6 && k >= 1 && k <= 255) {
                        edge[size_t(k) - 1] += 1;
                        edge[size_t(k)] += 1;
                    }
                    ++n;
                }
                ASSERT_EQ(d->Bins().size(), 256u);
                double sum = 0;
                for (int b = 0; b < 256; ++b) {
                    // The dialog holds shares, so they are multiplied by n to compare counts. The
                    // difference may be no larger than the number of values on that bin's edges.
                    EXPECT_LE(std::abs(d->Bins()[size_t(b)] * n - bins[size_t(b)]), edge[size_t(b)] + 1e-6) << b;
                    sum += d->Bins()[size_t(b)];
                }
                // Shares of the valid cells add up to 1; counting cells without a value in the
                // total would make the sum too small.
                EXPECT_NEAR(sum, 1.0, 1e-9);
                d->Update();
                ScreenShot::Grab().Save("band_histogram");
                const wxRect plot = ScreenClientRect(d->plot);
                // The pointer goes 256 pixels in from the plot's left edge, and the expected label
                // below is worked out from that same distance.
                MouseMove(wxPoint(plot.x + 256, plot.y + plot.height / 2));
            })
            .WaitFor("pointer label", [] { return !FindShown<HistoGraphDialog>()->PointerLabel().empty(); })
            .Pause(200)
            .Do("the label", [] {
                HistoGraphDialog *d = FindShown<HistoGraphDialog>();
                const ndvi_layer_t &L = *Workspace().layers[0];
                const int w = d->plot->GetClientSize().x;
                // The bin is x * 256 / width with x = 256: a plot 512 wide gives 128. The limit of
                // 255 matters for a plot of 256 pixels or less.
                const int bin = std::min(255, 256 * 256 / w);
                char expected[64];
                // The value lies as far along the layer's range as the pointer does along the
                // plot: at x 256 of 512, halfway from min to max.
                std::snprintf(expected, sizeof expected, "%.2f,%.2f%%", L.min + 256.0 / w * (L.max - L.min),
                              d->Bins()[size_t(bin)] * 100);
                EXPECT_EQ(d->PointerLabel(), expected);
                ScreenShot::Grab().Save("band_histogram_label");
                // The histogram runs modally, so it has to be closed before the Histo step can
                // return.
                EXPECT_TRUE(PressCloseBox(d));
            })
            .WaitModalReturned();

        // The way out: No keeps everything; without the nir source,
        // Generate is refused; Yes empties it all.
        const auto leave = [&steps, &answers](int answer) {
            const wxString question = "Are you sure to quit multi spectral analyse?";
            steps.Do("answer " + std::to_string(answer),
                     [&answers, question, answer] {
                         // The answer is registered first; without it the question would stay open
                         // and hold up the handler.
                         answers.AnswerMessage(question, answer);
                         // The pane's scroll bar down to the exit button.
                         int x = 0, y = 0;
                         // The virtual height is in pixels while Scroll counts in scroll units, so
                         // the request overshoots and stops at the bottom, where the exit button
                         // is in reach of a click.
                         Panel().GetVirtualSize(&x, &y);
                         Panel().Scroll(0, y);
                         Panel().Update();
                     })
                .Pause(300);
            PressUntilMessage(steps, answers, "Exit multispectral", &NdviPanel::exitButton, question)
                .Do("after the answer", [answer] {
                    // One set of checks serves both answers: after No the two sources, one layer
                    // and five classes remain, after Yes none do.
                    const bool kept = answer == wxID_NO;
                    EXPECT_EQ(spectralMode, kept);
                    EXPECT_EQ(Workspace().nsource, kept ? 2 : 0);
                    EXPECT_EQ(Workspace().nlayer, kept ? 1 : 0);
                    EXPECT_EQ(Workspace().nclass, kept ? 5 : 0);
                    EXPECT_EQ(Panel().sourceGrid->GetNumberRows(), kept ? 2 : 0);
                    EXPECT_EQ(Panel().layerGrid->GetNumberRows(), kept ? 1 : 0);
                    EXPECT_EQ(Panel().classGrid->GetNumberRows(), kept ? 5 : 0);
                    // The pane itself must go with the mode, not just its contents.
                    EXPECT_EQ(Frame().auiManager.GetPane(Frame().ndviPanel).IsShown(), kept);
                });
        };
        // No comes first because Yes empties the workspace that the next steps need.
        leave(wxID_NO);
        steps.Do("back to the top", [] {
                 // The pane was left scrolled to its end, and the source grid has to be back on
                 // screen for the click.
                 Panel().Scroll(0, 0);
                 Panel().Update();
             })
            .Pause(300)
            .Do("select the nir source", [] { Click(CellOnScreen(*Panel().sourceGrid, 1, 1)); })
            .WaitFor("nir selected", [] { return Panel().sourceGrid->GetFirstSelectedRow() == 1; })
            .Do("delete it", [] { Click(ScreenCentre(Panel().deleteSourceButton)); })
            .WaitFor("one source", [] { return Workspace().nsource == 1 && Panel().sourceGrid->GetNumberRows() == 1; })
            .Do("answer the refusal", [&answers] {
                // The formula names red and nir; with source 1 deleted just red is left, so the
                // message must name nir alone.
                answers.AnswerMessage("No source for the band(s) nir of the equation!", wxID_OK);
            });
        OpenFrom<NdviLayerResDialog>(steps, "Generate without nir", &NdviPanel::generateButton)
            .Pause(300)
            .Do("confirm", [] { ClickOk<NdviLayerResDialog>(); })
            .WaitModalReturned()
            .Do("refused, the layer kept", [&answers] {
                // Exactly one refusal, so the message was neither skipped nor repeated.
                EXPECT_EQ(answers.CountMessages("No source for the band(s) nir of the equation!"), 1);
                // The refused run must leave the earlier result in place, still at its cell of
                // 0.8.
                EXPECT_DOUBLE_EQ(Workspace().layers[0]->cell, 0.8);
            });
        // Sources, layer and classes are still partly filled here, so the empty counts checked
        // afterwards are the work of Yes.
        leave(wxID_YES);
        steps.Do("quit", [&answers] { QuitApp(answers); });
        // Up to here the steps were merely queued; they run inside this call. That is why they may
        // refer to answers by reference: it lives until the call returns.
        return RunApp({}, steps);
    }, 600);
    // A crash or a time limit shows as a child that didn't exit by itself, and a failed run as a
    // status other than 0.
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

}  // namespace
