// play_sequence: plays a simulated sequence through the host's window estimator as fast as it
// can, writes the pose result file and the simulator's ground truth (same eight-field format),
// and prints the absolute trajectory error after the 4-DoF alignment (yaw and translation) and
// the back end's time per frame.
//
//   play_sequence [--scene room|corridor] [--points-only] [--seed N] [--duration S]
//                 [--output DIR] [--config FILE] [--extrinsic 0|1|2] [--max-points N]
//                 [--max-lines N] [--pixel-noise PX] [--loop on|off] [--verbose]
//
// With --loop on, the host's loop closure runs beside the window estimator (its own loop and
// pose-graph threads; vocabulary and BRIEF pattern file of this build), the keyframes' images
// are rendered as they are needed, the pose result file carries the drift-corrected poses, and
// the loop-corrected keyframe path goes to huxo_result_loop.txt. The program then also prints
// the trajectory error of the keyframes without loop closure (their odometry poses) and with it
// (their corrected poses) at the same stamps, the loops found and verified, the loop detection
// time per keyframe with its parts and the pose-graph solve time.
//
// With a ROS master reachable the program runs as node "mirtal_estimator", advertises the
// output topics on its private node handle and publishes after every image; without one it
// only writes the files. The settings file (default: the example under config/) gives the
// camera, the extrinsic, the IMU noise and the solver budget to both the simulator and the
// estimator; the output folder replaces its output path.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <ros/console.h>
#include <ros/ros.h>

#include "host/loop_closure_host.h"
#include "host/window_estimator.h"
#include "parameters.h"
#include "sim/evaluation.h"
#include "sim/ground_truth.h"
#include "sim/scene.h"
#include "sim/simulator.h"
#include "tools/playback.h"
#include "utility/visualization.h"

namespace {

struct Arguments {
  sim::Options sim;
  std::string output = "play_sequence_output";
  std::string config = MIRTAL_DEFAULT_CONFIG;
  int extrinsic = -1;  // the settings' mode
  bool loop = false;
  bool verbose = false;
};

void usage(std::ostream& out) {
  out << "usage: play_sequence [--scene room|corridor] [--points-only] [--seed N] [--duration S]\n"
         "                     [--output DIR] [--config FILE] [--extrinsic 0|1|2] [--max-points N]\n"
         "                     [--max-lines N] [--pixel-noise PX] [--loop on|off] [--verbose]\n"
         "  --scene       point-rich room (default) or line-rich, point-poor corridor\n"
         "  --points-only no line observations\n"
         "  --seed        noise and tracking seed (default 1)\n"
         "  --duration    seconds of sequence (default 30)\n"
         "  --output      folder of huxo_result_no_loop.txt and ground_truth.txt\n"
         "                (default ./play_sequence_output)\n"
         "  --config      settings file (default " MIRTAL_DEFAULT_CONFIG ")\n"
         "  --extrinsic   override estimate_extrinsic: 0 fixed, 1 refined, 2 calibrated\n"
         "  --max-points  points tracked per frame (default 150)\n"
         "  --max-lines   lines tracked per frame (default 40)\n"
         "  --pixel-noise pixel noise of the observations, standard deviation (default 0.5)\n"
         "  --loop        loop closure on or off (default off); on also writes huxo_result_loop.txt\n"
         "  --verbose     estimator log at info level and the feature manager's window traces\n"
         "                (default: warnings and errors only)\n";
}

// Parses argv; throws std::invalid_argument naming a bad option or value.
Arguments parse(int argc, char** argv) {
  Arguments a;
  a.sim.duration = 30.0;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(opt + " needs a value");
      return argv[++i];
    };
    auto number = [&](const std::string& v) {
      size_t used = 0;
      double d = 0;
      try {
        d = std::stod(v, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != v.size() || v.empty()) throw std::invalid_argument(opt + ": \"" + v + "\" is not a number");
      return d;
    };
    if (opt == "--scene") {
      const std::string v = value();
      const auto kind = sim::sceneFromName(v);
      if (!kind || (*kind != sim::SceneKind::ROOM && *kind != sim::SceneKind::CORRIDOR))
        throw std::invalid_argument("--scene: \"" + v + "\" is not room or corridor");
      a.sim.scene = *kind;
    } else if (opt == "--points-only") {
      a.sim.points_only = true;
    } else if (opt == "--seed") {
      const std::string v = value();
      const double d = number(v);
      if (d < 0 || d != static_cast<double>(static_cast<std::uint64_t>(d)))
        throw std::invalid_argument("--seed: \"" + v + "\" is not a non-negative integer");
      a.sim.seed = static_cast<std::uint64_t>(d);
    } else if (opt == "--duration") {
      const std::string v = value();
      a.sim.duration = number(v);
      if (!(a.sim.duration > 0) || a.sim.duration > 3600)
        throw std::invalid_argument("--duration: " + v + " is not in (0, 3600] seconds");
    } else if (opt == "--output") {
      a.output = value();
    } else if (opt == "--config") {
      a.config = value();
    } else if (opt == "--extrinsic") {
      const std::string v = value();
      if (v != "0" && v != "1" && v != "2") throw std::invalid_argument("--extrinsic: \"" + v + "\" is not 0, 1 or 2");
      a.extrinsic = std::stoi(v);
    } else if (opt == "--max-points" || opt == "--max-lines") {
      const std::string v = value();
      const double d = number(v);
      if (d < 0 || d > 100000 || d != static_cast<int>(d))
        throw std::invalid_argument(opt + ": \"" + v + "\" is not a count");
      (opt == "--max-points" ? a.sim.max_points : a.sim.max_lines) = static_cast<int>(d);
    } else if (opt == "--pixel-noise") {
      const std::string v = value();
      a.sim.pixel_noise = number(v);
      if (!(a.sim.pixel_noise >= 0) || a.sim.pixel_noise > 100)
        throw std::invalid_argument("--pixel-noise: " + v + " is not in [0, 100] pixels");
    } else if (opt == "--loop") {
      const std::string v = value();
      if (v != "on" && v != "off") throw std::invalid_argument("--loop: \"" + v + "\" is not on or off");
      a.loop = v == "on";
    } else if (opt == "--verbose") {
      a.verbose = true;
    } else {
      throw std::invalid_argument("unknown option \"" + opt + "\"");
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  // ROS takes its own remapping arguments (name:=value) out of argv first.
  ros::init(argc, argv, "mirtal_estimator", ros::init_options::NoSigintHandler);
  Arguments args;
  try {
    args = parse(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << "play_sequence: " << e.what() << "\n";
    usage(std::cerr);
    return 2;
  }
  if (!args.verbose && ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Warn))
    ros::console::notifyLoggerLevelsChanged();

  std::error_code ec;
  std::filesystem::create_directories(args.output, ec);
  if (ec) {
    std::cerr << "play_sequence: output folder \"" << args.output << "\" cannot be created: " << ec.message() << "\n";
    return 1;
  }

  // The simulator checks the settings file itself and says what is wrong with it.
  std::unique_ptr<sim::Simulator> simulator;
  try {
    simulator = std::make_unique<sim::Simulator>(args.config, args.sim);
  } catch (const std::exception& e) {
    std::cerr << "play_sequence: " << e.what() << "\n";
    return 1;
  }

  const bool with_ros = ros::master::check();
  std::unique_ptr<ros::NodeHandle> node;
  if (with_ros) {
    node = std::make_unique<ros::NodeHandle>("~");
    node->setParam("config_file", args.config);
    readParameters(*node);
  } else {
    readParametersFromFile(args.config);
  }
  HUXO_RESULT_PATH = args.output + "/huxo_result_no_loop.txt";
  EX_CALIB_RESULT_PATH = args.output + "/ex_calib_result.yaml";
  std::ofstream(HUXO_RESULT_PATH, std::ios::out | std::ios::trunc).close();
  if (args.extrinsic >= 0) ESTIMATE_EXTRINSIC = args.extrinsic;
  if (ESTIMATE_EXTRINSIC == 2 && (RIC.empty() || TIC.empty())) {
    RIC.assign(1, Eigen::Matrix3d::Identity());
    TIC.assign(1, Eigen::Vector3d::Zero());
  } else if (ESTIMATE_EXTRINSIC == 2) {
    RIC[0].setIdentity();
    TIC[0].setZero();
  }

  WindowEstimator host;
  host.setParameter();
  if (with_ros) {
    registerPub(*node);
    host.setPublish(true);
  }
  LOOP_CLOSURE = args.loop ? 1 : 0;
  std::unique_ptr<LoopClosureHost> loop;
  if (args.loop) {
    try {
      loop = std::make_unique<LoopClosureHost>(MIRTAL_BRIEF_VOCABULARY_FILE, MIRTAL_BRIEF_PATTERN_FILE, args.config,
                                               IMAGE_COL, IMAGE_ROW);
    } catch (const std::exception& e) {
      std::cerr << "play_sequence: loop closure: " << e.what() << "\n";
      return 1;
    }
    loop->setImageSource(playback::frameImages(*simulator));
    loop->attach(host);
    if (with_ros) loop->advertise(*node);
  }

  std::cout << "scene " << sim::sceneName(args.sim.scene) << (args.sim.points_only ? ", points only" : ", points and lines")
            << ", seed " << args.sim.seed << ", " << args.sim.duration << " s, pixel noise " << args.sim.pixel_noise
            << " px, loop closure " << (args.loop ? "on" : "off") << ", "
            << (with_ros ? "publishing on ROS" : "no ROS master: files only") << std::endl;

  // The feature manager traces every window slide on standard output; unless verbose, those
  // lines go to /dev/null while the sequence plays, so that the summary stands alone.
  std::cout.flush();
  std::fflush(stdout);
  const int saved_stdout = args.verbose ? -1 : ::dup(STDOUT_FILENO);
  if (saved_stdout >= 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDOUT_FILENO);
      ::close(null_fd);
    }
  }
  // Progress on standard error, one line every few seconds of wall time.
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_progress = Clock::now();
  const double sequence_end = simulator->frames().empty() ? 0.0 : simulator->frames().back().t;
  const playback::Run run = playback::play(*simulator, host, [&](const sim::Frame& f) {
    if (with_ros) ros::spinOnce();
    if (Clock::now() - last_progress < std::chrono::seconds(3)) return;
    last_progress = Clock::now();
    if (loop)
      std::fprintf(stderr, "progress: %.1f of %.1f s, %d keyframes (%d processed), loops %d found, %d verified\n", f.t,
                   sequence_end, loop->keyframesQueued(), loop->keyframesProcessed(), loop->loopsFound(),
                   loop->loopsVerified());
    else
      std::fprintf(stderr, "progress: %.1f of %.1f s\n", f.t, sequence_end);
  });
  // The keyframes still queued are processed and the last loop's solve finished.
  if (loop) loop->stop(true);
  std::cout.flush();
  std::fflush(stdout);
  if (saved_stdout >= 0) {
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
  }

  const std::string truth_path = args.output + "/ground_truth.txt";
  try {
    simulator->writeGroundTruth(truth_path);
  } catch (const std::exception& e) {
    std::cerr << "play_sequence: " << e.what() << "\n";
    return 1;
  }

  std::printf("frames %d, features in view per frame: %.1f points, %.1f lines\n", run.frames, run.mean_points,
              run.mean_lines);
  if (run.init_times.empty()) {
    std::printf("never initialized (%s)\n", host.init_failure.empty() ? "no attempt" : host.init_failure.c_str());
    return 3;
  }
  std::printf("initialized at %.2f s; %d initialization(s), %d reset(s); final state %s\n", run.init_times.front(),
              static_cast<int>(run.init_times.size()), run.resets,
              run.final_state == Estimator::NON_LINEAR ? "NON_LINEAR" : "INITIAL");

  // The file as written, read back; after a reset only the part since the last initialization
  // shares one world frame.
  std::vector<sim::StampedPose> estimate;
  try {
    estimate = playback::since(sim::readPoseFile(HUXO_RESULT_PATH), run.init_times.back());
    const sim::TrajectoryError e = sim::trajectoryError(estimate, simulator->groundTruth());
    std::printf("ATE%s %s: RMSE %.4f m = %.3f %% of %.2f m travelled (max %.4f m, %d poses)\n",
                loop ? " of the pose result file (newest poses, drift-corrected)" : "",
                run.init_times.size() > 1 ? "since the last initialization" : "of the run", e.rmse,
                100.0 * e.relative(), e.distance, e.max_error, e.matched);
    std::printf("scale error %.3f %%, gravity error mean %.3f deg, max %.3f deg\n", 100.0 * (e.scale - 1.0),
                e.gravity_mean_deg, e.gravity_max_deg);
  } catch (const std::exception& e) {
    std::printf("no trajectory error: %s\n", e.what());
  }
  std::printf("back end per frame (optimization + marginalization): median %.2f ms, p95 %.2f ms over %d frames "
              "(CPU time median %.2f ms, p95 %.2f ms)\n",
              playback::percentile(run.back_end_ms, 0.5), playback::percentile(run.back_end_ms, 0.95),
              static_cast<int>(run.back_end_ms.size()), playback::percentile(run.back_end_cpu_ms, 0.5),
              playback::percentile(run.back_end_cpu_ms, 0.95));
  double iterations = 0, rejected = 0;
  for (int n : run.iterations) iterations += n;
  for (int n : run.rejected) rejected += n;
  const double solves = std::max<size_t>(1, run.iterations.size());
  std::printf("  optimization median %.2f ms, marginalization median %.2f ms; per solve %.2f iterations "
              "(%.2f steps rejected); %.1f points and %.1f lines in the window on average\n",
              playback::percentile(run.solve_ms, 0.5), playback::percentile(run.margin_ms, 0.5),
              iterations / solves, rejected / solves, run.mean_solvable_points, run.mean_solvable_lines);
  if (loop) {
    const std::string loop_path = args.output + "/huxo_result_loop.txt";
    std::vector<LoopClosureHost::KeyframeTiming> timings = loop->keyframeTimings();
    const auto part = [&](double LoopClosureHost::KeyframeTiming::*field, double q) {
      std::vector<double> v;
      for (const LoopClosureHost::KeyframeTiming& t : timings) v.push_back(t.*field);
      return playback::percentile(v, q);
    };
    std::vector<double> totals, verifications;
    for (const LoopClosureHost::KeyframeTiming& t : timings) {
      totals.push_back(t.total());
      if (t.verification > 0) verifications.push_back(t.verification);
    }
    std::printf("loop closure: %d keyframes, loops found %d, verified %d\n", loop->keyframesProcessed(),
                loop->loopsFound(), loop->loopsVerified());
    try {
      const playback::LoopResult r = playback::evaluateLoopClosure(*loop, *simulator, run.init_times.back());
      sim::writePoseFile(loop_path, r.corrected);
      const double gain = r.odometry_error.rmse > 0 ? 1.0 - r.corrected_error.rmse / r.odometry_error.rmse : 0.0;
      std::printf("ATE at %d keyframe stamps: without loop closure (odometry) RMSE %.4f m (max %.4f m), "
                  "with loop closure RMSE %.4f m (max %.4f m): %.1f %% lower\n",
                  r.corrected_error.matched, r.odometry_error.rmse, r.odometry_error.max_error,
                  r.corrected_error.rmse, r.corrected_error.max_error, 100.0 * gain);
      if (!r.loop_distances.empty())
        std::printf("  accepted loops: true distance between the two places at most %.3f m; error of the stored "
                    "relation at most %.3f m and %.2f deg\n",
                    r.max_loop_distance, r.max_relation_error, r.max_relation_yaw_error);
    } catch (const std::exception& e) {
      std::printf("no keyframe trajectory error: %s\n", e.what());
    }
    std::printf("loop detection per keyframe: median %.2f ms, p95 %.2f ms, max %.2f ms over %zu keyframes\n",
                playback::percentile(totals, 0.5), playback::percentile(totals, 0.95), playback::percentile(totals, 1.0),
                totals.size());
    std::printf("  medians: BRIEF extraction %.2f ms, bag-of-words conversion %.2f ms, query and geometric check "
                "%.2f ms; verification %.2f ms per candidate (median of %zu)\n",
                part(&LoopClosureHost::KeyframeTiming::extraction, 0.5),
                part(&LoopClosureHost::KeyframeTiming::conversion, 0.5),
                part(&LoopClosureHost::KeyframeTiming::query, 0.5), playback::percentile(verifications, 0.5),
                verifications.size());
    const std::vector<LoopClosureHost::SolveTiming> solves = loop->solveTimings();
    std::vector<double> solve_ms;
    int store_size = 0;
    for (const LoopClosureHost::SolveTiming& s : solves) {
      solve_ms.push_back(s.ms);
      store_size = std::max(store_size, s.keyframes);
    }
    std::printf("pose graph: %zu solves, median %.2f ms, max %.2f ms, up to %d keyframes in the store\n",
                solves.size(), playback::percentile(solve_ms, 0.5), playback::percentile(solve_ms, 1.0), store_size);
    std::printf("loop-corrected keyframe path %s\n", loop_path.c_str());
  }
  std::printf("pose result %s\nground truth %s\n", HUXO_RESULT_PATH.c_str(), truth_path.c_str());
  return 0;
}
