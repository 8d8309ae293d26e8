// The bundle adjustment's costs as automatically differentiated cost
// functions. Evaluating their derivatives is most of an adjustment's time;
// all of that code is compiled here, in this one file: each cost is wrapped
// in a type of the file's own whose call has the cost's evaluation and the
// dual-number arithmetic inlined into it, so that no other file's copy of
// those templates (a test's, say) is linked in its place.

#include <ceres/autodiff_cost_function.h>

#include <memory>

#include "bundle_costs.h"

namespace varelto::ceres_sba {

namespace {

template <typename Cost>
struct Evaluated {
    Cost cost;

    template <typename... Blocks>
    __attribute__((flatten)) bool operator()(Blocks... blocks) const
    {
        return cost(blocks...);
    }
};

}  // namespace

template <typename Cost, int... Sizes>
ceres::CostFunction *autodiff(Cost *cost)
{
    const std::unique_ptr<Cost> owned(cost);
    return new ceres::AutoDiffCostFunction<Evaluated<Cost>, Sizes...>(new Evaluated<Cost>{*owned});
}

template ceres::CostFunction *autodiff<ReprojectionCost, 2, 6, 3>(ReprojectionCost *);
template ceres::CostFunction *autodiff<PinholeSelfCalibCost, 2, 6, 3, 10>(PinholeSelfCalibCost *);
template ceres::CostFunction *autodiff<FisheyeSelfCalibCost, 2, 6, 3, 10>(FisheyeSelfCalibCost *);
template ceres::CostFunction *autodiff<IntrinsicPriorCost, 10, 10>(IntrinsicPriorCost *);
template ceres::CostFunction *autodiff<FocalAspectPriorCost, 1, 10>(FocalAspectPriorCost *);
template ceres::CostFunction *autodiff<PositionPriorCost<0, 2>, 2, 6>(PositionPriorCost<0, 2> *);
template ceres::CostFunction *autodiff<PositionPriorCost<2, 1>, 1, 6>(PositionPriorCost<2, 1> *);
template ceres::CostFunction *autodiff<RotationPriorCost, 3, 6>(RotationPriorCost *);
template ceres::CostFunction *autodiff<ControlPointCost, 3, 3>(ControlPointCost *);
template ceres::CostFunction *autodiff<ScaleBarCost, 1, 3, 3>(ScaleBarCost *);

}  // namespace varelto::ceres_sba
