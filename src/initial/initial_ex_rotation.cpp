/*
 * Estimates the rotation between camera and IMU from pairs of frames, one more pair per call.
 * CalibrationExRotation gets the camera's rotation from solveRelativeR, which fits an essential
 * matrix, splits it with decomposeE and lets testTriangulation pick the physically possible
 * candidate. It then solves one homogeneous system over all stored pairs. The object keeps its
 * pairs and its last estimate between calls, and that estimate decides how strongly the next pair
 * counts.
 */
#include "initial/initial_ex_rotation.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <ros/console.h>

#include "parameters.h"
#include "utility/utility.h"

namespace {

const size_t kMinCorrespondences = 9;
// RANSAC threshold of the essential matrix: 0.3 pixel at the nominal focal length on the
// normalised plane. A threshold of the order of the image itself would take every
// correspondence as an inlier and return the model of one random minimal sample.
const double kRansacThreshold = 0.3 / FOCAL_LENGTH;
const double kRansacConfidence = 0.99;
// Pairs whose measured camera rotation differs from the IMU's prediction by more than this
// many degrees enter with weight kHuber / angle.
const double kHuber = 5.0;
// Success needs at least WINDOW_SIZE pairs and the second-smallest singular value above this.
const double kMinSecondSmallestSingular = 0.25;

// Left and right quaternion product matrices on coefficients (x, y, z, w): L(a) · b = a ⊗ b,
// R(a) · b = b ⊗ a.
Eigen::Matrix4d leftMatrix(const Eigen::Quaterniond& q) {
  Eigen::Matrix4d L;
  const double w = q.w();
  const Eigen::Vector3d v = q.vec();
  L.block<3, 3>(0, 0) = w * Eigen::Matrix3d::Identity() + Utility::skewSymmetric(v);
  L.block<3, 1>(0, 3) = v;
  L.block<1, 3>(3, 0) = -v.transpose();
  L(3, 3) = w;
  return L;
}

Eigen::Matrix4d rightMatrix(const Eigen::Quaterniond& q) {
  Eigen::Matrix4d R;
  const double w = q.w();
  const Eigen::Vector3d v = q.vec();
  // Swapping the factors of a quaternion product flips only its cross product term, hence the
  // minus where leftMatrix has a plus.
  R.block<3, 3>(0, 0) = w * Eigen::Matrix3d::Identity() - Utility::skewSymmetric(v);
  R.block<3, 1>(0, 3) = v;
  R.block<1, 3>(3, 0) = -v.transpose();
  R(3, 3) = w;
  return R;
}

}  // namespace

InitialEXRotation::InitialEXRotation() {
  frame_count = 0;
  Rc.push_back(Eigen::Matrix3d::Identity());
  Rc_g.push_back(Eigen::Matrix3d::Identity());
  Rimu.push_back(Eigen::Matrix3d::Identity());
  // With this start, the first pair's prediction equals the IMU rotation itself.
  ric = Eigen::Matrix3d::Identity();
}

bool InitialEXRotation::CalibrationExRotation(std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> corres,
                                              Eigen::Quaterniond delta_q_imu, Eigen::Matrix3d& calib_ric_result) {
  // The counter and the three lists must grow together: pair k sits at index k and fills rows 4(k
  // − 1) to 4(k − 1) + 3 of A.
  frame_count++;
  Rc.push_back(solveRelativeR(corres));
  Rimu.push_back(delta_q_imu.toRotationMatrix());
  // Uses ric as solved before this pair; predictions stored earlier are not recomputed when ric
  // changes.
  Rc_g.push_back(ric.inverse() * delta_q_imu.toRotationMatrix() * ric);

  Eigen::MatrixXd A(frame_count * 4, 4);
  A.setZero();
  for (int i = 1; i <= frame_count; i++) {
    const Eigen::Quaterniond r1(Rc[i]);
    const Eigen::Quaterniond r2(Rc_g[i]);
    const Eigen::Quaterniond d = r1 * r2.conjugate();
    // q and −q are the same rotation, so |w| keeps the angle within 0 to 180 degrees.
    const double angular_distance = 180 / M_PI * 2.0 * std::atan2(d.vec().norm(), std::fabs(d.w()));
    ROS_DEBUG("%d %f", i, angular_distance);

    // A 20 degree disagreement gives weight 5 / 20 = 0.25; up to 5 degrees the weight stays 1.
    const double huber = angular_distance > kHuber ? kHuber / angular_distance : 1.0;
    const Eigen::Matrix4d L = leftMatrix(Eigen::Quaterniond(Rc[i]));
    const Eigen::Matrix4d R = rightMatrix(Eigen::Quaterniond(Rimu[i]));
    A.block<4, 4>((i - 1) * 4, 0) = huber * (L - R);
  }

  Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullU | Eigen::ComputeFullV);
  // Singular values come in decreasing order, so the last column of V minimises |A · x| over unit
  // vectors.
  const Eigen::Matrix<double, 4, 1> x = svd.matrixV().col(3);
  const Eigen::Quaterniond estimated_R(x);
  ric = estimated_R.toRotationMatrix().inverse();
  const Eigen::Vector3d ric_cov = svd.singularValues().tail<3>();
  // ric_cov(1) is the third of four singular values. Rotations about a single axis leave a
  // two-dimensional null space, which drives it towards zero. On false, ric is still updated but
  // calib_ric_result is left untouched.
  if (frame_count >= WINDOW_SIZE && ric_cov(1) > kMinSecondSmallestSingular) {
    calib_ric_result = ric;
    return true;
  }
  return false;
}

Eigen::Matrix3d InitialEXRotation::solveRelativeR(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& corres) {
  if (corres.size() < kMinCorrespondences) return Eigen::Matrix3d::Identity();

  std::vector<cv::Point2f> ll, rr;
  ll.reserve(corres.size());
  rr.reserve(corres.size());
  for (const auto& c : corres) {
    // Only x and y are read, so the points must already be scaled to z = 1.
    ll.emplace_back(static_cast<float>(c.first(0)), static_cast<float>(c.first(1)));
    rr.emplace_back(static_cast<float>(c.second(0)), static_cast<float>(c.second(1)));
  }
  // On normalised coordinates the camera matrix is the identity, so the fundamental matrix is the
  // essential matrix.
  cv::Mat E = cv::findFundamentalMat(ll, rr, cv::FM_RANSAC, kRansacThreshold, kRansacConfidence);
  if (E.empty()) return Eigen::Matrix3d::Identity();

  cv::Mat_<double> R1, R2, t1, t2;
  decomposeE(E, R1, R2, t1, t2);
  // R1 and R2 share a determinant of +1 or −1. At −1 both are reflections, and negating E, which
  // is defined only up to sign, turns them into rotations.
  if (cv::determinant(R1) + 1.0 < 1e-09) {
    E = -E;
    decomposeE(E, R1, R2, t1, t2);
  }
  const double ratio1 = std::max(testTriangulation(ll, rr, R1, t1), testTriangulation(ll, rr, R1, t2));
  const double ratio2 = std::max(testTriangulation(ll, rr, R2, t1), testTriangulation(ll, rr, R2, t2));
  const cv::Mat_<double> ans_R_cv = ratio1 > ratio2 ? R1 : R2;

  Eigen::Matrix3d ans_R_eigen;
  // The transpose inverts OpenCV's older-to-newer rotation.
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) ans_R_eigen(j, i) = ans_R_cv(i, j);
  return ans_R_eigen;
}

double InitialEXRotation::testTriangulation(const std::vector<cv::Point2f>& l, const std::vector<cv::Point2f>& r,
                                            cv::Mat_<double> R, cv::Mat_<double> t) {
  if (l.empty() || l.size() != r.size()) return 0.0;
  const cv::Matx34f P(1, 0, 0, 0,
                      0, 1, 0, 0,
                      0, 0, 1, 0);
  const cv::Matx34f P1(R(0, 0), R(0, 1), R(0, 2), t(0),
                       R(1, 0), R(1, 1), R(1, 2), t(1),
                       R(2, 0), R(2, 1), R(2, 2), t(2));
  cv::Mat pointcloud;
  cv::triangulatePoints(P, P1, l, r, pointcloud);
  if (pointcloud.type() != CV_32F) pointcloud.convertTo(pointcloud, CV_32F);

  int front_count = 0;
  for (int i = 0; i < pointcloud.cols; i++) {
    // Dividing first matters because a negative fourth coordinate would flip the sign of the
    // depth.
    const float normal_factor = pointcloud.at<float>(3, i);
    const cv::Vec4f X(pointcloud.at<float>(0, i) / normal_factor, pointcloud.at<float>(1, i) / normal_factor,
                      pointcloud.at<float>(2, i) / normal_factor, 1.0f);
    const cv::Vec3f p_3d_l = P * X;
    const cv::Vec3f p_3d_r = P1 * X;
    if (p_3d_l(2) > 0 && p_3d_r(2) > 0) front_count++;
  }
  const double ratio = 1.0 * front_count / pointcloud.cols;
  ROS_DEBUG("MotionEstimator: %f", ratio);
  return ratio;
}

void InitialEXRotation::decomposeE(cv::Mat E, cv::Mat_<double>& R1, cv::Mat_<double>& R2, cv::Mat_<double>& t1,
                                   cv::Mat_<double>& t2) {
  cv::SVD svd(E, cv::SVD::MODIFY_A);
  const cv::Matx33d W(0, -1, 0,
                      1, 0, 0,
                      0, 0, 1);
  const cv::Matx33d Wt(0, 1, 0,
                       -1, 0, 0,
                       0, 0, 1);
  R1 = svd.u * cv::Mat(W) * svd.vt;
  R2 = svd.u * cv::Mat(Wt) * svd.vt;
  // The translation has unit length; its true scale is unknown, but the front test needs only
  // depth signs.
  t1 = svd.u.col(2).clone();
  t2 = -svd.u.col(2);
}
