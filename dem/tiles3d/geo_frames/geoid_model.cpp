/*
 * Keeps one geoid for the whole process and answers height queries from it. Loading builds the new
 * grid before taking the lock and then only swaps the pointer, so reading the file does not hold
 * up other threads. A query takes its own shared reference, which keeps that grid alive for the
 * call even if another thread loads or clears meanwhile.
 */
#include "tiles3d/geo_frames/geoid_model.h"

#include <GeographicLib/Geoid.hpp>

#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>

#include "vexa/coordinates.h"

namespace varelto::tiles3d {
namespace {

std::mutex g_geoid_lock;

}  // namespace

std::shared_ptr<const GeographicLib::Geoid> GeoidModel::geoid() const
{
    std::lock_guard<std::mutex> guard(g_geoid_lock);
    return geoid_;
}

bool GeoidModel::load(const std::string &name)
{
    char folder[4096];
    // Zero or less counts as failure; the engine returns 0, for instance, when the folder does not
    // fit the buffer.
    if (vexa_get_data_folder(VEXA_DATA_GEOIDS, folder, sizeof folder) <= 0) {
        std::fprintf(stderr, "[GeoidModel] No geoid folder for %s\n", name.c_str());
        return false;
    }
    return load_from(name, folder);
}

bool GeoidModel::load_from(const std::string &name, const std::string &folder)
{
    std::shared_ptr<const GeographicLib::Geoid> loaded;
    try {
        // The whole grid in memory: the geoid may then be asked from any thread.
        loaded = std::make_shared<const GeographicLib::Geoid>(name, folder, true, true);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[GeoidModel] Failed to load geoid %s from %s: %s\n", name.c_str(), folder.c_str(),
                     e.what());
        return false;
    }
    std::lock_guard<std::mutex> guard(g_geoid_lock);
    geoid_ = std::move(loaded);
    return true;
}

void GeoidModel::clear()
{
    // Declared before the guard and so destroyed after it: if this was the last reference, the
    // grid is freed with the lock already released.
    std::shared_ptr<const GeographicLib::Geoid> old;
    std::lock_guard<std::mutex> guard(g_geoid_lock);
    old.swap(geoid_);
}

GeoidModel &geoid_model()
{
    static GeoidModel model;
    return model;
}

std::optional<double> GeoidHeight(double lat, double lon)
{
    const std::shared_ptr<const GeographicLib::Geoid> geoid = geoid_model().geoid();  // held for the call
    if (!geoid) return std::nullopt;
    try {
        const double n = (*geoid)(lat, lon);
        if (std::isfinite(n)) return n;
        // A latitude beyond the poles or a NaN: no height rather than a NaN
        // carried into every corrected point.
        std::fprintf(stderr, "[GeoidHeight] Failed to get geoid height at (%f, %f): %s\n", lat, lon,
                     "no finite height");
        return std::nullopt;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[GeoidHeight] Failed to get geoid height at (%f, %f): %s\n", lat, lon, e.what());
        return std::nullopt;
    }
}

}  // namespace varelto::tiles3d
