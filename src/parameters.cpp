/*
 * Defines the process-wide settings and fills them from one OpenCV settings file. The path comes
 * from a ROS parameter or straight from the caller; scalars and strings then go directly into the
 * globals, while the extrinsic matrices pass a shape check first. Several paths are built by
 * prefixing HUXO_FOLDER_PATH, which is read here but not set, so it must hold its value before
 * loading starts.
 */
#include "parameters.h"

#include <fstream>
#include <iostream>

#include <opencv2/core/core.hpp>
#include <opencv2/core/eigen.hpp>
#include <ros/ros.h>

double INIT_DEPTH = 0;
double MIN_PARALLAX = 0;
double ACC_N = 0, ACC_W = 0;
double GYR_N = 0, GYR_W = 0;

// RIC and TIC grow together, one entry per load, so equal indices belong to the same camera.
std::vector<Eigen::Matrix3d> RIC;
std::vector<Eigen::Vector3d> TIC;

// Loading replaces the z component alone; x and y stay 0, which keeps gravity along the z axis.
Eigen::Vector3d G{0.0, 0.0, 9.8};

double BIAS_ACC_THRESHOLD = 0;
double BIAS_GYR_THRESHOLD = 0;
double SOLVER_TIME = 0;
int NUM_ITERATIONS = 0;
int ESTIMATE_EXTRINSIC = 0;
std::string EX_CALIB_RESULT_PATH;
std::string HUXO_RESULT_PATH;
std::string HUXO_FOLDER_PATH;
std::string IMU_TOPIC;
std::string IMAGE_TOPIC;
std::string IMU_AXIS;
int IMAGE_ROW = 0, IMAGE_COL = 0;
std::string VOC_FILE;
std::string PATTERN_FILE;
std::string CAM_NAMES;
int LOOP_CLOSURE = 0;
int MIN_LOOP_NUM = 0;
int MAX_KEYFRAME_NUM = 0;
double BASE_LINE = 0;

template <typename T>
T readParam(ros::NodeHandle& n, std::string name) {
  T ans;
  if (n.getParam(name, ans)) {
    ROS_INFO_STREAM("Loaded " << name << ": " << ans);
  } else {
    ROS_ERROR_STREAM("Failed to load " << name);
    n.shutdown();
  }
  return ans;
}

// The template body lives in this source file, so a type used from another file needs an explicit
// instantiation here.
template std::string readParam<std::string>(ros::NodeHandle& n, std::string name);

namespace {

// Reads the matrix under `key` if it has exactly rows x cols entries. Anything else (absent,
// another shape, not a matrix) is logged naming the key and leaves `out` as it was.
template <int Rows, int Cols>
bool readFixedMatrix(const cv::FileStorage& fs, const std::string& key,
                     Eigen::Matrix<double, Rows, Cols>& out) {
  cv::Mat value;
  try {
    // An absent key does not throw: it yields an empty matrix, which the next check handles.
    fs[key] >> value;
  } catch (const cv::Exception& e) {
    ROS_ERROR("settings key \"%s\" is not a matrix (%s); using the default", key.c_str(), e.what());
    return false;
  }
  if (value.empty()) {
    ROS_ERROR("settings key \"%s\" is missing; using the default", key.c_str());
    return false;
  }
  // The shape must match exactly, with no transposing: a translation has to be 3 x 1, and a 1 x 3
  // row is refused.
  if (value.rows != Rows || value.cols != Cols || value.channels() != 1) {
    ROS_ERROR("settings key \"%s\" is %d x %d, need %d x %d; using the default", key.c_str(),
              value.rows, value.cols, Rows, Cols);
    return false;
  }
  // The conversion also casts the elements to double, so the stored element type need not be
  // double.
  cv::cv2eigen(value, out);
  return true;
}

}  // namespace

void readParameters(ros::NodeHandle& n) { readParametersFromFile(readParam<std::string>(n, "config_file")); }

void readParametersFromFile(const std::string& config_file) {
  cv::FileStorage fsSettings;
  try {
    fsSettings.open(config_file, cv::FileStorage::READ);
  } catch (const cv::Exception&) {
    // An empty path or an unparsable file throws here; both count as "not opened".
    fsSettings.release();
  }
  if (!fsSettings.isOpened()) {
    std::cerr << "ERROR: Wrong path to settings" << std::endl;
  }
  // A storage that is not open has no nodes: every read below sees an absent key.

  fsSettings["image_topic"] >> IMAGE_TOPIC;
  fsSettings["imu_topic"] >> IMU_TOPIC;
  IMAGE_COL = fsSettings["image_width"];
  IMAGE_ROW = fsSettings["image_height"];
  SOLVER_TIME = fsSettings["max_solver_time"];
  NUM_ITERATIONS = fsSettings["max_num_iterations"];
  MIN_PARALLAX = fsSettings["keyframe_parallax"];
  // Turns pixels into normalised-plane units: a keyframe_parallax of 10 becomes 10 / 460, about
  // 0.0217.
  MIN_PARALLAX = MIN_PARALLAX / FOCAL_LENGTH;
  fsSettings["imu_axis"] >> IMU_AXIS;

  std::string OUTPUT_PATH;
  fsSettings["output_path"] >> OUTPUT_PATH;
  HUXO_RESULT_PATH = OUTPUT_PATH + "/huxo_result_no_loop.txt";
  {
    // Create or empty the pose result file; a failure shows up as missing lines later.
    std::ofstream fout(HUXO_RESULT_PATH, std::ios::out);
    fout.close();
  }

  ACC_N = fsSettings["acc_n"];
  ACC_W = fsSettings["acc_w"];
  GYR_N = fsSettings["gyr_n"];
  GYR_W = fsSettings["gyr_w"];
  G.z() = fsSettings["g_norm"];

  ESTIMATE_EXTRINSIC = fsSettings["estimate_extrinsic"];
  // Mode 2 starts from identity and zero without reading the extrinsic keys, so index 0 exists for
  // later readers in this mode too.
  if (ESTIMATE_EXTRINSIC == 2) {
    ROS_WARN("have no prior about extrinsic param, calibrate extrinsic param");
    RIC.push_back(Eigen::Matrix3d::Identity());
    TIC.push_back(Eigen::Vector3d::Zero());
    std::string ex_calib_result_path;
    fsSettings["ex_calib_result_path"] >> ex_calib_result_path;
    // Plain concatenation adds no separator, so the slash must come from one of the two parts.
    EX_CALIB_RESULT_PATH = HUXO_FOLDER_PATH + ex_calib_result_path;
  } else {
    if (ESTIMATE_EXTRINSIC == 1) {
      ROS_WARN(" Optimize extrinsic param around initial guess!");
      std::string ex_calib_result_path;
      fsSettings["ex_calib_result_path"] >> ex_calib_result_path;
      EX_CALIB_RESULT_PATH = HUXO_FOLDER_PATH + ex_calib_result_path;
    }
    if (ESTIMATE_EXTRINSIC == 0) ROS_WARN(" fix extrinsic param ");

    Eigen::Matrix3d eigen_R = Eigen::Matrix3d::Identity();
    Eigen::Vector3d eigen_T = Eigen::Vector3d::Zero();
    // A rejected matrix falls back on its own, so a valid rotation can be combined with a zero
    // translation and the other way round.
    if (!readFixedMatrix(fsSettings, "extrinsicRotation", eigen_R)) eigen_R.setIdentity();
    if (!readFixedMatrix(fsSettings, "extrinsicTranslation", eigen_T)) eigen_T.setZero();
    // Digits rounded in the settings file leave the matrix slightly off orthonormal. Going through
    // a unit quaternion gives a proper rotation again; a zero quaternion has no direction and
    // skips the division.
    Eigen::Quaterniond Q(eigen_R);
    if (Q.squaredNorm() > 0) Q.normalize();
    RIC.push_back(Q.toRotationMatrix());
    TIC.push_back(eigen_T);
    ROS_INFO_STREAM("Extrinsic_R : " << std::endl << RIC[0]);
    ROS_INFO_STREAM("Extrinsic_T : " << std::endl << TIC[0].transpose());
  }

  LOOP_CLOSURE = fsSettings["loop_closure"];
  // With any value other than 1, the paths, MIN_LOOP_NUM and CAM_NAMES are not touched by this
  // load.
  if (LOOP_CLOSURE == 1) {
    fsSettings["voc_file"] >> VOC_FILE;
    fsSettings["pattern_file"] >> PATTERN_FILE;
    VOC_FILE = HUXO_FOLDER_PATH + VOC_FILE;
    PATTERN_FILE = HUXO_FOLDER_PATH + PATTERN_FILE;
    MIN_LOOP_NUM = fsSettings["min_loop_num"];
    // The settings file itself is recorded here, with the path as given and no folder prefix.
    CAM_NAMES = config_file;
  }

  // These four are fixed in code; the settings file cannot override them.
  INIT_DEPTH = 5.0;
  BIAS_ACC_THRESHOLD = 0.1;
  BIAS_GYR_THRESHOLD = 0.1;
  MAX_KEYFRAME_NUM = 1000;

  // The mere presence of model_type decides, whatever its value: without it BASE_LINE is -1 and
  // base_line is not read.
  if (fsSettings["model_type"].empty()) {
    BASE_LINE = -1.0;
  } else {
    BASE_LINE = fsSettings["base_line"];
  }

  fsSettings.release();
}
