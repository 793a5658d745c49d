// The host's sliding-window record: the fields of the estimator node that the library reads
// (output, keyframe building, feature manager). The host owns it and runs the processing; the
// library writes only the point tracks' used_num. Window arrays hold WINDOW_SIZE + 1 slots,
// slot WINDOW_SIZE being the newest frame.
//
// Frames: (Ps[k], Rs[k]) take body coordinates of slot k into the world, x_w = Rs[k] · x_b +
// Ps[k]; (ric[0], tic[0]) take camera coordinates into the body, x_b = ric[0] · x_c + tic[0].
#pragma once

#include <vector>

#include <Eigen/Dense>
#include <std_msgs/Header.h>

#include "feature_manager.h"
#include "parameters.h"

class Estimator {
 public:
  enum SolverFlag { INITIAL, NON_LINEAR };
  enum MarginalizationFlag { MARGIN_OLD = 0, MARGIN_SECOND_NEW = 1 };

  /// Empty window: identity rotations, zero vectors, no tracks; f_manager bound to this Rs.
  Estimator() : f_manager{Rs} {
    for (int i = 0; i < WINDOW_SIZE + 1; i++) {
      Ps[i].setZero();
      Vs[i].setZero();
      Rs[i].setIdentity();
    }
    for (int i = 0; i < NUM_OF_CAM; i++) {
      ric[i].setIdentity();
      tic[i].setZero();
    }
  }

  // f_manager keeps the address of this record's Rs; a copy would point into the original.
  Estimator(const Estimator&) = delete;
  Estimator& operator=(const Estimator&) = delete;

  SolverFlag solver_flag = INITIAL;
  MarginalizationFlag marginalization_flag = MARGIN_OLD;

  Eigen::Vector3d Ps[WINDOW_SIZE + 1];
  Eigen::Vector3d Vs[WINDOW_SIZE + 1];
  Eigen::Matrix3d Rs[WINDOW_SIZE + 1];
  std_msgs::Header Headers[WINDOW_SIZE + 1];

  Eigen::Matrix3d ric[NUM_OF_CAM];
  Eigen::Vector3d tic[NUM_OF_CAM];

  FeatureManager f_manager;

  /// Positions for display; empty or WINDOW_SIZE + 1 entries when published.
  std::vector<Eigen::Vector3d> key_poses;

  // Relocalization result.
  double relo_frame_stamp = 0;
  double relo_frame_index = 0;
  Eigen::Vector3d relo_relative_t = Eigen::Vector3d::Zero();
  Eigen::Quaterniond relo_relative_q = Eigen::Quaterniond::Identity();
  double relo_relative_yaw = 0;

  // Loop drift correction.
  Eigen::Matrix3d drift_correct_r = Eigen::Matrix3d::Identity();
  Eigen::Vector3d drift_correct_t = Eigen::Vector3d::Zero();
};
