// The host's sliding-window estimator: the core of an estimator node without its ROS plumbing.
// It owns the window record (Estimator) and everything the library expects its host to keep:
// the biases, one pre-integration per slot, the parameter blocks of the window problem, the
// current marginalization prior, the records of the frames seen before initialization, and the
// time-ordered IMU and image queues.
//
// Per IMU sample: the pre-integration of the newest slot advances and the newest state is
// propagated (mid-point, gravity G). Per image: the observations go to the feature manager,
// whose keyframe answer decides which frame leaves the window (MARGIN_OLD: the oldest,
// MARGIN_SECOND_NEW: the second-newest). While INITIAL every image leaves a frame record
// (ImageFrame) and, with ESTIMATE_EXTRINSIC 2, a pair for the extrinsic rotation calibration;
// once the window is full the initializer (initialStructure by default) is asked for the
// window's states, and on success the state is NON_LINEAR. In NON_LINEAR every image
// triangulates new tracks, solves one Ceres problem over the window (poses, speed-biases,
// extrinsic, inverse depths, world lines; IMU, point and line factors and the last prior),
// writes the solution back, drops failed and outlier tracks, marginalizes the leaving frame
// into a new prior and slides the window. A failure (too few tracked features, a non-finite or
// failed solve, a jump of position or rotation, biases out of range) resets the estimator to an
// empty INITIAL window. Every image ends with the output (topics when publishing, the pose
// result line, the statistics).
//
// Speed-bias blocks are [v (world), ba, bg]; pose blocks [p, q(x, y, z, w)] body to world.
// One thread at a time; nothing here locks.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "estimator.h"
#include "initial/initial_alignment.h"
#include "initial/initial_ex_rotation.h"
#include "parameters.h"

class IntegrationBase;
class MarginalizationInfo;
namespace ceres {
class CostFunction;
class LossFunction;
class LocalParameterization;
}

class WindowEstimator {
 public:
  /// Point observations: feature id → (camera, (x, y, 1, u, v)), normalised point and pixel.
  using PointMap = std::map<int, std::vector<std::pair<int, Eigen::Matrix<double, 5, 1>>>>;
  /// Point observations without pixels: feature id → (camera, (x, y, 1)).
  using NormalizedPointMap = std::map<int, std::vector<std::pair<int, Eigen::Vector3d>>>;
  /// Line observations: feature id → (camera, (x1, y1, x2, y2)) on the normalised plane.
  using LineMap = std::map<int, std::vector<std::pair<int, Eigen::Vector4d>>>;
  /// Fills Ps, Rs, Vs, Bas, Bgs of slots 0 .. WINDOW_SIZE (and the tracks' depths) from the
  /// full INITIAL window; true on success. The default is initialStructure (initial_structure.h).
  using Initializer = std::function<bool(WindowEstimator&)>;

  /// Why the last reset happened.
  enum class Failure { NONE, FEW_FEATURES, SOLVE, POSITION_JUMP, ROTATION_JUMP, ACC_BIAS, GYR_BIAS };

  /// Time spent by the back end on the last image, in milliseconds: wall time, and the CPU
  /// time of the whole process over the same span (all threads: the marginalization's workers
  /// included; it does not count the time other processes take the processor away).
  struct FrameTiming {
    double triangulation = 0;
    double solve = 0;            // problem build and Ceres solve
    double marginalization = 0;  // residual records, preMarginalize, marginalize, blocks
    double solve_cpu = 0;
    double marginalization_cpu = 0;
  };

  /// An empty INITIAL window; setParameter must follow once the settings are loaded.
  WindowEstimator();
  ~WindowEstimator();
  WindowEstimator(const WindowEstimator&) = delete;
  WindowEstimator& operator=(const WindowEstimator&) = delete;

  /// Takes the extrinsic and its mode from RIC / TIC / ESTIMATE_EXTRINSIC and sets the point
  /// and line factor weights. Call it once the globals hold the settings, before the first
  /// input (and again after they change); it restarts the extrinsic rotation calibration.
  void setParameter();
  /// Empties the window: INITIAL, frame count 0, no tracks, no prior, no pre-integrations,
  /// no frame records, empty queues. The extrinsic and the initializer stay.
  void clearState();
  /// The initialization used while INITIAL; without one the window keeps sliding in INITIAL.
  void setInitializer(Initializer initializer) { initializer_ = std::move(initializer); }
  /// With publish on, every image ends with the output functions (topics, tf, pose result
  /// file, statistics); registerPub must have run. Off (the default), only the pose result
  /// line and the statistics are written.
  void setPublish(bool publish) { publish_ = publish; }
  /// Runs on the window's thread for every image (with its time), after its processing and
  /// before its output (the loop closure's keyframe hand-over and drift correction).
  using ImageHook = std::function<void(WindowEstimator&, double t)>;
  void setImageHook(ImageHook hook) { image_hook_ = std::move(hook); }

  /// Queues one IMU sample (time in seconds). Samples must come in increasing time; an older or
  /// repeated one is dropped with a warning (false). Processes every image it completes.
  bool inputImu(double t, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyr);
  /// Queues one image's observations; it is processed as soon as an IMU sample at or after t
  /// has arrived, with the IMU interpolated at t. Images must come in increasing time; an older
  /// or repeated one is dropped with a warning (false).
  bool inputImage(double t, const PointMap& points, const LineMap& lines);
  /// The same without pixels (they are zero in the tracks).
  bool inputImage(double t, const NormalizedPointMap& points, const LineMap& lines);

  /// One IMU step of length dt ending at the sample (acc, gyr).
  void processIMU(double dt, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyr);
  /// One image at time t: bookkeeping, initialization or solve, marginalization, slide.
  void processImage(const PointMap& points, const LineMap& lines, double t);

  Estimator estimator;
  int frame_count = 0;
  Eigen::Vector3d Bas[WINDOW_SIZE + 1];
  Eigen::Vector3d Bgs[WINDOW_SIZE + 1];
  /// pre_integrations[k] joins slot k − 1 to slot k (slot 0's is never used in a factor).
  IntegrationBase* pre_integrations[WINDOW_SIZE + 1] = {};

  double para_Pose[WINDOW_SIZE + 1][SIZE_POSE];
  double para_SpeedBias[WINDOW_SIZE + 1][SIZE_SPEEDBIAS];
  double para_Ex_Pose[NUM_OF_CAM][SIZE_POSE];
  double para_Feature[NUM_OF_F][SIZE_FEATURE];
  double para_Line[NUM_OF_F][SIZE_LINE];

  MarginalizationInfo* last_marginalization_info = nullptr;
  std::vector<double*> last_marginalization_parameter_blocks;

  /// Frames seen while INITIAL, by time; their pre-integrations are owned here.
  std::map<double, ImageFrame> all_image_frame;
  /// Calibrates the extrinsic rotation while extrinsicMode() is 2.
  InitialEXRotation initial_ex_rotation;
  /// Exact time of the frame in each slot (Headers hold it rounded to nanoseconds).
  double slot_time[WINDOW_SIZE + 1];

  /// 0 fixed extrinsic, 1 refined in the window problem, 2 rotation still being calibrated
  /// (becomes 1 once calibrated).
  int extrinsicMode() const { return extrinsic_mode_; }

  // Statistics of the run and of the last image.
  FrameTiming last_timing;
  Failure last_failure = Failure::NONE;
  int reset_count = 0;
  int initialization_count = 0;
  int initialization_attempts = 0;
  /// Time of the image of the last successful initialization (−1: none yet).
  double initialized_at = -1;
  /// Why the last initialization attempt failed (empty after a success).
  std::string init_failure;
  int solve_count = 0;
  /// Iterations of the last solve (iteration 0 included) and how many of its steps were rejected.
  int last_solve_iterations = 0;
  int last_solve_rejected = 0;
  /// Triangulated lines taken out of the problem for too narrow a spread of viewing planes.
  long weak_line_count = 0;
  int margin_old_count = 0;
  int margin_second_new_count = 0;

 private:
  struct ImuSample {
    double t;
    Eigen::Vector3d acc, gyr;
  };
  struct ImageInput {
    double t;
    PointMap points;
    LineMap lines;
  };

  void resetWindow();
  void drainQueues();
  void processInitial(const PointMap& points, double t);
  void calibrateExtrinsicRotation();
  void applyExtrinsic();
  void output(double t);
  bool nonLinearStep();
  void untriangulateWeakLines();
  double planeSpread(const lineFeaturePerId& it) const;
  void vector2double();
  void double2vector();
  void landmarks2double();
  bool optimization();
  void anchorGauge();
  void marginalizeOld();
  void marginalizeSecondNew();
  void replacePrior(MarginalizationInfo* info, const std::unordered_map<long, double*>& addr_shift);
  ceres::CostFunction* takePointFactor(int feature_id, int k);
  void releaseSolveFactors();
  void slideWindow();
  Failure failureDetection() const;
  void resetAfterFailure(Failure failure);
  int trackedFeatureCount() const;
  void deleteFrameRecords();

  Initializer initializer_;
  ImageHook image_hook_;
  bool publish_ = false;
  // The extrinsic a reset returns to: the settings', or the calibrated rotation.
  int extrinsic_mode_ = 0;
  Eigen::Matrix3d base_ric_ = Eigen::Matrix3d::Identity();
  Eigen::Vector3d base_tic_ = Eigen::Vector3d::Zero();
  double last_attempt_t_ = -1;
  // Shared by every residual of every problem and by the marginalization records; owned here.
  ceres::LossFunction* point_loss_;
  ceres::LossFunction* line_loss_;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // Ceres's LocalParameterization interface
  ceres::LocalParameterization* pose_parameterization_;
  ceres::LocalParameterization* line_parameterization_;
#pragma GCC diagnostic pop

  // Solvable tracks in the parameter blocks of the current problem (at most NUM_OF_F each) and
  // whether their values could enter it.
  int num_points_ = 0;
  int num_lines_ = 0;
  std::vector<char> point_usable_;
  std::vector<char> line_usable_;

  // Cost functions of the last window problem, owned here rather than by the problem: the point
  // factors of tracks anchored in the oldest frame serve again as the residuals that
  // marginalizeOld offers (the same observations at the same blocks), so they are neither built
  // nor freed twice. Entries handed over are null; the rest are freed once the leaving frame is
  // marginalized. anchored_point_factors_: feature id of a track anchored in slot 0 → index in
  // solve_factors_ of the factor of its observation 1 (the others follow in order) and their count.
  std::vector<ceres::CostFunction*> solve_factors_;
  std::unordered_map<int, std::pair<size_t, int>> anchored_point_factors_;

  // IMU state between samples.
  bool first_imu_ = false;
  Eigen::Vector3d acc_0_ = Eigen::Vector3d::Zero(), gyr_0_ = Eigen::Vector3d::Zero();
  IntegrationBase* tmp_pre_integration_ = nullptr;

  // Queues of the node-style input.
  std::deque<ImuSample> imu_queue_;
  std::deque<ImageInput> image_queue_;
  double last_imu_t_ = -1;
  double last_image_t_ = -1;
  double current_t_ = -1;  // time of the last IMU sample integrated

  // The newest frame after the previous image (jump tests) and the oldest before the solve
  // (gauge anchor).
  Eigen::Vector3d last_P_newest_ = Eigen::Vector3d::Zero(), prior_P0_;
  Eigen::Matrix3d last_R_newest_ = Eigen::Matrix3d::Identity(), prior_R0_;
};
