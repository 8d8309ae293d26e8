#include "orientation/bundle/progress_callback.h"

#include <algorithm>

namespace varelto::ceres_sba {

ceres::CallbackReturnType ProgressCallback::operator()(const ceres::IterationSummary &summary)
{
    if (!context_)
        return ceres::SOLVER_CONTINUE;
    if (report_)
        vexa_update_prog(context_, std::min(max_iterations_, summary.iteration), nullptr);
    // Stopping "successfully" keeps the last iterate in the parameter blocks;
    // the solving step looks at the flag again and hands nothing back.
    return vexa_prog_cancelled(context_) ? ceres::SOLVER_TERMINATE_SUCCESSFULLY : ceres::SOLVER_CONTINUE;
}

}  // namespace varelto::ceres_sba
