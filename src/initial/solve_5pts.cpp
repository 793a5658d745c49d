#include "initial/solve_5pts.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "parameters.h"

namespace {

// Fewest correspondences worth estimating from, and the fewest points that must pass the
// cheirality test (the recovered inlier count must exceed kMinInliers − 1 = 12).
const size_t kMinCorrespondences = 15;
const int kMinInliers = 13;
// 0.3 pixel at the nominal focal length, on the normalised plane.
const double kRansacThreshold = 0.3 / FOCAL_LENGTH;
const double kRansacConfidence = 0.99;

}  // namespace

// The points are normalised, so the fundamental matrix is the essential matrix up to scale
// and the camera matrix is the identity. recoverPose gives (rot, trans) that take first-camera
// points into the second camera; the pose of the second frame in the first is its inverse.
bool MotionEstimator::solveRelativeRT(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& corres,
                                      Eigen::Matrix3d& Rotation, Eigen::Vector3d& Translation) {
  if (corres.size() < kMinCorrespondences) return false;

  std::vector<cv::Point2f> ll, rr;
  ll.reserve(corres.size());
  rr.reserve(corres.size());
  for (const auto& c : corres) {
    ll.emplace_back(static_cast<float>(c.first(0)), static_cast<float>(c.first(1)));
    rr.emplace_back(static_cast<float>(c.second(0)), static_cast<float>(c.second(1)));
  }

  cv::Mat mask;
  cv::Mat E = cv::findFundamentalMat(ll, rr, cv::FM_RANSAC, kRansacThreshold, kRansacConfidence, mask);
  if (E.empty()) return false;

  const cv::Mat cameraMatrix = cv::Mat::eye(3, 3, CV_64F);
  cv::Mat rot, trans;
  const int inlier_cnt = cv::recoverPose(E, ll, rr, cameraMatrix, rot, trans, mask);

  Eigen::Matrix3d R;
  Eigen::Vector3d T;
  for (int i = 0; i < 3; i++) {
    T(i) = trans.at<double>(i, 0);
    for (int j = 0; j < 3; j++) R(i, j) = rot.at<double>(i, j);
  }
  Rotation = R.transpose();
  Translation = -R.transpose() * T;
  return inlier_cnt >= kMinInliers;
}
