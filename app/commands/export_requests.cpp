// The table of exports (see export_requests.h).
#include "commands/export_requests.h"

namespace {

// The point and vector kinds of the library's point exports.
int point_type(ExportData d)
{
    // The numbers are the library's own codes, so they are spelled out case by case and not cast
    // from ExportData: Surfaces gives 5, although its enumerator has the value 8. A new point or
    // vector kind needs its case here as well as its rows in make_table.
    switch (d) {
    case ExportData::TiePoints: return 0;
    case ExportData::DensePoints: return 1;
    case ExportData::Lines: return 2;
    case ExportData::Polylines: return 3;
    case ExportData::Curves: return 4;
    case ExportData::Surfaces: return 5;
    case ExportData::Piles: return 6;
    case ExportData::PointObjects: return 7;
    // Kinds without a code, such as Dsm. No row reaches this, because make_table gives the run_
    // functions only to the eight kinds above; a row that paired one of them with another kind
    // would pass -1 to the library.
    default: return -1;
    }
}

// One function serves the CSV rows of all eight kinds, since the kind comes from the request. The
// products parameter stays unnamed: it is there only to fit the signature of ExportRow::run.
int run_csv(vexa_t *ctx, const ExportProducts &, const ExportRequest &r)
{
    return vexa_export_csv(ctx, r.path.c_str(), point_type(r.data));
}
int run_xyz(vexa_t *ctx, const ExportProducts &, const ExportRequest &r)
{
    return vexa_export_xyz(ctx, r.path.c_str(), point_type(r.data));
}
// Like run_xyz, given to tie points and dense points only.
int run_las(vexa_t *ctx, const ExportProducts &, const ExportRequest &r)
{
    return vexa_export_las(ctx, r.path.c_str(), point_type(r.data));
}
int run_dxf(vexa_t *ctx, const ExportProducts &, const ExportRequest &r)
{
    return vexa_export_dxf(ctx, r.path.c_str(), point_type(r.data));
}

std::vector<ExportRow> make_table()
{
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in ExportRow; whatever a row needs must come in through the three parameters.
    std::vector<ExportRow> t = {
        {ExportData::Dsm, ExportFormat::Tiff,
         [](vexa_t *ctx, const ExportProducts &p, const ExportRequest &r) {
             return vexa_export_dsm_tiff(ctx, p.dsm, r.path.c_str());
         }},
        {ExportData::Dem, ExportFormat::Tiff,
         [](vexa_t *ctx, const ExportProducts &p, const ExportRequest &r) {
             return vexa_export_dem_tiff(ctx, p.dem, r.path.c_str());
         }},
        {ExportData::Orthophoto, ExportFormat::Tiff,
         [](vexa_t *ctx, const ExportProducts &p, const ExportRequest &r) {
             return vexa_export_dom_tiff(ctx, p.dom, r.path.c_str(), r.background);
         }},
        {ExportData::Orthophoto, ExportFormat::Jpeg,
         [](vexa_t *ctx, const ExportProducts &p, const ExportRequest &r) {
             return vexa_export_dom_jpg(ctx, p.dom, r.path.c_str(), r.background);
         }},
        {ExportData::TexturedModel, ExportFormat::Obj,
         [](vexa_t *ctx, const ExportProducts &, const ExportRequest &r) {
             return vexa_export_tin_obj(ctx, r.path.c_str());
         }},
        {ExportData::TexturedModel, ExportFormat::ObjPerTile,
         [](vexa_t *ctx, const ExportProducts &, const ExportRequest &r) {
             return vexa_export_tin_objs(ctx, r.path.c_str());
         }},
        {ExportData::TexturedModel, ExportFormat::ThreeDs,
         [](vexa_t *ctx, const ExportProducts &, const ExportRequest &r) {
             return vexa_export_tin_3ds(ctx, r.path.c_str());
         }},
        {ExportData::TexturedModel, ExportFormat::SceneTiles,
         [](vexa_t *ctx, const ExportProducts &, const ExportRequest &r) { return osg_export_tex(ctx, r.path.c_str()); }},
        {ExportData::OrientedBlock, ExportFormat::BlocksExchange,
         [](vexa_t *ctx, const ExportProducts &, const ExportRequest &r) {
             return vexa_export_blocks_exchange(ctx, r.path.c_str());
         }},
        {ExportData::OrientedBlock, ExportFormat::Bundle,
         [](vexa_t *ctx, const ExportProducts &, const ExportRequest &r) {
             return vexa_export_bundle(ctx, r.path.c_str());
         }},
        {ExportData::OrientedBlock, ExportFormat::Patb,
         [](vexa_t *ctx, const ExportProducts &, const ExportRequest &r) {
             return vexa_export_patb(ctx, r.path.c_str());
         }},
        {ExportData::PrecisionReport, ExportFormat::Pdf,
         [](vexa_t *ctx, const ExportProducts &, const ExportRequest &r) {
             return vexa_export_report(ctx, r.path.c_str());
         }},
        {ExportData::PrecisionReport, ExportFormat::Html,
         [](vexa_t *ctx, const ExportProducts &, const ExportRequest &) { return vexa_generate_report(ctx); }},
    };
    // Two kinds in four formats, 8 rows. A pair must not occur twice in the table, because
    // RunExport stops at the first match and would never reach the second.
    for (ExportData d : {ExportData::TiePoints, ExportData::DensePoints}) {
        t.push_back({d, ExportFormat::Csv, run_csv});
        t.push_back({d, ExportFormat::Xyz, run_xyz});
        t.push_back({d, ExportFormat::Las, run_las});
        t.push_back({d, ExportFormat::Dxf, run_dxf});
    }
    // Six kinds in two formats, 12 rows. With no Xyz or Las row here, a request for Lines as Las
    // ends as NotOffered.
    for (ExportData d : {ExportData::Lines, ExportData::Polylines, ExportData::Curves, ExportData::Surfaces,
                         ExportData::Piles, ExportData::PointObjects}) {
        t.push_back({d, ExportFormat::Csv, run_csv});
        t.push_back({d, ExportFormat::Dxf, run_dxf});
    }
    t.push_back({ExportData::Contours, ExportFormat::Dxf,
                 [](vexa_t *ctx, const ExportProducts &p, const ExportRequest &r) {
                     return vexa_export_contour(ctx, p.contour, r.path.c_str());
                 }});
    t.push_back({ExportData::Contours, ExportFormat::Csv,
                 [](vexa_t *ctx, const ExportProducts &p, const ExportRequest &r) {
                     return vexa_export_contour_csv(ctx, p.contour, r.path.c_str());
                 }});
    return t;
}

}  // namespace

const std::vector<ExportRow> &ExportTable()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The language runs this initialisation once even when several threads arrive together.
    static const std::vector<ExportRow> table = make_table();
    return table;
}

ExportOutcome RunExport(vexa_t *ctx, const ExportProducts &products, const ExportRequest &request)
{
    for (const ExportRow &row : ExportTable()) {
        if (row.data != request.data || row.format != request.format) continue;
        // True when the product is missing, not merely needed: a Dem request with a null dem sets
        // it. The other kinds hand no product record to the library, so null records do not stop
        // them.
        const bool needs_product = (request.data == ExportData::Dsm && !products.dsm) ||
                                   (request.data == ExportData::Dem && !products.dem) ||
                                   (request.data == ExportData::Orthophoto && !products.dom) ||
                                   (request.data == ExportData::Contours && !products.contour);
        // Tested only after a row has matched, so Dsm as Jpeg is NotOffered even with no DSM
        // loaded. A null context gives NoProduct too, whatever the row.
        if (needs_product || !ctx) return ExportOutcome::NoProduct;
        // Only 1 counts as written; 0 or any other value becomes Failed.
        return row.run(ctx, products, request) == 1 ? ExportOutcome::Written : ExportOutcome::Failed;
    }
    return ExportOutcome::NotOffered;
}
