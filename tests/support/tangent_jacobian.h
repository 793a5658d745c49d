// Tangent-space Jacobians of a ceres::CostFunction for tests: central differences of the
// residual through a block's Plus, and the analytic Jacobian (outputs pre-filled with NaN, so
// an entry the cost function leaves unwritten shows up) lifted by the block's ComputeJacobian.
// A null parameterization means a Euclidean block (plain addition, identity lift).
//
//   std::vector<double*> p = {pose_i, pose_j, ex, &inv_dep};
//   std::vector<const ceres::LocalParameterization*> plus = {&pose_plus, &pose_plus, &pose_plus, nullptr};
//   auto J = mirtal_test::tangentJacobians(factor, p, plus);
//   EXPECT_LE((J[k].numeric - J[k].analytic).norm(), 1e-6 * std::max(1.0, J[k].numeric.norm()));
#pragma once

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Dense>
#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <ceres/local_parameterization.h>

namespace mirtal_test {

typedef Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> RowMatrix;

/// Residual of `f` at the values `parameters` point to.
inline Eigen::VectorXd evaluateResidual(const ceres::CostFunction& f, const std::vector<double*>& parameters) {
  Eigen::VectorXd r(f.num_residuals());
  f.Evaluate(parameters.data(), r.data(), nullptr);
  return r;
}

/// Central differences, step h, of the residual in the tangent of block k: column i is
/// (r(Plus(x, h·e_i)) − r(Plus(x, −h·e_i))) / 2h. The block's values are restored afterwards.
inline Eigen::MatrixXd numericTangentJacobian(const ceres::CostFunction& f, const std::vector<double*>& parameters,
                                              int k, const ceres::LocalParameterization* plus, double h = 1e-6) {
  const int global = f.parameter_block_sizes()[k];
  const int local = plus ? plus->LocalSize() : global;
  double* x = parameters[k];
  const std::vector<double> x0(x, x + global);
  Eigen::MatrixXd J(f.num_residuals(), local);
  Eigen::VectorXd delta(local);
  for (int i = 0; i < local; ++i) {
    Eigen::VectorXd r[2];
    for (int s = 0; s < 2; ++s) {
      delta.setZero();
      delta[i] = s == 0 ? h : -h;
      if (plus) {
        plus->Plus(x0.data(), delta.data(), x);
      } else {
        for (int m = 0; m < global; ++m) x[m] = x0[m] + delta[m];
      }
      r[s] = evaluateResidual(f, parameters);
    }
    J.col(i) = (r[0] - r[1]) / (2 * h);
  }
  for (int m = 0; m < global; ++m) x[m] = x0[m];
  return J;
}

/// Analytic Jacobian of block k as written by `f` (num_residuals × block size, NaN where the
/// cost function wrote nothing), all blocks' Jacobians requested at once.
inline std::vector<RowMatrix> rawJacobians(const ceres::CostFunction& f, const std::vector<double*>& parameters,
                                           Eigen::VectorXd* residual = nullptr) {
  const int n = static_cast<int>(parameters.size());
  std::vector<RowMatrix> J(n);
  std::vector<double*> ptrs(n);
  for (int k = 0; k < n; ++k) {
    J[k] = RowMatrix::Constant(f.num_residuals(), f.parameter_block_sizes()[k],
                               std::numeric_limits<double>::quiet_NaN());
    ptrs[k] = J[k].data();
  }
  Eigen::VectorXd r(f.num_residuals());
  f.Evaluate(parameters.data(), r.data(), ptrs.data());
  if (residual) *residual = r;
  return J;
}

/// Evaluates `f` once per block with that block's Jacobian pointer null: the skipped block's
/// output stays untouched and every other block gets its entry of `full` (all requested).
inline void expectNullJacobianSkipsOnlyThatBlock(const ceres::CostFunction& f, const std::vector<double*>& parameters,
                                                 const std::vector<RowMatrix>& full) {
  const int n = static_cast<int>(parameters.size());
  for (int skip = 0; skip < n; ++skip) {
    SCOPED_TRACE(skip);
    std::vector<RowMatrix> J(n);
    std::vector<double*> ptrs(n);
    for (int k = 0; k < n; ++k) {
      J[k] = RowMatrix::Constant(f.num_residuals(), f.parameter_block_sizes()[k], 42.0);
      ptrs[k] = k == skip ? nullptr : J[k].data();
    }
    Eigen::VectorXd r(f.num_residuals());
    f.Evaluate(parameters.data(), r.data(), ptrs.data());
    for (int k = 0; k < n; ++k) {
      if (k == skip)
        EXPECT_EQ(J[k], RowMatrix::Constant(f.num_residuals(), f.parameter_block_sizes()[k], 42.0));
      else
        EXPECT_EQ(J[k], full[k]);
    }
  }
}

/// Block size × local size lift of a block (identity for a Euclidean block).
inline Eigen::MatrixXd liftJacobian(const ceres::LocalParameterization* plus, const double* x, int global) {
  if (!plus) return Eigen::MatrixXd::Identity(global, global);
  RowMatrix lift(plus->GlobalSize(), plus->LocalSize());
  plus->ComputeJacobian(x, lift.data());
  return lift;
}

struct TangentJacobian {
  Eigen::MatrixXd analytic;  ///< raw analytic Jacobian times the lift
  Eigen::MatrixXd numeric;   ///< central differences through Plus
};

/// Analytic and numeric tangent Jacobians of every block. `plus[k]` null: Euclidean block.
inline std::vector<TangentJacobian> tangentJacobians(const ceres::CostFunction& f,
                                                     const std::vector<double*>& parameters,
                                                     const std::vector<const ceres::LocalParameterization*>& plus,
                                                     double h = 1e-6) {
  const std::vector<RowMatrix> raw = rawJacobians(f, parameters);
  std::vector<TangentJacobian> out(parameters.size());
  for (size_t k = 0; k < parameters.size(); ++k) {
    const int global = f.parameter_block_sizes()[k];
    out[k].analytic = raw[k] * liftJacobian(plus[k], parameters[k], global);
    out[k].numeric = numericTangentJacobian(f, parameters, static_cast<int>(k), plus[k], h);
  }
  return out;
}

}  // namespace mirtal_test
#pragma GCC diagnostic pop
