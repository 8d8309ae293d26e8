// The block-small chain's orthophoto project (its DSM, DOM tiles, single
// orthos and "dom.tif") copied into a scratch folder and opened, for the
// product steps that read or change it.
#pragma once

#include <string>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "dem.h"

namespace varelto::dem::test {

struct OrthoStepProject {
    OrthoStepProject()
    {
        namespace chain = varelto::test::chain;
        if (!chain::copy_step(chain::kOrtho, scratch.path() / "p")) {
            error = "cannot copy the orthophoto step's folder";
            return;
        }
        path = (folder() / "local.qva").string();
        ok = open(ctx, dom, path, error);
    }
    ~OrthoStepProject() { vexa_free_dom(&dom); }
    OrthoStepProject(const OrthoStepProject &) = delete;
    OrthoStepProject &operator=(const OrthoStepProject &) = delete;

    std::filesystem::path folder() const { return scratch.path() / "p"; }

    // The step's DSM record, required in the plain map frame (no rotation,
    // unit scale), and its GeoTIFF from vexa_export_dsm_tiff in the scratch
    // folder; the empty string when either fails.
    std::string export_dsm(dsm_t &dsm)
    {
        if (vexa_import_dsm(ctx.get(), &dsm) <= 0) return {};
        if (!(dsm.proj1 == 0 && dsm.proj2 == 0 && dsm.proj3 == 1 && dsm.proj4 == 0 && dsm.proj5 == 1)) return {};
        const std::string tif = scratch.file("dsm.tif");
        return vexa_export_dsm_tiff(ctx.get(), &dsm, tif.c_str()) == 1 ? tif : std::string();
    }

    // The project opened again in a context of its own.
    struct Reopened {
        explicit Reopened(const OrthoStepProject &p) { ok = open(ctx, dom, p.path, error); }
        ~Reopened() { vexa_free_dom(&dom); }
        varelto::test::Context ctx;
        dom_t dom{};
        bool ok = false;
        std::string error;
    };

    static bool open(varelto::test::Context &ctx, dom_t &dom, const std::string &path, std::string &error)
    {
        if (vexa_import(ctx.get(), path.c_str(), 0) <= 0) {
            error = "cannot open " + path;
            return false;
        }
        if (vexa_import_dom(ctx.get(), &dom) != 1 || dom.nx * dom.ny <= 0) {
            error = "no orthophoto in " + path;
            return false;
        }
        return true;
    }

    varelto::test::ScratchDir scratch;
    varelto::test::Context ctx;
    dom_t dom{};
    std::string path;
    bool ok = false;
    std::string error;
};

}  // namespace varelto::dem::test
