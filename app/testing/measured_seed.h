// Measured objects put into a copied chain project through the engine, as
// drawing them in the 3D view would store them: one ground point per named
// control point, observed where gcp_observations.csv has it (less half a
// pixel: the engine's pixel origin) and intersected through the project's
// orientation, and lines, surfaces, piles or point objects over them, each
// computed, stored and named.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <vexa.h>

namespace varelto::gui_test {

struct SeedObject {
    int kind = 1;  // vexa_rename_geo's kinds: 1 line, 2 polyline, 3 curve, 4 surface, 5 pile, 6 point object
    std::vector<std::string> points;  // control-point names, e.g. "GCP01"
    std::string name;                 // UTF-8, stored with the object
};

class MeasuredSeed {
public:
    // Reads the project (photos, orientation, tie points, measured objects)
    // into a context of its own.
    explicit MeasuredSeed(const std::string &project)
    {
        vexa_init(ctx_);
        ok_ = vexa_import(ctx_, project.c_str(), 0) > 0;
        // As the program holds it: tie points and stored objects too.
        if (ok_) vexa_import_wpt(ctx_);
        if (ok_) vexa_import_geo(ctx_);  // none stored yet: nothing to read
    }
    ~MeasuredSeed()
    {
        vexa_final(ctx_);
        safe_free(ctx_);
    }
    MeasuredSeed(const MeasuredSeed &) = delete;
    MeasuredSeed &operator=(const MeasuredSeed &) = delete;

    bool ok() const { return ok_; }
    vexa_t *context() const { return ctx_; }

    // The ground point of a control point observed in the photos of the
    // observation file; its id (0 when it cannot be made). One per name.
    int GroundPoint(const std::filesystem::path &observations, const std::string &name)
    {
        if (auto it = ground_.find(name); it != ground_.end()) return it->second;
        std::ifstream in(observations);
        std::string line;
        std::getline(in, line);
        wpt_t point{};
        const int id = vexa_insert_gpt(ctx_, &point);
        wpt_t *stored = vexa_get_gpt(ctx_, id);
        if (!stored) return 0;
        while (std::getline(in, line)) {
            std::stringstream s(line);
            std::string cell[5];
            for (std::string &c : cell) std::getline(s, c, ',');
            if (cell[0] != name) continue;
            for (int i = 0; i < ctx_->npht; ++i) {
                if (std::filesystem::path(ctx_->pht[i].path).filename() != cell[2]) continue;
                xpt_t o{};
                o.code = 1;
                o.iphoto = ctx_->pht[i].id;
                o.u = std::atof(cell[3].c_str()) - 0.5;
                o.v = std::atof(cell[4].c_str()) - 0.5;
                vexa_add_xpt2wpt(stored, &o);
            }
        }
        if (stored->nxpt < 2 || !vexa_coord(ctx_, stored, 1) || !vexa_save_insert_gpt(ctx_, id)) return 0;
        ground_[name] = id;
        return id;
    }

    // Names a ground point that the project holds already (seeded before).
    void Known(const std::string &name, int id) { ground_[name] = id; }

    // Stores one object; its id (0 when it cannot be stored).
    int Add(const std::filesystem::path &observations, const SeedObject &object)
    {
        std::vector<int> ids;
        for (const std::string &name : object.points) {
            const int id = GroundPoint(observations, name);
            if (!id) return 0;
            ids.push_back(id);
        }
        const int n = static_cast<int>(ids.size());
        int id = 0, stored = 0;
        switch (object.kind) {
        case 1:
            id = vexa_insert_line(ctx_, n, ids.data());
            stored = id && vexa_save_insert_line(ctx_, id) && vexa_cal_line(ctx_, id);
            break;
        case 2:
            id = vexa_insert_pline(ctx_, n, ids.data());
            stored = id && vexa_save_insert_pline(ctx_, id) && vexa_cal_pline(ctx_, id);
            break;
        case 3:
            id = vexa_insert_curve(ctx_, n, ids.data());
            stored = id && vexa_save_insert_curve(ctx_, id) && vexa_cal_curve(ctx_, id);
            break;
        case 4:
            id = vexa_insert_surface(ctx_, n, ids.data());
            stored = id && vexa_save_insert_surface(ctx_, id) && vexa_cal_surface(ctx_, id);
            break;
        case 5:
            id = vexa_insert_pile(ctx_, n, ids.data());
            stored = id && vexa_save_insert_pile(ctx_, id) && vexa_cal_pile(ctx_, id);
            break;
        case 6:
            id = n == 1 ? vexa_insert_point(ctx_, ids[0]) : 0;
            stored = id && vexa_save_insert_point(ctx_, id);
            break;
        default:
            break;
        }
        if (!stored) return 0;
        if (!object.name.empty() && !vexa_rename_geo(ctx_, object.kind, id, object.name.c_str())) return 0;
        return id;
    }

private:
    vexa_t *ctx_ = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    bool ok_ = false;
    std::map<std::string, int> ground_;
};

}  // namespace varelto::gui_test
