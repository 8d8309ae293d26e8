// Row-major Eigen views of the library's plain arrays (internal to vexamath).
#pragma once

#include <Eigen/Dense>

namespace varelto::math {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixView = Eigen::Map<RowMatrix>;
using ConstMatrixView = Eigen::Map<const RowMatrix>;
using VectorView = Eigen::Map<Eigen::VectorXd>;
using ConstVectorView = Eigen::Map<const Eigen::VectorXd>;

inline bool valid_size(int m, int n) { return m > 0 && n > 0; }

}  // namespace varelto::math
