// What the property grid shows per selection kind, over an engine context
// built here; and the grid itself after a rebuild.
#include "frame/property_grid/selection_properties.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/propgrid/propgrid.h>

#include <vexa.h>

#include "frame/vex_frame.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"

namespace {

// "Category: label=value; ..." for comparing whole layouts at once.
std::string Flatten(const SelectionProperties &shown)
{
    // Type and Count arrive translated while the labels are the untranslated keys, so the expected
    // strings need the tests to run with untranslated texts.
    std::string out = "Type=" + shown.type.ToStdString() + " Count=" + shown.count.ToStdString();
    for (const PropertyCategory &category : shown.categories) {
        out += " | ";
        out += category.name;
        out += ":";
        for (const PropertyRow &row : category.rows)
            out += std::string(" ") + row.label + "=" + row.value.ToStdString();
    }
    return out;
}

// Owns one engine context for the length of a test, so that ids start afresh and the running
// application's context is not involved.
class SelectionContext {
public:
    SelectionContext()
    {
        // Zeroed memory gives vexa_init a defined state to start from.
        ctx_ = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
        vexa_init(ctx_);
    }
    ~SelectionContext()
    {
        // The engine has to release what the context holds before the context's own memory goes.
        vexa_final(ctx_);
        std::free(ctx_);
    }
    vexa_t *get() const { return ctx_; }

private:
    vexa_t *ctx_;
};

int AddPhoto(vexa_t *ctx, const char *path)
{
    pht_t photo{};
    std::snprintf(photo.path, sizeof photo.path, "%s", path);
    return vexa_insert_pht(ctx, &photo);
}

// Compares the whole flattened layout per kind, so a moved, added or missing row fails as well as
// a wrong value.
TEST(PropertyGrid, RowsPerSelectionKind)
{
    SelectionContext context;
    vexa_t *ctx = context.get();
    // The expected strings below contain the ids 1, 2 and 3, so the order of these three inserts
    // matters.
    const int unixPhoto = AddPhoto(ctx, "/a/b.jpg");
    const int windowsPhoto = AddPhoto(ctx, "C:\\a\\b.jpg");
    const int barePhoto = AddPhoto(ctx, "b.jpg");

    wpt_t tie{};
    tie.x = 1.5;
    tie.y = -2.25;
    tie.z = 3.0;
    const int observed = vexa_insert_wpt(ctx, &tie);
    // Three observations show how the photo list is joined; the coded point below has none and
    // shows an empty list.
    for (int photo : {3, 7, 12}) {
        xpt_t obs{};
        obs.iphoto = photo;
        vexa_add_xpt2wpt(vexa_get_wpt(ctx, observed), &obs);
    }
    wpt_t coded{};
    const int codedId = vexa_insert_wpt(ctx, &coded);
    // Set on the stored record, after the insert.
    vexa_get_wpt(ctx, codedId)->code = 5;

    const int line = vexa_insert_line(ctx, 0, nullptr);
    // More than three decimals, to show the rounding to 12.346.
    vexa_get_line(ctx, line)->length = 12.34567;
    const int surface = vexa_insert_surface(ctx, 0, nullptr);
    {
        geo_t *s = vexa_get_surface(ctx, surface);
        s->npt = 0;
        s->length = 1;
        s->area = 2.0005;
    }
    const int pile = vexa_insert_pile(ctx, 0, nullptr);
    {
        geo_t *p = vexa_get_pile(ctx, pile);
        // Three different volumes, so that swapped fill, excavation and total rows would be
        // noticed.
        p->fill = 1.25;
        p->exca = 2.5;
        p->volume = 3.75;
    }
    // The point object has no coordinates of its own in this test; it refers to this ground point,
    // and the expected 10, 20 and 30 are read through that reference.
    wpt_t ground{};
    ground.x = 10;
    ground.y = 20;
    ground.z = 30;
    const int groundId = vexa_insert_gpt(ctx, &ground);
    const int pointObject = vexa_insert_point(ctx, groundId);
    // The angle brackets must come through as plain text, neither escaped nor taken as markup.
    std::snprintf(vexa_get_point(ctx, pointObject)->name, 64, "%s", "P<1>");

    const auto selection = [](int kind, int id = 0) {
        SceneSelection s;
        s.kind = kind;
        s.objectId = id;
        return s;
    };
    SceneSelection picked = selection(kSelectPickedPosition, 4);
    // These values exist only in the selection, with no point of id 4 in the context, which shows
    // that a picked position needs no record.
    picked.pickedPosition[0] = 1;
    picked.pickedPosition[1] = 2;
    picked.pickedPosition[2] = 3;
    SceneSelection points = selection(kSelectTiePoints);
    // Only the number of points matters here, so default ones will do.
    points.points.resize(3);
    // Left without points, to show that Count is then blank and not 0.
    SceneSelection dense = selection(kSelectDensePoints);
    SceneSelection photoNamed = selection(kSelectPhoto, unixPhoto);

    // The vanished cases use ids that were never inserted (99, 50, 9 and 8). They pin down what
    // survives a missing record: a photo and a tie point keep their ID, a line keeps only Type and
    // Count, a point object keeps nothing.
    const struct {
        const char *what;
        SceneSelection selection;
        const char *shown;
    } cases[] = {
        {"nothing", selection(kSelectNone), "Type=None Count="},
        {"unix photo", photoNamed, "Type=Photo Count=1 | Infomation: ID=1 Name=b.jpg"},
        {"windows photo", selection(kSelectPhoto, windowsPhoto), "Type=Photo Count=1 | Infomation: ID=2 Name=b.jpg"},
        {"bare photo", selection(kSelectPhoto, barePhoto), "Type=Photo Count=1 | Infomation: ID=3 Name=b.jpg"},
        {"vanished photo", selection(kSelectPhoto, 99), "Type=Photo Count=1 | Infomation: ID=99 Name="},
        {"observed tie point", selection(kSelectTiePoint, observed),
         "Type=Point Count=1 | Infomation: Photos=3,7,12 | Object: ID=1 X=1.500000 Y=-2.250000 Z=3.000000"
         " | Coding: Is/Not code=No Code=None"},
        {"coded tie point", selection(kSelectTiePoint, codedId),
         "Type=Point Count=1 | Infomation: Photos= | Object: ID=2 X=0.000000 Y=0.000000 Z=0.000000"
         " | Coding: Is/Not code=Yes Code=5"},
        {"vanished tie point", selection(kSelectTiePoint, 50),
         "Type=Point Count=1 | Infomation: Photos= | Object: ID=50 X= Y= Z= | Coding: Is/Not code= Code="},
        {"tie point id 0", selection(kSelectTiePoint, 0),
         "Type=Point Count=1 | Infomation: Photos= | Object: ID= X= Y= Z= | Coding: Is/Not code= Code="},
        {"picked position", picked,
         "Type=Point Count=1 | Infomation: Photos= | Object: ID=4 X=1.000000 Y=2.000000 Z=3.000000"
         " | Coding: Is/Not code=No Code=None"},
        {"tie points", points, "Type=Points Count=3 | Info: PointCount="},
        {"no dense points", dense, "Type=Points Count= | Info: PointCount="},
        {"line", selection(kSelectLine, line),
         "Type=Line Count=1 | Info: ID=1 PointCount=0 | Measure: Length=12.346"},
        {"vanished line", selection(kSelectLine, 9), "Type=Line Count=1 | Info: ID= PointCount= | Measure: Length="},
        {"surface", selection(kSelectSurface, surface),
         "Type=Surface Count=1 | Info: ID=1 PointCount=0 | Measure: Length=1.000 Area=2.001"},
        {"pile", selection(kSelectPile, pile),
         "Type=Pile Count=1 | Info: ID=1 PointCount=0 | Measure: Length=0.000 Area=0.000 Fill Volume=1.250"
         " Exca Volume=2.500 Total Volume=3.750"},
        {"point object", selection(kSelectPointObject, pointObject),
         "Type=Point Count=1 | Infomation: | Object: ID=1 Name=P<1> X=10.000000 Y=20.000000 Z=30.000000"},
        {"vanished point object", selection(kSelectPointObject, 8),
         "Type= Count= | Infomation: | Object: ID= Name= X= Y= Z="},
        {"curve", selection(kSelectCurve, 1), "Type= Count="},
        {"TIN triangles", selection(kSelectTinTriangles), "Type= Count="},
        {"textured triangles", selection(kSelectTexTriangles), "Type= Count="},
        {"profile", selection(kSelectProfile, 1), "Type= Count="},
    };
    // The case name is printed on failure, and EXPECT lets the remaining cases run on.
    for (const auto &c : cases) EXPECT_EQ(Flatten(DescribeSelection(c.selection, ctx)), c.shown) << c.what;
}

TEST(PropertyGrid, RebuildShowsTheSelectionInTheGrid)
{
    using namespace varelto::gui_test;
    ExpectScenarioStep([] {
        VexFrame &f = *g_mainFrame;
        // The selection is shared by the whole application, so it is emptied before the first
        // rebuild and again at the end for whatever runs next.
        sceneSelection.Clear();
        f.RefreshPropertyGrid();
        // Looks the row up by name, which is the translated label, so this holds only while "Type"
        // is shown untranslated.
        EXPECT_EQ(f.propertyGrid->GetPropertyValueAsString("Type"), "None");
        EXPECT_EQ(f.propertyGrid->GetPropertyValueAsString("Count"), "");
        int rows = 0;
        // This flag makes the iterator visit categories as well as properties, hence three and not
        // two.
        for (wxPropertyGridIterator it = f.propertyGrid->GetIterator(wxPG_ITERATE_ALL); !it.AtEnd(); ++it) ++rows;
        EXPECT_EQ(rows, 3);  // "Selection", "Type", "Count"

        sceneSelection.kind = kSelectLine;
        sceneSelection.objectId = 4;
        f.RefreshPropertyGrid();
        EXPECT_EQ(f.typeRow->GetValueAsString(), "Line");
        EXPECT_EQ(f.countRow->GetValueAsString(), "1");
        // Slots count through the categories: ID is 0, PointCount 1 and Length 2. ASSERT ends the
        // step here, as the next line would follow a null pointer.
        ASSERT_NE(f.detailRows[2], nullptr);
        EXPECT_EQ(f.detailRows[2]->GetLabel(), "Length");
        // A line has three detail rows, so the fourth slot must still be null from the rebuild.
        EXPECT_EQ(f.detailRows[3], nullptr);
        sceneSelection.Clear();
    });
}

}  // namespace
