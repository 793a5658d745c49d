// Window slide (removeBackShiftDepth, removeBack, removeFront), line outlier tests and track
// removal, on hand-built tracks and on a synthetic sequence with known structure.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ros/ros.h>

#include "feature_manager.h"
#include "support/ros_master.h"
#include "support/window_scene.h"

// Drives FeatureManager through its window slides and removal methods and checks the point and
// line tracks that remain. SlidingSequence feeds generated frames through add, triangulate and
// slide, then compares the tracks with the known world geometry after each step. The other tests
// push small tracks straight into fm.feature and fm.linefeature, make one call and inspect the
// lists. Slots tie everything together: observation k of a track belongs to slot start_frame + k,
// so poses and tracks have to slide in step. The slide methods print a trace to standard output,
// which the tests capture and in several cases compare exactly.
MIRTAL_USE_ROS_MASTER();

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using mirtal_test::FeatureStream;
using mirtal_test::LineObservations;
using mirtal_test::PointObservations;
using mirtal_test::Segment;
using mirtal_test::WindowPoses;
using mirtal_test::WindowScene;

// Fills the line of the "line not a number" row. Comparisons with NaN are false, so that row shows
// that such a line is erased and does not slip past the limits.
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Standard output without rosconsole's own lines (it prints debug messages there too).
std::string withoutConsoleLines(std::string out) {
  // Each pass cuts one coloured console line, from its first escape sequence through the reset
  // sequence and newline. A cut removes at least the escape found, so the loop ends.
  for (size_t b; (b = out.find("\x1B[")) != std::string::npos;) {
    // The search starts at b + 1 so that the opening escape cannot be matched as its own end. The
    // reset sequence with its newline is five characters long, hence e + 5 below; without a reset,
    // everything from b on is dropped.
    const size_t e = out.find("\x1B[0m\n", b + 1);
    out.erase(b, e == std::string::npos ? std::string::npos : e + 5 - b);
  }
  return out;
}

// Same 3-D line: parallel directions and the same point closest to the origin.
::testing::AssertionResult sameLine(const Vector6d& plk, const Vector3d& a, const Vector3d& b, double tol) {
  // The vector holds the moment n in its first three entries and the direction v in its last
  // three, with n = p × v for a point p on the line.
  const Vector3d v = plk.tail<3>(), n = plk.head<3>();
  const Vector3d d = (b - a).normalized();
  // The norm of the cross product is the sine of the angle between the directions, so opposite
  // directions count as parallel and the scale of plk does not matter.
  const double dir_err = v.normalized().cross(d).norm();
  const Vector3d closest_truth = a - a.dot(d) * d;
  // With n = p × v, v × n / |v|² is p minus its part along v, which is the point closest to the
  // origin. A zero direction gives NaN here, and the comparison below then reports a failure.
  const Vector3d closest = v.cross(n) / v.squaredNorm();
  // The error is absolute for lines within one unit of the origin and relative beyond that, so
  // distant lines are not held to a tighter relative tolerance.
  const double pt_err = (closest - closest_truth).norm() / std::max(1.0, closest_truth.norm());
  if (dir_err < tol && pt_err < tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "direction error " << dir_err << ", closest-point error " << pt_err;
}

// Observation k gets x = 0.01 · k, so a test can tell from x which original observations are left
// after a slide. The default depth of −1 stands for a point not yet triangulated.
FeaturePerId pointTrack(int id, int start, int observations, double depth = -1.0) {
  FeaturePerId t(id, start);
  for (int k = 0; k < observations; ++k) t.feature_per_frame.emplace_back(Vector3d(0.01 * k, 0.02 * id, 1.0));
  t.estimated_depth = depth;
  return t;
}

// The line and the triangulated flag are set independently, so a test can build an untriangulated
// track that still holds a line, or a flagged one with an invalid line.
lineFeaturePerId lineTrack(int id, int start, const std::vector<Vector4d>& obs, const Vector6d& plk, bool triangulated) {
  lineFeaturePerId t(id, start);
  for (const Vector4d& o : obs) t.linefeature_per_frame.emplace_back(o);
  t.line_plucker = plk;
  t.is_triangulation = triangulated;
  return t;
}

// Takes the moment first and the direction second. For the line through (0, 0, 1) along y the
// moment is (0, 0, 1) × (0, 1, 0) = (−1, 0, 0), which gives the plk(-1, 0, 0, 0, 1, 0) used below.
Vector6d plk(double nx, double ny, double nz, double vx, double vy, double vz) {
  return (Vector6d() << nx, ny, nz, vx, vy, vz).finished();
}

// One camera whose frame coincides with the body, with all slots at the origin. Eigen leaves
// fixed-size matrices uninitialised, so the constructor has to fill slots 0 to WINDOW_SIZE
// inclusive.
struct IdentityWindow {
  Matrix3d Rs[WINDOW_SIZE + 1];
  Vector3d Ps[WINDOW_SIZE + 1];
  Matrix3d ric[1] = {Matrix3d::Identity()};
  Vector3d tic[1] = {Vector3d::Zero()};
  IdentityWindow() {
    for (int k = 0; k <= WINDOW_SIZE; ++k) {
      Rs[k].setIdentity();
      Ps[k].setZero();
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Synthetic sequence: the host's cycle with an alternating slide.

class SlidingSequence : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and this list relies on it: poses reads scene,
  // stream keeps to the same scene, and fm is given the rotation array inside poses. Reordering
  // the declarations would hand out objects that are not yet built.
  SlidingSequence() : scene(options()), poses(scene), stream(&scene, 60, 20, 3, 25, 5), fm(poses.Rs) {
    fm.setRic(poses.ric);
    // INIT_DEPTH is shared by all tests of the process, so it is assigned here and not taken from
    // whatever ran before.
    INIT_DEPTH = 5.0;
  }
  // The scene gets no points or segments of its own; the tracked features come from stream, which
  // also supplies the true world geometry for checkWindow.
  static mirtal_test::SceneOptions options() {
    mirtal_test::SceneOptions o;
    o.num_points = 0;
    o.num_segments = 0;
    return o;
  }

  // Plays one frame into the given slot. The slot's pose has to be set before the triangulation
  // calls, because they read the pose arrays, and the observations have to be added before them so
  // that the new frame takes part.
  void addFrame(int slot) {
    PointObservations points;
    LineObservations lines;
    const int frame = stream.next(&points, &lines);
    poses.set(slot, frame, scene);
    fm.addFeatureCheckParallax(slot, points, lines);
    fm.triangulate(poses.Ps, poses.tic, poses.ric);
    fm.triangulateLine(poses.Ps, poses.tic, poses.ric);
  }

  // Every track is non-empty, starts inside the window, ends by `last_slot`, and its k-th
  // observation is its feature seen in the frame of slot start_frame + k. Depths and lines
  // describe the true world point or line in the camera of start_frame.
  void checkWindow(int last_slot, int* depths_checked, int* lines_checked) {
    // A failed ASSERT leaves only this function, not the test, so callers check HasFatalFailure
    // afterwards. The two counters are added to, never reset, which lets a caller sum them over
    // many calls.
    for (const FeaturePerId& t : fm.feature) {
      SCOPED_TRACE(testing::Message() << "point " << t.feature_id);
      ASSERT_FALSE(t.feature_per_frame.empty());
      ASSERT_GE(t.start_frame, 0);
      ASSERT_LE(t.endFrame(), last_slot);
      const Vector3d& p_w = stream.pointWorld(t.feature_id);
      for (size_t k = 0; k < t.feature_per_frame.size(); ++k) {
        // The slot is translated to a frame of the sequence through frame_of_slot. A track whose
        // start_frame is off by one after a slide is therefore compared with the wrong frame and
        // fails.
        const Vector3d want = scene.project(p_w, poses.frame_of_slot[t.start_frame + k]);
        ASSERT_LT((t.feature_per_frame[k].point - want).norm(), 1e-12) << "observation " << k;
      }
      // Accepts any positive depth, so a depth that had been replaced by INIT_DEPTH during a slide
      // would be checked against the true point too.
      if (t.estimated_depth > 0) {
        // The depth scales the first observation, so it is meaningful only in the camera of
        // start_frame. If a slide removed that observation without converting the depth, the world
        // point below would come out wrong.
        const Vector3d p_c = t.feature_per_frame[0].point * t.estimated_depth;
        const Vector3d got = poses.R_w_c(t.start_frame) * p_c + poses.p_w_c(t.start_frame);
        EXPECT_LT((got - p_w).norm(), 1e-9 * p_w.norm());
        ++*depths_checked;
      }
    }
    for (const lineFeaturePerId& t : fm.linefeature) {
      SCOPED_TRACE(testing::Message() << "line " << t.feature_id);
      ASSERT_FALSE(t.linefeature_per_frame.empty());
      ASSERT_GE(t.start_frame, 0);
      ASSERT_LE(t.endFrame(), last_slot);
      const Segment& s = stream.segmentWorld(t.feature_id);
      for (size_t k = 0; k < t.linefeature_per_frame.size(); ++k) {
        const Vector4d want = scene.projectSegment(s, poses.frame_of_slot[t.start_frame + k]);
        ASSERT_LT((t.linefeature_per_frame[k].lineobs - want).norm(), 1e-12) << "observation " << k;
      }
      if (t.is_triangulation) {
        const int f = poses.frame_of_slot[t.start_frame];
        // The true segment is moved into the camera of start_frame, since line_plucker is
        // expressed there. Only the infinite line is compared, so the position of the endpoints
        // along it has no influence.
        EXPECT_TRUE(sameLine(t.line_plucker, scene.toCamera(s.a, f), scene.toCamera(s.b, f), 1e-8));
        ++*lines_checked;
      }
    }
  }

  WindowScene scene;
  WindowPoses poses;
  FeatureStream stream;
  FeatureManager fm;
};

// The window is filled first, slots 0 to WINDOW_SIZE. Each step then slides once, checks the
// tracks with the newest slot empty, adds a frame to that slot and checks again. Even steps drop
// the oldest slot and odd steps the second newest, so both kinds of slide work on tracks already
// changed by the other.
TEST_F(SlidingSequence, AlternatingSlidesKeepTracksConsistentAndCarryDepthsAndLines) {
  for (int slot = 0; slot <= WINDOW_SIZE; ++slot) addFrame(slot);
  int depths = 0, lines = 0, carried_lines = 0;
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    testing::internal::CaptureStdout();
    if (step % 2 == 0) {
      // The poses of slots 0 and 1 are the leaving and the new first camera. They have to be read
      // before slideOld moves the poses, or the depths would be carried between the wrong pair.
      fm.removeBackShiftDepth(poses.R_w_c(0), poses.p_w_c(0), poses.R_w_c(1), poses.p_w_c(1));
      poses.slideOld();
    } else {
      fm.removeFront(WINDOW_SIZE);
      poses.slideSecondNew();
    }
    testing::internal::GetCapturedStdout();
    // After either slide the newest slot holds no observation, so tracks may reach WINDOW_SIZE − 1
    // at most until addFrame fills it again.
    checkWindow(WINDOW_SIZE - 1, &depths, &lines);
    // Counts triangulated lines that have been through at least one carry into a new first camera.
    // A line is counted again at each step it survives, so this is a sum over steps and not a
    // number of distinct lines.
    for (const lineFeaturePerId& t : fm.linefeature) carried_lines += t.is_triangulation && t.removed_cnt > 0;
    if (HasFatalFailure()) return;
    addFrame(WINDOW_SIZE);
    checkWindow(WINDOW_SIZE, &depths, &lines);
    if (HasFatalFailure()) return;
  }
  // These lower bounds keep the test from passing with nothing checked: checkWindow skips tracks
  // without a depth or a line, and would succeed silently if triangulation never produced one.
  EXPECT_GT(depths, 1000);
  EXPECT_GT(lines, 50);
  EXPECT_GT(carried_lines, 10);
}

// Unlike removeBackShiftDepth, removeBack takes no poses, so it can only renumber slots and drop
// observations. Depths and lines are compared exactly for that reason, even for tracks whose first
// camera has left.
TEST_F(SlidingSequence, RemoveBackShiftsSlotsButLeavesDepthsAndLines) {
  for (int slot = 0; slot <= WINDOW_SIZE; ++slot) addFrame(slot);
  struct Before {
    int start;
    size_t size;
    double depth;
    Vector3d second;
  };
  std::map<int, Before> before;
  // Saves the second observation as well, because for a track starting in slot 0 it has to become
  // the first one. A zero vector fills the place when there is none; such a track is never
  // compared with it.
  for (const FeaturePerId& t : fm.feature)
    before[t.feature_id] = {t.start_frame, t.feature_per_frame.size(), t.estimated_depth,
                            t.feature_per_frame.size() > 1 ? t.feature_per_frame[1].point : Vector3d::Zero()};
  std::map<int, std::pair<int, Vector6d>> lines_before;
  for (const lineFeaturePerId& t : fm.linefeature) lines_before[t.feature_id] = {t.start_frame, t.line_plucker};

  testing::internal::CaptureStdout();
  fm.removeBack();
  EXPECT_EQ(withoutConsoleLines(testing::internal::GetCapturedStdout()), "remove back\n");

  for (const auto& b : before) {
    SCOPED_TRACE(b.first);
    auto it = std::find_if(fm.feature.begin(), fm.feature.end(),
                           [&](const FeaturePerId& t) { return t.feature_id == b.first; });
    // A track seen only in slot 0 has nothing left after the slide and has to be gone from the
    // list. One with two observations stays with a single one.
    if (b.second.start == 0 && b.second.size == 1) {
      EXPECT_TRUE(it == fm.feature.end());
      continue;
    }
    ASSERT_TRUE(it != fm.feature.end());
    EXPECT_EQ(it->estimated_depth, b.second.depth);
    if (b.second.start == 0) {
      EXPECT_EQ(it->start_frame, 0);
      EXPECT_EQ(it->feature_per_frame.size(), b.second.size - 1);
      EXPECT_EQ(it->feature_per_frame[0].point, b.second.second);
    } else {
      EXPECT_EQ(it->start_frame, b.second.start - 1);
      EXPECT_EQ(it->feature_per_frame.size(), b.second.size);
    }
  }
  for (const lineFeaturePerId& t : fm.linefeature) {
    EXPECT_EQ(t.line_plucker, lines_before[t.feature_id].second);
    // Starts are lowered by one but stop at 0: a line starting in slot 3 moves to 2, while one
    // starting in slot 0 stays there and loses its first observation.
    EXPECT_EQ(t.start_frame, std::max(0, lines_before[t.feature_id].first - 1));
  }
}

// ---------------------------------------------------------------------------------------------
// Hand-built slides.

TEST(FeatureManagerSlide, RemoveBackErasesSingleObservationsAndLowersLaterStarts) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  fm.feature.push_back(pointTrack(0, 0, 1));
  fm.feature.push_back(pointTrack(1, 3, 2));
  fm.linefeature.push_back(lineTrack(0, 0, {Vector4d(0, 0, 1, 1)}, Vector6d::Zero(), false));
  fm.linefeature.push_back(lineTrack(1, 3, {Vector4d(0, 0, 1, 1)}, Vector6d::Zero(), false));
  testing::internal::CaptureStdout();
  fm.removeBack();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(fm.feature.size(), 1u);
  EXPECT_EQ(fm.feature.front().feature_id, 1);
  EXPECT_EQ(fm.feature.front().start_frame, 2);
  ASSERT_EQ(fm.linefeature.size(), 1u);
  EXPECT_EQ(fm.linefeature.front().start_frame, 2);
}

// The child points standard output at a pipe and gives it a 64 KiB buffer, so the short trace
// reaches the pipe only if removeBack flushes. The read end is non-blocking, so a missing trace
// gives a failed read and exit code 1 instead of a hang. Exit code 2 means the pipe could not be
// made, and _Exit is used because it ends the child without running exit handlers.
TEST(FeatureManagerSlideDeathTest, RemoveBackFlushesItsTrace) {
  // In this style the child starts the test program anew and runs only this test, instead of going
  // on from a fork of a process that may already have threads.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // In a child process whose standard output is a fully buffered pipe, the trace must already
  // be in the pipe when removeBack returns.
  EXPECT_EXIT(
      {
        IdentityWindow w;
        FeatureManager fm(w.Rs);
        fm.feature.push_back(pointTrack(0, 3, 2));
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(2);
        fflush(stdout);
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        dup2(fds[1], STDOUT_FILENO);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fm.removeBack();
        char buf[64] = {};
        const ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
        std::_Exit(n > 0 && std::string(buf) == "remove back\n" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Each case slides one track starting in slot 0 next to a bystander starting in slot 4. With depth
// 4 the point (0.4, −0.8, 4) lies at (0.1, −0.8, 3) from the new camera, and the turn of 0.2 rad
// makes its depth about 2.96. With depth 0.5 the offset is (−0.25, −0.1, −0.5) and the depth about
// −0.54, so INIT_DEPTH replaces it.
TEST(FeatureManagerSlide, RemoveBackShiftDepthEdgeCases) {
  INIT_DEPTH = 5.0;
  IdentityWindow w;
  // Leaving camera at the origin, new first camera 1 m further along z and turned about y.
  const Matrix3d marg_R = Matrix3d::Identity();
  const Vector3d marg_P = Vector3d::Zero();
  const Matrix3d new_R = Eigen::AngleAxisd(0.2, Vector3d::UnitY()).toRotationMatrix();
  const Vector3d new_P(0.3, 0.0, 1.0);
  struct Case {
    const char* name;
    int observations;
    double depth;
    bool identical_poses;
    bool kept;
    double want;  // < 0: computed from the geometry
  } cases[] = {
      {"two observations: erased", 2, 4.0, false, false, 0},
      {"three observations: carried", 3, 4.0, false, true, -1},
      {"identical poses: depth unchanged", 3, 4.0, true, true, 4.0},
      {"untriangulated (-1): initial depth", 3, -1.0, true, true, 5.0},
      {"carried behind the new camera: initial depth", 3, 0.5, false, true, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureManager fm(w.Rs);
    FeaturePerId t = pointTrack(0, 0, c.observations, c.depth);
    // Moves the first observation off the optical axis, so that the rotation and the sideways
    // shift both enter the new depth.
    t.feature_per_frame[0].point = Vector3d(0.1, -0.2, 1.0);
    fm.feature.push_back(t);
    fm.feature.push_back(pointTrack(1, 4, 2, 3.0));
    testing::internal::CaptureStdout();
    if (c.identical_poses)
      fm.removeBackShiftDepth(new_R, new_P, new_R, new_P);
    else
      fm.removeBackShiftDepth(marg_R, marg_P, new_R, new_P);
    EXPECT_EQ(withoutConsoleLines(testing::internal::GetCapturedStdout()), "removeBackShiftDepth\n");
    ASSERT_EQ(fm.feature.size(), c.kept ? 2u : 1u);
    // The bystander is last in the list whether or not the first track was erased. Its start drops
    // from 4 to 3, and its depth stays because its own first camera is still in the window.
    EXPECT_EQ(fm.feature.back().start_frame, 3);
    EXPECT_EQ(fm.feature.back().estimated_depth, 3.0);
    if (!c.kept) continue;
    const FeaturePerId& r = fm.feature.front();
    EXPECT_EQ(r.start_frame, 0);
    EXPECT_EQ(r.feature_per_frame.size(), static_cast<size_t>(c.observations - 1));
    EXPECT_EQ(r.solve_flag, 0);
    double want = c.want;
    // The expected depth is the z coordinate of the point after going from the leaving camera,
    // here the world frame, into the new one.
    if (want < 0) want = (new_R.transpose() * (Vector3d(0.1, -0.2, 1.0) * c.depth - new_P)).z();
    EXPECT_NEAR(r.estimated_depth, want, 1e-12);
  }
}

// Four tracks cover the outcomes: three observations are carried, two are erased because one would
// be left, an untriangulated line is still carried, and a track starting in slot 2 is only
// renumbered. Both cameras are turned and shifted, so a mix-up of the two poses or of a rotation
// and its transpose would show.
TEST(FeatureManagerSlide, RemoveBackShiftDepthCarriesLinesIntoTheNewFirstCamera) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  const Matrix3d marg_R = Eigen::AngleAxisd(-0.3, Vector3d(1, 2, 0.5).normalized()).toRotationMatrix();
  const Vector3d marg_P(0.2, -0.1, 0.4);
  const Matrix3d new_R = Eigen::AngleAxisd(0.25, Vector3d(0, 1, 0.3).normalized()).toRotationMatrix();
  const Vector3d new_P(0.9, 0.1, 0.2);
  // A line through a and b in the world, expressed in the leaving camera.
  const Vector3d a_w(1, 2, 6), b_w(-1, 2.5, 7);
  const Vector3d a_m = marg_R.transpose() * (a_w - marg_P), b_m = marg_R.transpose() * (b_w - marg_P);
  Vector6d L;
  // The moment is a × (b − a) and the direction b − a, both in the leaving camera, which is the
  // frame a track starting in slot 0 stores its line in.
  L << a_m.cross(b_m - a_m), b_m - a_m;
  const std::vector<Vector4d> obs3(3, Vector4d(0, 0, 1, 1));
  fm.linefeature.push_back(lineTrack(0, 0, obs3, L, true));
  fm.linefeature.push_back(lineTrack(1, 0, {obs3[0], obs3[1]}, L, true));
  fm.linefeature.push_back(lineTrack(2, 0, obs3, Vector6d::Zero(), false));
  fm.linefeature.push_back(lineTrack(3, 2, obs3, L, true));
  testing::internal::CaptureStdout();
  fm.removeBackShiftDepth(marg_R, marg_P, new_R, new_P);
  testing::internal::GetCapturedStdout();

  ASSERT_EQ(fm.linefeature.size(), 3u);  // the two-observation track is gone
  auto it = fm.linefeature.begin();
  EXPECT_EQ(it->feature_id, 0);
  EXPECT_EQ(it->removed_cnt, 1);
  EXPECT_EQ(it->linefeature_per_frame.size(), 2u);
  EXPECT_TRUE(sameLine(it->line_plucker, new_R.transpose() * (a_w - new_P), new_R.transpose() * (b_w - new_P), 1e-12));
  ++it;
  EXPECT_EQ(it->feature_id, 2);  // carried although untriangulated
  EXPECT_EQ(it->removed_cnt, 1);
  ++it;
  // This line is expressed in the camera of the track's own first slot, which merely changes its
  // number from 2 to 1, so the stored values have to be identical.
  EXPECT_EQ(it->start_frame, 1);
  EXPECT_EQ(it->removed_cnt, 0);
  EXPECT_EQ(it->line_plucker, L);
}

// The observation to drop has index WINDOW_SIZE − 1 − start_frame. For a track over slots 8 to 10
// that is 9 − 8 = 1, which leaves observations 0 and 2; for one over slots 2 to 9 it is 7, the
// last. A track starting in slot 10 loses nothing and moves to slot 9, where the newest frame
// goes.
TEST(FeatureManagerSlide, RemoveFrontDropsTheSecondNewestSlot) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  struct Case {
    const char* name;
    int start, observations;
    bool kept;
    int want_start, want_observations;
    int erased_index;  // observation gone (−1: none)
  } cases[] = {
      {"started in slot 10", 10, 1, true, 9, 1, -1},
      {"spanning 8 to 10", 8, 3, true, 8, 2, 1},
      {"ending at slot 8", 5, 4, true, 5, 4, -1},
      {"single observation in slot 9", 9, 1, false, 0, 0, 0},
      {"spanning 9 to 10", 9, 2, true, 9, 1, 0},
      {"ending at slot 9", 2, 8, true, 2, 7, 7},
  };
  int id = 0;
  for (const Case& c : cases) {
    fm.feature.push_back(pointTrack(id, c.start, c.observations));
    std::vector<Vector4d> obs;
    for (int k = 0; k < c.observations; ++k) obs.emplace_back(0.01 * k, 0, 1, 1);
    // The line track mirrors the point track in id, start and x values, so one table row states
    // the expected result for both lists.
    fm.linefeature.push_back(lineTrack(id++, c.start, obs, Vector6d::Zero(), false));
  }
  testing::internal::CaptureStdout();
  fm.removeFront(WINDOW_SIZE);
  EXPECT_EQ(withoutConsoleLines(testing::internal::GetCapturedStdout()), "remove front \n");

  id = 0;
  auto p = fm.feature.begin();
  auto l = fm.linefeature.begin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int my_id = id++;
    if (!c.kept) {
      // The iterators stay put for an erased track, so they still point at the track of the next
      // kept row. This relies on the removal preserving list order.
      EXPECT_TRUE(p == fm.feature.end() || p->feature_id != my_id);
      continue;
    }
    ASSERT_TRUE(p != fm.feature.end());
    ASSERT_EQ(p->feature_id, my_id);
    EXPECT_EQ(p->start_frame, c.want_start);
    ASSERT_EQ(p->feature_per_frame.size(), static_cast<size_t>(c.want_observations));
    EXPECT_EQ(l->start_frame, c.want_start);
    ASSERT_EQ(l->linefeature_per_frame.size(), static_cast<size_t>(c.want_observations));
    // The observations left are the original ones without the erased index.
    for (int k = 0, orig = 0; k < c.want_observations; ++k, ++orig) {
      // Steps over the erased observation to keep orig in the original numbering. With erased
      // index 1, k = 0 matches original 0 and k = 1 matches original 2.
      if (orig == c.erased_index) ++orig;
      EXPECT_EQ(p->feature_per_frame[k].point.x(), 0.01 * orig);
      EXPECT_EQ(l->linefeature_per_frame[k].lineobs(0), 0.01 * orig);
    }
    ++p;
    ++l;
  }
}

// A line is stored in the camera of its first observation. The track starting in slot 9 loses that
// observation, so its flag has to be cleared for a new triangulation. The one starting in slot 8
// loses index 1, keeps its first camera and so keeps its line.
TEST(FeatureManagerSlide, RemoveFrontRetriangulatesALineThatLostItsFirstObservation) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  // Stereo lines starting in slots 9 and 8, both triangulated in their first camera.
  const Vector6d L = plk(-1, 0, 0, 0, 1, 0);
  const std::vector<Vector4d> obs2(2, Vector4d(0, 0.2, 0, -0.4));
  fm.linefeature.push_back(lineTrack(0, 9, obs2, L, true));
  fm.linefeature.push_back(lineTrack(1, 8, {obs2[0], obs2[0], obs2[0]}, L, true));
  testing::internal::CaptureStdout();
  fm.removeFront(WINDOW_SIZE);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(fm.linefeature.size(), 2u);
  EXPECT_FALSE(fm.linefeature.front().is_triangulation);
  EXPECT_EQ(fm.linefeature.front().start_frame, 9);
  EXPECT_TRUE(fm.linefeature.back().is_triangulation);  // its first observation stays
}

// The index is 9 − start whatever frame_count is: 9 − 3 = 6 for a track with two observations, and
// 9 − 11 = −2 for one starting in slot 11. The assertion has to stop the program before either
// index is used on the observation vector.
TEST(FeatureManagerDeathTest, RemoveFrontOutsideAFullWindowStopsAtTheAssertion) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // With frame_count other than WINDOW_SIZE the observation of slot WINDOW_SIZE − 1 can lie
  // outside a track that reaches slot frame_count − 1.
  struct Case {
    const char* name;
    int frame_count, start, observations;
    bool line;
    // A regular expression matched against the assertion text, hence the escaped parentheses and
    // dots. It names the observation vector, which tells the point branch from the line branch.
    const char* cond;
  } cases[] = {
      {"point track 3..4, frame_count 5: index 6 of 2", 5, 3, 2, false,
       "cond = 0 <= j && j < static_cast<int>\\(it->feature_per_frame\\.size\\(\\)\\)"},
      {"point track in slot 11, frame_count 12: index -2", 12, 11, 1, false,
       "cond = 0 <= j && j < static_cast<int>\\(it->feature_per_frame\\.size\\(\\)\\)"},
      {"line track 3..4, frame_count 5: index 6 of 2", 5, 3, 2, true,
       "cond = 0 <= j && j < static_cast<int>\\(it->linefeature_per_frame\\.size\\(\\)\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityWindow w;
    FeatureManager fm(w.Rs);
    if (c.line)
      fm.linefeature.push_back(lineTrack(0, c.start, std::vector<Vector4d>(c.observations, Vector4d(0, 0, 1, 1)),
                                         Vector6d::Zero(), false));
    else
      fm.feature.push_back(pointTrack(0, c.start, c.observations));
    EXPECT_DEATH(fm.removeFront(c.frame_count),
                 std::string("ASSERTION FAILED\n\tfile = .*feature_manager\\.cpp\n\tline = [0-9]+\n\t") + c.cond);
  }
}

// ---------------------------------------------------------------------------------------------
// Reprojection error and line outliers.

TEST(FeatureManagerLineOutlier, ReprojectionErrorIsTheMeanEndpointDistanceToTheImageLine) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  // Worked example: the line through (0, 0, 1) along y, seen from the origin.
  EXPECT_NEAR(fm.reprojection_error(Vector4d(0.003, 0.2, -0.003, -0.4), Matrix3d::Identity(), Vector3d::Zero(),
                                    plk(-1, 0, 0, 0, 1, 0)),
              0.003, 1e-15);

  // A general camera: the image line through the projections of two points of the world
  // line, and the distances of two observed endpoints to it, in 2-D.
  const Matrix3d Rwc = Eigen::AngleAxisd(0.4, Vector3d(0.3, -1, 0.2).normalized()).toRotationMatrix();
  const Vector3d twc(0.5, -0.2, 0.3);
  const Vector3d a_w(1, 0.5, 6), b_w(-0.5, 1.5, 5);
  auto project = [&](const Vector3d& p) {
    const Vector3d c = Rwc.transpose() * (p - twc);
    return Eigen::Vector2d(c.x() / c.z(), c.y() / c.z());
  };
  const Eigen::Vector2d A = project(a_w), B = project(b_w);
  const Eigen::Vector2d dir = (B - A).normalized();
  // The two endpoints are moved 0.01 to one side and 0.004 to the other, across the image line, so
  // the expected mean is 0.014 / 2 = 0.007. Their positions along the line, 0.3 and 0.8, must not
  // matter.
  const Eigen::Vector2d e1 = A + 0.3 * (B - A) + 0.01 * Eigen::Vector2d(-dir.y(), dir.x());
  const Eigen::Vector2d e2 = A + 0.8 * (B - A) - 0.004 * Eigen::Vector2d(-dir.y(), dir.x());
  Vector6d L;
  L << a_w.cross(b_w - a_w), b_w - a_w;
  EXPECT_NEAR(fm.reprojection_error(Vector4d(e1.x(), e1.y(), e2.x(), e2.y()), Rwc, twc, L), 0.007, 1e-12);
  // A Plücker vector describes the same line at any nonzero scale and with either sign, so the
  // error has to stay the same.
  EXPECT_NEAR(fm.reprojection_error(Vector4d(e1.x(), e1.y(), e2.x(), e2.y()), Rwc, twc, -2.5 * L), 0.007, 1e-12);
}

// Runs one table through both overloads. Only the form with poses applies the reprojection limit,
// so an error of 0.0061 in one observation erases the line there and not in the other form. That
// form in turn leaves the four-observation track and the one starting in slot 8 alone, while the
// form without poses examines both.
TEST(FeatureManagerLineOutlier, BothFormsKeepOnlyLinesThatPassEveryTest) {
  // Window of identity rotations at the origin unless a case moves slot 2. Line L0 runs
  // through (0, 0, 1) along y; its endpoints are where the first observation's endpoints
  // look at it.
  const Vector6d L0 = plk(-1, 0, 0, 0, 1, 0);
  // Through (0, 0, 1) with direction (0, 1, −2): the observed endpoint y = −2 looks at its
  // point at z = −1/3, behind the camera.
  const Vector6d L_behind = plk(-1, 0, 0, 0, 1, -2);
  // Lies on the image line of L0, so its error is 0, and its endpoints look at (0, 0.2, 1) and (0,
  // −0.4, 1), which are 0.6 apart.
  const Vector4d ok(0, 0.2, 0, -0.4);
  struct Case {
    const char* name;
    int start, observations;
    bool triangulated;
    Vector6d line;
    // The endpoint tests use the first observation. At z = 1, y values of ±5 give a length of 10,
    // which is kept, and ±5.005 give 10.01, which is erased. Rows for tracks that should be
    // skipped reuse the 10.01 value, so being kept there means they were not examined.
    Vector4d first, others;
    int odd_index;  // this observation is `odd` instead (−1: none)
    Vector4d odd;
    bool camera_on_line;  // slot 2's camera sits on L0
    bool kept_with_poses, kept_without;
  } cases[] = {
      {"good line", 0, 5, true, L0, ok, ok, -1, ok, false, true, true},
      {"endpoints 10.0 apart", 0, 5, true, L0, Vector4d(0, 5, 0, -5), ok, -1, ok, false, true, true},
      {"endpoints 10.01 apart", 0, 5, true, L0, Vector4d(0, 5.005, 0, -5.005), ok, -1, ok, false, false, false},
      {"second endpoint behind the camera", 0, 5, true, L_behind, Vector4d(0, 0, 0, -2), ok, -1, ok, false, false, false},
      {"error 0.006 everywhere", 0, 5, true, L0, Vector4d(0.006, 0.2, 0.006, -0.4), Vector4d(0.006, 0.2, 0.006, -0.4),
       -1, ok, false, true, true},
      {"error above 0.006 once", 0, 5, true, L0, ok, ok, 3, Vector4d(0.0061, 0.2, 0.0061, -0.4), false, false, true},
      {"first observation with equal endpoints", 0, 5, true, L0, Vector4d(0, 0.2, 0, 0.2), ok, -1, ok, false, false, false},
      {"line not a number", 0, 5, true, plk(kNan, 0, 0, 0, 1, 0), ok, ok, -1, ok, false, false, false},
      {"error not a number (a camera on the line)", 0, 5, true, L0, ok, ok, -1, ok, true, false, true},
      // Through the start camera's centre: both endpoints are that centre, at depth exactly 0,
      // which the endpoint test keeps; the line images to a point, so its error is not a number.
      {"endpoints at depth 0 (the line through the camera centre)", 0, 5, true, plk(0, 0, 0, 0, 1, 0), ok, ok, -1,
       ok, false, false, true},
      {"untriangulated", 0, 5, false, L0, Vector4d(0, 5.005, 0, -5.005), ok, -1, ok, false, true, true},
      {"single observation", 0, 1, true, L0, Vector4d(0, 5.005, 0, -5.005), ok, -1, ok, false, true, true},
      {"four observations", 0, 4, true, L0, Vector4d(0, 5.005, 0, -5.005), ok, -1, ok, false, true, false},
      {"starting in slot 8", 8, 3, true, L0, Vector4d(0, 5.005, 0, -5.005), ok, -1, ok, false, true, false},
  };
  for (int form = 0; form < 2; ++form) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (form == 0 ? " (with poses)" : " (without poses)"));
      IdentityWindow w;
      // The point (0, 3, 1) lies on L0, so seen from there the line has a zero moment and no image
      // line, and the error becomes NaN. The start camera in slot 0 does not move, so the endpoint
      // tests still pass.
      if (c.camera_on_line) w.Ps[2] = Vector3d(0, 3, 1);
      FeatureManager fm(w.Rs);
      std::vector<Vector4d> obs(c.observations, c.others);
      // The order matters little as long as odd_index is not 0; an odd_index of 0 would overwrite
      // the first observation set here.
      obs[0] = c.first;
      if (c.odd_index >= 0) obs[c.odd_index] = c.odd;
      fm.linefeature.push_back(lineTrack(7, c.start, obs, c.line, c.triangulated));
      if (form == 0)
        fm.removeLineOutlier(w.Ps, w.tic, w.ric);
      else
        fm.removeLineOutlier();
      EXPECT_EQ(fm.linefeature.size(), (form == 0 ? c.kept_with_poses : c.kept_without) ? 1u : 0u);
    }
  }
}

// Failing tracks stand in the middle and at the end of the list, so the walk has to go on
// correctly after an erase and also stop correctly when the last element goes.
TEST(FeatureManagerLineOutlier, OnlyTheFailingTracksOfAListAreErased) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  const Vector6d L0 = plk(-1, 0, 0, 0, 1, 0);
  const std::vector<Vector4d> good(5, Vector4d(0, 0.2, 0, -0.4));
  std::vector<Vector4d> bad = good;
  // Both endpoints are 0.01 away from the image line x = 0, above the limit of 0.006, in just one
  // of five observations.
  bad[2] = Vector4d(0.01, 0.2, 0.01, -0.4);
  fm.linefeature.push_back(lineTrack(0, 0, good, L0, true));
  fm.linefeature.push_back(lineTrack(1, 0, bad, L0, true));
  fm.linefeature.push_back(lineTrack(2, 1, good, L0, true));
  fm.linefeature.push_back(lineTrack(3, 0, bad, L0, true));
  fm.removeLineOutlier(w.Ps, w.tic, w.ric);
  std::vector<int> ids;
  for (const lineFeaturePerId& t : fm.linefeature) ids.push_back(t.feature_id);
  EXPECT_EQ(ids, (std::vector<int>{0, 2}));
}

// ---------------------------------------------------------------------------------------------
// Point removal.

TEST(FeatureManagerRemoval, FailuresAndListedIdsAreErasedAndLinesAreNotExamined) {
  IdentityWindow w;
  FeatureManager fm(w.Rs);
  for (int id = 0; id < 6; ++id) {
    FeaturePerId t = pointTrack(id, 0, 2);
    // Flags run 0, 1, 2, 0, 1, 2 over the ids, so the test also shows that removeFailures keeps
    // flags 0 and 1.
    t.solve_flag = id % 3;  // ids 2 and 5 failed
    fm.feature.push_back(t);
    lineFeaturePerId l = lineTrack(id, 0, {Vector4d(0, 0, 1, 1)}, Vector6d::Zero(), false);
    // Each line carries the failure flag and an id shared with a point. All six still being there
    // at the end shows that neither removal method looks at lines by flag or by id.
    l.solve_flag = 2;
    fm.linefeature.push_back(l);
  }
  auto ids = [&] {
    std::vector<int> out;
    for (const FeaturePerId& t : fm.feature) out.push_back(t.feature_id);
    return out;
  };
  fm.removeFailures();
  EXPECT_EQ(ids(), (std::vector<int>{0, 1, 3, 4}));
  std::set<int> none;
  fm.removeOutlier(none);
  EXPECT_EQ(ids(), (std::vector<int>{0, 1, 3, 4}));
  // Id 99 belongs to no track and has to be ignored, while 1 and 4 are erased from what
  // removeFailures left.
  std::set<int> some = {1, 4, 99};
  fm.removeOutlier(some);
  EXPECT_EQ(ids(), (std::vector<int>{0, 3}));
  EXPECT_EQ(fm.linefeature.size(), 6u);
}

}  // namespace
