// Online calibration of the camera-to-IMU rotation before the visual-inertial state is
// initialised. Every call adds one frame pair: the camera's rotation between the two frames
// (from their point correspondences) and the IMU's pre-integrated rotation between them. With
// ric the camera-to-IMU rotation, every pair k obeys the hand-eye equation
//   Rimu[k] · ric = ric · Rc[k],   in quaternions  q_c ⊗ q = q ⊗ q_imu,  q = quat(ric)⁻¹,
// i.e. (L(q_c) − R(q_imu)) · q = 0 with the left and right product matrices
//   L(v, w) = [w·I + [v]×, v; −vᵀ, w],  R(v, w) = [w·I − [v]×, v; −vᵀ, w]
// acting on coefficients (x, y, z, w). The pairs' blocks are stacked, each weighted down by its
// disagreement with the current estimate, and q is the right singular vector of the smallest
// singular value. Success once 10 pairs are in and the second-smallest singular value shows
// that rotations about at least two axes constrain the solution.
#pragma once

#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

/// Accumulates frame pairs and solves the camera-to-IMU rotation over all of them.
class InitialEXRotation {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  /// No pairs yet; index 0 of Rc, Rc_g and Rimu holds an unused identity; ric = identity.
  InitialEXRotation();

  /// corres: (older frame, newer frame) correspondences; delta_q_imu: the newer body frame's
  /// rotation in the older one. Adds the pair and re-solves ric over all pairs; true (and
  /// calib_ric_result = ric) from the 10th pair on once the solution is well conditioned.
  bool CalibrationExRotation(std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> corres,
                             Eigen::Quaterniond delta_q_imu, Eigen::Matrix3d& calib_ric_result);

  /// Rotation of the newer camera frame in the older one (maps newer-frame vectors into the
  /// older frame); the identity with fewer than 9 pairs or when no essential matrix is found.
  Eigen::Matrix3d solveRelativeR(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& corres);

  /// Fraction of the points l[k] ↔ r[k] that, triangulated with cameras [I | 0] and [R | t],
  /// lie in front of both; 0 for empty or unequal lists.
  double testTriangulation(const std::vector<cv::Point2f>& l, const std::vector<cv::Point2f>& r,
                           cv::Mat_<double> R, cv::Mat_<double> t);

  /// The two rotations u · W · vt, u · Wᵀ · vt and translations ±u.col(2) of an essential
  /// matrix E = u · S · vt.
  void decomposeE(cv::Mat E, cv::Mat_<double>& R1, cv::Mat_<double>& R2, cv::Mat_<double>& t1,
                  cv::Mat_<double>& t2);

  /// Pairs added so far.
  int frame_count;
  /// Per pair k (from index 1): camera rotation from the correspondences, IMU rotation, and the
  /// camera rotation predicted from the IMU with the ric of the time, ric⁻¹ · Rimu[k] · ric.
  std::vector<Eigen::Matrix3d> Rc;
  std::vector<Eigen::Matrix3d> Rimu;
  std::vector<Eigen::Matrix3d> Rc_g;
  /// Current camera-to-IMU rotation (camera vectors into the IMU frame).
  Eigen::Matrix3d ric;
};
