/*
 * Measures how far an estimated trajectory lies from the true one. trajectoryError pairs poses by
 * time, passes the paired positions to alignYawTranslation, and applies the result before taking
 * position errors and scale. The pairs sit in parallel lists, so index k means the same instant in
 * est, tru, p and q. Gravity angles come from the orientations alone and need no alignment.
 */
#include "sim/evaluation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sim {

Eigen::Matrix3d YawTranslation::rotation() const {
  return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

YawTranslation alignYawTranslation(const std::vector<Eigen::Vector3d>& estimate,
                                   const std::vector<Eigen::Vector3d>& truth) {
  if (estimate.empty() || estimate.size() != truth.size())
    throw std::invalid_argument("yaw-translation alignment: " + std::to_string(estimate.size()) + " estimated and " +
                                std::to_string(truth.size()) + " true positions");
  const double n = static_cast<double>(estimate.size());
  Eigen::Vector3d p_mean = Eigen::Vector3d::Zero(), q_mean = Eigen::Vector3d::Zero();
  for (size_t k = 0; k < estimate.size(); ++k) {
    p_mean += estimate[k];
    q_mean += truth[k];
  }
  p_mean /= n;
  q_mean /= n;
  double sin_sum = 0.0, cos_sum = 0.0;
  for (size_t k = 0; k < estimate.size(); ++k) {
    const Eigen::Vector3d p = estimate[k] - p_mean, q = truth[k] - q_mean;
    sin_sum += p.x() * q.y() - p.y() * q.x();
    cos_sum += p.x() * q.x() + p.y() * q.y();
  }
  YawTranslation a;
  // The sums need no division by n, since atan2 depends only on their ratio and signs. Centred
  // points (±1, 0) against (0, ±1) give sin_sum 2 and cos_sum 0, so yaw is π/2. With a single pair
  // both sums are 0 and so is yaw.
  a.yaw = std::atan2(sin_sum, cos_sum);
  a.t = q_mean - a.rotation() * p_mean;
  return a;
}

double TrajectoryError::relative() const {
  return distance > 0 ? rmse / distance : std::numeric_limits<double>::quiet_NaN();
}

TrajectoryError trajectoryError(const std::vector<StampedPose>& estimate, const std::vector<StampedPose>& truth,
                                double time_tolerance) {
  // The binary search needs time order, and tru will point into this copy, so it must not change
  // afterwards.
  std::vector<StampedPose> sorted_truth = truth;
  std::sort(sorted_truth.begin(), sorted_truth.end(),
            [](const StampedPose& a, const StampedPose& b) { return a.t < b.t; });
  std::vector<const StampedPose*> est, tru;
  for (const StampedPose& e : estimate) {
    // Finds the earliest true pose inside the tolerance window, not the nearest; two estimates may
    // share one.
    auto it = std::lower_bound(sorted_truth.begin(), sorted_truth.end(), e.t - time_tolerance,
                               [](const StampedPose& s, double t) { return s.t < t; });
    if (it == sorted_truth.end() || std::abs(it->t - e.t) > time_tolerance) continue;
    est.push_back(&e);
    tru.push_back(&*it);
  }
  // A single pair would align exactly and show zero error whatever the estimate.
  if (est.size() < 2)
    throw std::invalid_argument("trajectory error: " + std::to_string(est.size()) +
                                " estimated poses have a ground-truth pose at their time, need 2");

  std::vector<Eigen::Vector3d> p, q;
  for (size_t k = 0; k < est.size(); ++k) {
    p.push_back(est[k]->p);
    q.push_back(tru[k]->p);
  }
  TrajectoryError r;
  r.matched = static_cast<int>(est.size());
  r.alignment = alignYawTranslation(p, q);
  const Eigen::Matrix3d Rz = r.alignment.rotation();

  double sum2 = 0.0;
  for (size_t k = 0; k < p.size(); ++k) {
    const double e = (r.alignment.apply(p[k]) - q[k]).norm();
    sum2 += e * e;
    r.max_error = std::max(r.max_error, e);
  }
  r.rmse = std::sqrt(sum2 / p.size());

  // Distance along the truth between the first and the last matched time.
  const double t0 = tru.front()->t, t1 = tru.back()->t;
  const StampedPose* prev = nullptr;
  // Sums over every true pose in the span, not just the matched ones, so sparse estimates do not
  // shorten the path. The span's ends rely on the estimate being in time order.
  for (const StampedPose& s : sorted_truth) {
    if (s.t < t0 - time_tolerance || s.t > t1 + time_tolerance) continue;
    if (prev) r.distance += (s.p - prev->p).norm();
    prev = &s;
  }

  Eigen::Vector3d p_mean = Eigen::Vector3d::Zero(), q_mean = Eigen::Vector3d::Zero();
  for (size_t k = 0; k < p.size(); ++k) {
    p_mean += p[k];
    q_mean += q[k];
  }
  p_mean /= p.size();
  q_mean /= q.size();
  double num = 0.0, den = 0.0;
  for (size_t k = 0; k < p.size(); ++k) {
    const Eigen::Vector3d pc = Rz * (p[k] - p_mean);
    num += (q[k] - q_mean).dot(pc);
    den += pc.squaredNorm();
  }
  // Turned estimates at ±1 against truths at ±2 on one axis give 4 / 2 = 2; coinciding estimates
  // leave den at 0.
  r.scale = den > 0 ? num / den : std::numeric_limits<double>::quiet_NaN();

  double sum_angle = 0.0;
  for (size_t k = 0; k < est.size(); ++k) {
    // Normalised first because toRotationMatrix assumes a unit quaternion.
    const Eigen::Vector3d up_est = est[k]->q.normalized().toRotationMatrix().transpose() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d up_true = tru[k]->q.normalized().toRotationMatrix().transpose() * Eigen::Vector3d::UnitZ();
    // atan2 stays accurate near zero and, unlike acos, cannot leave its domain through rounding.
    const double angle = std::atan2(up_est.cross(up_true).norm(), up_est.dot(up_true)) * 180.0 / M_PI;
    sum_angle += angle;
    r.gravity_max_deg = std::max(r.gravity_max_deg, angle);
  }
  r.gravity_mean_deg = sum_angle / est.size();
  return r;
}

}  // namespace sim
