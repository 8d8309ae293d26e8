// Carries each finished solver iteration into the engine's progress record
// and stops the solve when the job is cancelled.
#pragma once

#include <ceres/iteration_callback.h>

#include "vexa.h"

namespace varelto::ceres_sba {

class ProgressCallback : public ceres::IterationCallback {
public:
    // context may be null (then the callback never reports nor stops);
    // report: whether iterations move the progress record.
    ProgressCallback(vexa_t *context, bool report, int max_iterations)
        : context_(context), report_(report), max_iterations_(max_iterations)
    {
    }
    ~ProgressCallback() override = default;

    ceres::CallbackReturnType operator()(const ceres::IterationSummary &summary) override;

private:
    vexa_t *context_;
    bool report_;
    int max_iterations_;
};

}  // namespace varelto::ceres_sba
