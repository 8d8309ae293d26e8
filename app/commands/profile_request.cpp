/*
 * Runs one profile product on a thread started by the constructor: Run generates the samples and
 * saves them, atomics carry progress and cancellation across, and joining in Wait makes the result
 * readable by the caller.
 */
#include "commands/profile_request.h"

#include <cstring>
#include <utility>

ProfileRequest::ProfileRequest(vexa_t *ctx, dsm_t *dsm, vexa_profile::Product product) : product_(std::move(product))
{
    // Where the product goes, taken on the caller's thread.
    if (ctx) {
        char path[VEXA_DAT_PATH_MAX] = {};
        vexa_get_dat_path(ctx, VEXA_DAT_GEO, path);
        geometry_path_ = path;
        std::memcpy(key_, ctx->data_key, sizeof key_);
    }
    // Started last, because Run reads the path and key set above.
    task_ = std::thread([this, ctx, dsm] { Run(ctx, dsm); });
}

ProfileRequest::~ProfileRequest()
{
    Cancel();
    // Destroying a std::thread that is still joinable would end the program.
    if (task_.joinable()) task_.join();
}

void ProfileRequest::Run(vexa_t *ctx, dsm_t *dsm)
{
    const auto progress = [this](int percent) {
        progress_ = percent;
        // Returning false tells Generate to stop.
        return !cancel_;
    };
    if (vexa_profile::Generate(ctx, dsm, product_, progress, error_)) {
        if (geometry_path_.empty()) error_ = "Cannot open geometry database";
        else ok_ = vexa_profile::Save(geometry_path_, key_, product_, error_);
    }
    // Set on failure too: Done() means ended, not succeeded.
    done_ = true;
}

bool ProfileRequest::Wait()
{
    if (task_.joinable()) task_.join();
    return ok_;
}
