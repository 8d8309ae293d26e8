// Product > Vector > Profile without its tool: computes a profile product's
// samples on a background task (vexa_profile::Generate, on a private copy of
// the context with connections of its own) and saves the product into the
// project's geometry file. The caller's thread goes on meanwhile; it must
// keep the context's tile table and the DSM record alive until the task
// ends (the destructor cancels and waits).
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include <dem.h>

class ProfileRequest {
public:
    // `dsm` may be null when the product does not ask for the DSM.
    ProfileRequest(vexa_t *ctx, dsm_t *dsm, vexa_profile::Product product);
    ~ProfileRequest();
    ProfileRequest(const ProfileRequest &) = delete;
    ProfileRequest &operator=(const ProfileRequest &) = delete;

    // Asks the task to stop at its next progress report.
    void Cancel() { cancel_ = true; }
    // The last percentage reported (0 to 100).
    int Progress() const { return progress_; }
    bool Done() const { return done_; }
    // Waits for the end: true when the samples were made and the product
    // saved (its id written back); else false with the message in Error().
    bool Wait();
    const vexa_profile::Product &Product() const { return product_; }
    const std::string &Error() const { return error_; }

private:
    void Run(vexa_t *ctx, dsm_t *dsm);

    vexa_profile::Product product_;
    std::string geometry_path_;
    char key_[128] = {};
    std::string error_;
    bool ok_ = false;
    std::atomic<bool> cancel_{false};
    std::atomic<int> progress_{0};
    std::atomic<bool> done_{false};
    std::thread task_;
};
