// Process-wide settings of the estimator. readParameters fills them once at start-up from the
// settings file named by the ROS parameter "config_file"; everything else only reads them.
// Compile-time constants of the window and of the factors live here too.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Dense>

namespace ros {
class NodeHandle;
}

/// Nominal focal length in pixels; pixel thresholds divided by it become normalised-plane units.
const double FOCAL_LENGTH = 460.0;
/// Index of the newest window slot; the window holds WINDOW_SIZE + 1 frames.
const int WINDOW_SIZE = 10;
const int NUM_OF_CAM = 1;
/// Capacity of the host's point and line parameter blocks.
const int NUM_OF_F = 1000;
/// Observations a line track needs before it is triangulated or optimized.
const int LINE_MIN_OBS = 5;

extern double INIT_DEPTH;
extern double MIN_PARALLAX;
extern int ESTIMATE_EXTRINSIC;

extern double ACC_N, ACC_W;
extern double GYR_N, GYR_W;

extern std::vector<Eigen::Matrix3d> RIC;
extern std::vector<Eigen::Vector3d> TIC;
extern Eigen::Vector3d G;

extern double BIAS_ACC_THRESHOLD;
extern double BIAS_GYR_THRESHOLD;
extern double SOLVER_TIME;
extern int NUM_ITERATIONS;
extern std::string EX_CALIB_RESULT_PATH;
extern std::string HUXO_RESULT_PATH;
extern std::string HUXO_FOLDER_PATH;
extern std::string IMU_TOPIC;
extern std::string IMAGE_TOPIC;
extern std::string IMU_AXIS;
extern int IMAGE_ROW, IMAGE_COL;
extern std::string VOC_FILE;
extern std::string PATTERN_FILE;
extern std::string CAM_NAMES;
extern int LOOP_CLOSURE;
extern int MIN_LOOP_NUM;
extern int MAX_KEYFRAME_NUM;
extern double BASE_LINE;

/// Reads one ROS parameter. Logs "Loaded <name>: <value>" at info level, or "Failed to load
/// <name>" at error level and shuts `n` down; returns a default-constructed T on failure.
template <typename T>
T readParam(ros::NodeHandle& n, std::string name);

/// Loads every global above from the settings file named by the ROS parameter "config_file"
/// and creates or empties the pose result file. Meant to run once, before anything else.
void readParameters(ros::NodeHandle& n);

/// readParameters for a settings path known without the parameter server (a host that runs
/// without a ROS master): the same loading, messages and derived values.
void readParametersFromFile(const std::string& config_file);

/// Parameter-block sizes of the window problem.
enum SIZE_PARAMETERIZATION {
  SIZE_POSE = 7,
  SIZE_SPEEDBIAS = 9,
  SIZE_FEATURE = 1,
  SIZE_LINE = 4
};

/// Offsets of the 15-value IMU error state: position, rotation, velocity, biases.
enum StateOrder {
  O_P = 0,
  O_R = 3,
  O_V = 6,
  O_BA = 9,
  O_BG = 12
};
