// Loop closure per keyframe and the 4-DoF pose graph.
//
// Loop detection on the simulated room: 8 laps of the simulator's trajectory, every 7th frame a
// keyframe (275 in all; a lap is 240 frames, so a revisit sees its place from a pose up to
// three frames away, not from the same one), each with its rendered image and the frame's
// point observations as window points (see tests/support/room_keyframes.h), the build's
// BRIEF pattern file and vocabulary, the settings' camera. The first 7 laps (241 keyframes)
// fill the detector's database outside the timing; the 34 keyframes of the last lap are timed:
//   ExtractBrief        KeyFrame::extractBrief (pattern file read, FAST, BRIEF), one keyframe;
//   BowConversion       the vocabulary's bag-of-words and feature vectors of its descriptors;
//   StartLoopClosure    LoopClosure::startLoopClosure as a whole: conversion, database query,
//                       islands, temporal window and, for a candidate, the geometric check;
//   Verification        KeyFrame::findConnectionWithOldFrame against the detected old
//                       keyframe, over the loops the last lap finds;
//   PerKeyframe         all of it in the host's order, one keyframe after the other: the
//                       detection time per keyframe. Target: under 20 ms.
// Counters of PerKeyframe: loops found, verified (more than MIN_LOOP_NUM = 25 matches after
// the PnP), false (partner more than 1 m from the keyframe's true place), and the slowest
// keyframe.
//
// Pose graph: KeyFrameDatabase::optimize4DoFLoopPoseGraph over a store of 1000 keyframes on a
// drifting circle (odometry = truth turned and shifted by a drift growing with the index, as in
// tests/pose_graph_test.cpp) whose last keyframe closes a loop with keyframe 10: 990 keyframes
// in the graph, four odometry edges each. SOLVER_TIME is set high, so the 5 iterations, not the
// clock, end the solve. Target: under 50 ms.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "loop-closure/keyframe_database.h"
#include "loop-closure/loop_closure.h"
#include "parameters.h"
#include "support/room_keyframes.h"
#include "utility/utility.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

const int kLaps = 8;
const int kStep = 7;
const int kMinLoopNum = 25;  // the settings file's "min_loop_num"
const double kFalseLoopDistance = 1.0;
const int kPoseGraphKeyframes = 1000;
const int kPoseGraphPartner = 10;

const char* const kPattern = MIRTAL_BRIEF_PATTERN_FILE;

struct Data {
  std::unique_ptr<mirtal_test::RoomKeyframes> room;
  std::vector<std::unique_ptr<KeyFrame>> keyframes;  // BRIEF extracted
  size_t first_query = 0;                             // the last lap starts here
  std::vector<std::pair<size_t, size_t>> loops;       // (current, old) found in the last lap
  double corners = 0;                                 // FAST corners per keyframe
};

// Keyframes of the last lap, from the simulator's frame times (frame k at k / frame_rate, k from
// 0 to ⌊duration · frame_rate⌋) without simulating: the timed passes need their count up front.
size_t queries() {
  const double rate = sim::Options().frame_rate;
  const long frames = static_cast<long>(std::floor(kLaps * sim::Trajectory::LAP_PERIOD * rate + 1e-9)) + 1;
  const long last_lap = static_cast<long>(std::ceil((kLaps - 1) * sim::Trajectory::LAP_PERIOD * rate - 1e-9));
  return static_cast<size_t>((frames - 1) / kStep - (last_lap + kStep - 1) / kStep + 1);
}

std::unique_ptr<LoopClosure> makeFront() {
  std::unique_ptr<LoopClosure> lc(new LoopClosure(MIRTAL_BRIEF_VOCABULARY_FILE, 752, 480));
  lc->initCameraModel(mirtal_test::projectSettingsFile());
  return lc;
}

// A front whose database holds the keyframes before the last lap.
std::unique_ptr<LoopClosure> filledFront(const Data& d) {
  std::unique_ptr<LoopClosure> lc = makeFront();
  for (size_t k = 0; k < d.first_query; k++) {
    std::vector<cv::Point2f> cur, old;
    int old_index = -1;
    lc->startLoopClosure(d.keyframes[k]->keypoints, d.keyframes[k]->descriptors, cur, old, old_index);
  }
  return lc;
}

Data& data() {
  static Data* d = [] {
    auto* out = new Data;
    MIN_LOOP_NUM = kMinLoopNum;
    std::fprintf(stderr, "rendering %d laps of the room, every %dth frame...\n", kLaps, kStep);
    out->room.reset(new mirtal_test::RoomKeyframes(mirtal_test::projectSettingsFile(),
                                                   kLaps * sim::Trajectory::LAP_PERIOD, kStep));
    const double lap_start = (kLaps - 1) * sim::Trajectory::LAP_PERIOD;
    for (size_t k = 0; k < out->room->size(); k++) {
      out->keyframes.push_back(out->room->makeKeyFrame(k, kPattern));
      out->keyframes.back()->extractBrief(out->keyframes.back()->image);
      out->corners += out->keyframes.back()->keypoints.size() - out->keyframes.back()->measurements.size();
      if (out->room->keyframes[k].t < lap_start) out->first_query = k + 1;
    }
    out->corners /= out->room->size();
    if (out->keyframes.size() - out->first_query != queries()) {
      std::fprintf(stderr, "the last lap holds %zu keyframes, not %zu\n", out->keyframes.size() - out->first_query, queries());
      std::abort();
    }
    std::unique_ptr<LoopClosure> lc = filledFront(*out);
    for (size_t k = out->first_query; k < out->keyframes.size(); k++) {
      std::vector<cv::Point2f> cur, old;
      int old_index = -1;
      if (lc->startLoopClosure(out->keyframes[k]->keypoints, out->keyframes[k]->descriptors, cur, old, old_index))
        out->loops.push_back({k, static_cast<size_t>(old_index)});
    }
    std::fprintf(stderr, "%zu keyframes, %.0f FAST corners each; %zu fill the database, %zu timed, %zu loops among them\n",
                 out->keyframes.size(), out->corners, out->first_query, out->keyframes.size() - out->first_query,
                 out->loops.size());
    return out;
  }();
  return *d;
}

void BM_ExtractBrief(benchmark::State& state) {
  const Data& d = data();
  size_t k = d.first_query;
  for (auto _ : state) {
    std::unique_ptr<KeyFrame> kf = d.room->makeKeyFrame(k, kPattern);
    kf->extractBrief(kf->image);
    benchmark::DoNotOptimize(kf->descriptors.data());
    if (++k == d.keyframes.size()) k = d.first_query;
  }
  state.counters["keypoints"] = d.corners;
}

void BM_BowConversion(benchmark::State& state) {
  const Data& d = data();
  const std::unique_ptr<LoopClosure> lc = makeFront();
  const BriefVocabulary& voc = *lc->demo.detector.getDatabase()->getVocabulary();
  size_t k = d.first_query;
  for (auto _ : state) {
    BoW::BowVector v;
    BoW::FeatureVector f;
    voc.transform(d.keyframes[k]->descriptors, v, f, 2);
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(f);
    if (++k == d.keyframes.size()) k = d.first_query;
  }
}

// One pass over the last lap per run (the detector's state moves on with every call).
void BM_StartLoopClosure(benchmark::State& state) {
  const Data& d = data();
  const std::unique_ptr<LoopClosure> lc = filledFront(d);
  size_t k = d.first_query, loops = 0;
  for (auto _ : state) {
    std::vector<cv::Point2f> cur, old;
    int old_index = -1;
    loops += lc->startLoopClosure(d.keyframes[k]->keypoints, d.keyframes[k]->descriptors, cur, old, old_index);
    k++;
  }
  state.counters["loops"] = static_cast<double>(loops);
}

void BM_Verification(benchmark::State& state) {
  const Data& d = data();
  if (d.loops.empty()) {
    state.SkipWithError("no loop found in the last lap");
    return;
  }
  const std::unique_ptr<LoopClosure> lc = makeFront();
  size_t i = 0;
  double matches = 0;
  for (auto _ : state) {
    KeyFrame& cur = *d.keyframes[d.loops[i].first];
    std::vector<cv::Point2f> old, old_norm;
    Vector3d T;
    Matrix3d R;
    cur.findConnectionWithOldFrame(d.keyframes[d.loops[i].second].get(), old, old_norm, T, R, lc->demo.detector.m_camera);
    matches += old.size();
    benchmark::DoNotOptimize(T);
    i = (i + 1) % d.loops.size();
  }
  state.counters["matches"] = matches / state.iterations();
}

void BM_PerKeyframe(benchmark::State& state) {
  const Data& d = data();
  const std::unique_ptr<LoopClosure> lc = filledFront(d);
  std::vector<std::unique_ptr<KeyFrame>> fresh;  // the keyframes of this pass
  size_t k = d.first_query;
  int loops = 0, verified = 0, false_loops = 0;
  double slowest = 0, extract = 0, start = 0, verify = 0;
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    fresh.push_back(d.room->makeKeyFrame(k, kPattern));
    KeyFrame& kf = *fresh.back();
    kf.extractBrief(kf.image);
    const Clock::time_point t1 = Clock::now();
    std::vector<cv::Point2f> cur, old;
    int old_index = -1;
    const bool found = lc->startLoopClosure(kf.keypoints, kf.descriptors, cur, old, old_index);
    const Clock::time_point t2 = Clock::now();
    if (found) {
      std::vector<cv::Point2f> measurements_old, measurements_old_norm;
      Vector3d T;
      Matrix3d R;
      kf.findConnectionWithOldFrame(d.keyframes[old_index].get(), measurements_old, measurements_old_norm, T, R,
                                    lc->demo.detector.m_camera);
      loops++;
      verified += static_cast<int>(measurements_old.size()) > MIN_LOOP_NUM;
      false_loops += (d.room->keyframes[old_index].p_w_b - d.room->keyframes[k].p_w_b).norm() > kFalseLoopDistance;
    }
    const Clock::time_point t3 = Clock::now();
    extract += ms(t0, t1);
    start += ms(t1, t2);
    verify += ms(t2, t3);
    slowest = std::max(slowest, ms(t0, t3));
    k++;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["extract_ms"] = extract / n;
  state.counters["start_ms"] = start / n;
  state.counters["verify_ms"] = verify / n;
  state.counters["loops"] = loops;
  state.counters["verified"] = verified;
  state.counters["false"] = false_loops;
  state.counters["slowest_ms"] = slowest;
}

// The drifting circle: true pose of keyframe k at angle θ_k = 2π (k − 10) / 989 on a circle of
// radius 10 m (waves in height, pitch and roll, yaw along the tangent), keyframe 999 back at the
// place of keyframe 10; odometry = truth turned by 0.012° · k of yaw and shifted by
// (2, −1.5, 0.4) mm · k.
struct DriftingCircle {
  static double theta(int k) { return 2 * M_PI * (k - kPoseGraphPartner) / (kPoseGraphKeyframes - 1 - kPoseGraphPartner); }
  static Vector3d truePosition(int k) {
    const double th = theta(k);
    return Vector3d(10 * std::cos(th), 10 * std::sin(th), 0.3 * std::sin(3 * th));
  }
  static Matrix3d trueRotation(int k) {
    const double th = theta(k);
    return Utility::ypr2R(Vector3d(th * 180 / M_PI + 90, 3 * std::sin(2 * th), 2 * std::cos(5 * th)));
  }
  static Matrix3d drift(int k) { return Utility::ypr2R(Vector3d(0.012 * k, 0, 0)); }
  static Vector3d shift(int k) { return Vector3d(0.002, -0.0015, 0.0004) * k; }
  static Vector3d odoPosition(int k) { return drift(k) * truePosition(k) + shift(k); }
  static Matrix3d odoRotation(int k) { return drift(k) * trueRotation(k); }
  // The truth in the world where the loop partner's odometry pose is exact (the graph's anchor).
  static Vector3d expectedPosition(int k) { return drift(kPoseGraphPartner) * truePosition(k) + shift(kPoseGraphPartner); }
};

void BM_PoseGraph(benchmark::State& state) {
  SOLVER_TIME = 10.0;  // the iteration limit ends the solve
  KeyFrameDatabase db;
  cv::Mat image(4, 4, CV_8UC1, cv::Scalar(0));
  for (int k = 0; k < kPoseGraphKeyframes; k++) {
    KeyFrame* kf = new KeyFrame(0.1 * k, DriftingCircle::odoPosition(k), DriftingCircle::odoRotation(k),
                                DriftingCircle::odoPosition(k), DriftingCircle::odoRotation(k), image, kPattern);
    kf->global_index = k;
    db.add(kf);
  }
  const int j = kPoseGraphKeyframes - 1, i = kPoseGraphPartner;
  KeyFrame* cur = db.getKeyframe(j);
  cur->detectLoop(i);
  const Matrix3d R_i = DriftingCircle::trueRotation(i), R_j = DriftingCircle::trueRotation(j);
  cur->updateLoopConnection(R_i.transpose() * (DriftingCircle::truePosition(j) - DriftingCircle::truePosition(i)),
                            Eigen::Quaterniond(R_i.transpose() * R_j),
                            Utility::R2ypr(R_j).x() - Utility::R2ypr(R_i).x());
  db.getKeyframe(i)->is_looped = true;
  db.addLoop(i);

  Vector3d t;
  Matrix3d r;
  for (auto _ : state) {
    db.optimize4DoFLoopPoseGraph(j, t, r);
    benchmark::DoNotOptimize(t);
  }
  Vector3d p;
  Matrix3d R;
  db.getKeyframe(j)->getPose(p, R);
  state.counters["end_error_m"] = (p - DriftingCircle::expectedPosition(j)).norm();
  state.counters["odometry_end_error_m"] = (DriftingCircle::odoPosition(j) - DriftingCircle::expectedPosition(j)).norm();
}

// Records each run's time for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
        times[r.run_name.str()] = r.GetAdjustedRealTime();
        for (const auto& c : r.counters) counters[r.run_name.str() + "/" + c.first] = c.second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // in the runs' unit (ms)
  std::map<std::string, double> counters;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto iterations = static_cast<benchmark::IterationCount>(queries());
  benchmark::RegisterBenchmark("LoopDetection/ExtractBrief", BM_ExtractBrief)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("LoopDetection/BowConversion", BM_BowConversion)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("LoopDetection/StartLoopClosure", BM_StartLoopClosure)
      ->Iterations(iterations)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("LoopDetection/Verification", BM_Verification)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("LoopDetection/PerKeyframe", BM_PerKeyframe)
      ->Iterations(iterations)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PoseGraph/1000_keyframes", BM_PoseGraph)->Unit(benchmark::kMillisecond);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Run names may carry suffixes ("/iterations:34"): the first run whose name starts with it.
  const auto lookup = [](const std::map<std::string, double>& m, const std::string& name, const std::string& key) {
    for (const auto& e : m) {
      if (e.first.compare(0, name.size(), name) != 0) continue;
      if (key.empty() || (e.first.size() > key.size() &&
                          e.first.compare(e.first.size() - key.size(), key.size(), key) == 0))
        return e.second;
    }
    return static_cast<double>(NAN);
  };
  const auto t = [&](const std::string& name) { return lookup(reporter.times, name, ""); };
  const auto c = [&](const std::string& name, const std::string& counter) {
    return lookup(reporter.counters, name, "/" + counter);
  };
  const auto verdict = [](double ms, double target) { return std::isnan(ms) ? "not run" : ms < target ? "met" : "NOT met"; };
  // Without a detection benchmark in the run, the sequence is never rendered.
  const bool detection = !std::isnan(t("LoopDetection/"));
  const Data* d = detection ? &data() : nullptr;
  const double loop_share = detection ? static_cast<double>(d->loops.size()) / queries() : NAN;
  if (detection) std::printf("\nloop detection per keyframe (room, %.0f FAST corners a keyframe; target < 20 ms):\n", d->corners);
  if (detection) {
  std::printf("  BRIEF extraction     %7.2f ms\n", t("LoopDetection/ExtractBrief"));
  std::printf("  bag-of-words         %7.2f ms\n", t("LoopDetection/BowConversion"));
  std::printf("  startLoopClosure     %7.2f ms  (conversion, query, islands, geometric check)\n",
              t("LoopDetection/StartLoopClosure"));
  std::printf("  verification         %7.2f ms  per loop, %zu loops in %zu keyframes\n", t("LoopDetection/Verification"),
              d->loops.size(), queries());
  std::printf("  sum                  %7.2f ms\n", t("LoopDetection/ExtractBrief") + t("LoopDetection/StartLoopClosure") +
                                                        loop_share * t("LoopDetection/Verification"));
  std::printf("  whole, measured      %7.2f ms  (%s) = extraction %.2f + startLoopClosure %.2f + verification %.2f;\n"
              "                       slowest keyframe %.2f ms; loops %.0f, verified %.0f, false %.0f\n",
              t("LoopDetection/PerKeyframe"), verdict(t("LoopDetection/PerKeyframe"), 20.0),
              c("LoopDetection/PerKeyframe", "extract_ms"), c("LoopDetection/PerKeyframe", "start_ms"),
              c("LoopDetection/PerKeyframe", "verify_ms"),
              c("LoopDetection/PerKeyframe", "slowest_ms"), c("LoopDetection/PerKeyframe", "loops"),
              c("LoopDetection/PerKeyframe", "verified"), c("LoopDetection/PerKeyframe", "false"));
  }
  std::printf("\n4-DoF pose graph over %d keyframes (target < 50 ms): %7.2f ms (%s); loop keyframe error %.3f m "
              "(odometry %.3f m)\n",
              kPoseGraphKeyframes, t("PoseGraph/1000_keyframes"), verdict(t("PoseGraph/1000_keyframes"), 50.0),
              c("PoseGraph/1000_keyframes", "end_error_m"), c("PoseGraph/1000_keyframes", "odometry_end_error_m"));
  return 0;
}
