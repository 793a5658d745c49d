// The pose result file written by pubOdometry, and printStatistics: its log lines, its sums
// and the extrinsic calibration file.
//
// The statistics' time sums are process-wide and cannot be reset, so the tests that check the
// averages come first in this file (GoogleTest runs them in order) and no earlier test adds to
// them in NON_LINEAR state.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <ros/ros.h>

#include "estimator.h"
#include "support/log_capture.h"
#include "support/ros_master.h"
#include "utility/utility.h"
#include "utility/visualization.h"

// Checks the text files and log lines that pubOdometry, appendPoseResult and printStatistics leave
// behind, mostly by comparing them character by character with expected text. The fixture
// registers the publishers once, then gives each test its own scratch folder, result paths
// pointing into it and a new Estimator, whose window, drift correction and solver state the test
// fills by hand. The output settings and the path sum are globals, so a change made there outlasts
// the test unless SetUp or a later test sets them again. Log checks go through the statistics
// helper; file checks read the result back from disk.
MIRTAL_USE_ROS_MASTER();

namespace {

using mirtal_test::LogCapture;
namespace levels = ros::console::levels;
namespace fs = std::filesystem;

Eigen::Matrix3d Rz(double degrees) {
  return Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// Copies the whole file through its stream buffer, so trailing spaces and newlines survive for
// exact comparison. A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std_msgs::Header stamp(uint32_t sec, uint32_t nsec) {
  std_msgs::Header h;
  h.stamp = ros::Time(sec, nsec);
  h.frame_id = "cam";
  return h;
}

class ResultFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The function-local static runs the registration once per process, even if GoogleTest sets
    // the suite up again in a repeated run.
    static bool registered = [] {
      ros::NodeHandle n("/mirtal_files");
      registerPub(n);
      return true;
    }();
    (void)registered;
  }

  void SetUp() override {
    dir_ = fs::path(mirtal_test::RosMasterEnvironment::scratchDir()) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    HUXO_RESULT_PATH = (dir_ / "huxo_result_no_loop.txt").string();
    // Opening for output truncates, so a repeated run in the same folder also starts from an empty
    // file; the pose lines themselves are appended.
    std::ofstream(HUXO_RESULT_PATH).close();  // created empty at start-up by the settings loader
    EX_CALIB_RESULT_PATH = (dir_ / "ex_calib_result.yaml").string();
    ESTIMATE_EXTRINSIC = 0;
  }

  void TearDown() override { ESTIMATE_EXTRINSIC = 0; }

  // printStatistics with the log captured; returns the library's lines as "LEVEL text".
  std::vector<std::string> statistics(double t) {
    // The capture has to exist before the call and must admit Debug, because all the statistics
    // lines but the position are logged at that level.
    LogCapture capture(levels::Debug);
    printStatistics(e_, t);
    std::vector<std::string> out;
    for (const auto& l : capture.lines()) {
      if (!l.from_library) continue;
      // The level is put in front of the text so that one vector comparison checks level, wording
      // and order together.
      out.push_back(std::string(l.level == levels::Info ? "INFO " : l.level == levels::Debug ? "DEBUG " : "OTHER ") +
                    l.text);
    }
    return out;
  }

  fs::path dir_;
  Estimator e_;
};

// Prints a vector as one row in Eigen's default stream format, so expected lines get the same
// digits and column padding as logged ones.
template <class V>
std::string row(const V& v) {
  std::ostringstream s;
  s << v.transpose();
  return s.str();
}

TEST_F(ResultFiles, StatisticsInInitialStateLogNothingAndSumNothing) {
  ASSERT_EQ(e_.solver_flag, Estimator::INITIAL);
  ESTIMATE_EXTRINSIC = 1;
  e_.Ps[WINDOW_SIZE] = Eigen::Vector3d(100, 0, 0);
  const double path_before = sum_of_path;
  // A time of 1000 would be visible later if it were summed: the next test's first average would
  // be (1000 + 10) / 2 = 505 instead of 10.
  EXPECT_TRUE(statistics(1000.0).empty());
  EXPECT_EQ(sum_of_path, path_before);
  EXPECT_FALSE(fs::exists(EX_CALIB_RESULT_PATH));
}

TEST_F(ResultFiles, StatisticsLogPositionExtrinsicAverageTimeAndTravelledPath) {
  e_.solver_flag = Estimator::NON_LINEAR;
  e_.Rs[WINDOW_SIZE] = Rz(30.0);
  // The velocity is non-zero and has no expected line, so logging it would break the exact
  // comparisons below.
  e_.Vs[WINDOW_SIZE] = Eigen::Vector3d(7, 8, 9);
  e_.tic[0] = Eigen::Vector3d(0.1, 0.2, 0.3);
  e_.ric[0] = Rz(-45.0);
  // Unlike the time sums, these two globals can be reset. The first step is then measured from the
  // origin: |(3, 4, 0)| = 5.
  sum_of_path = 0;
  last_path.setZero();

  // Orientation and the extrinsic rotation as yaw, pitch, roll in degrees.
  const std::string orientation = "DEBUG orientation: " + row(Utility::R2ypr(Rz(30.0)));
  const std::string tic = "DEBUG extirnsic tic: 0.1 0.2 0.3";
  const std::string ric = "DEBUG extrinsic ric: " + row(Utility::R2ypr(Rz(-45.0)));

  e_.Ps[WINDOW_SIZE] = Eigen::Vector3d(3, 4, 0);
  // The extra parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments at its commas.
  EXPECT_EQ(statistics(10.0), (std::vector<std::string>{"INFO position: 3 4 0", orientation, tic, ric,
                                                         "DEBUG vo solver costs: 10.000000 ms",
                                                         "DEBUG average of time 10.000000 ms",
                                                         "DEBUG sum of path 5.000000"}));
  EXPECT_DOUBLE_EQ(sum_of_path, 5.0);

  // Eigen's default format aligns the columns.
  e_.Ps[WINDOW_SIZE] = Eigen::Vector3d(3, 4, 12);
  // The second call moves 12 along z, so the path is 5 + 12 = 17, and the average time is (10 +
  // 20) / 2 = 15.
  EXPECT_EQ(statistics(20.0), (std::vector<std::string>{"INFO position:  3  4 12", orientation, tic, ric,
                                                         "DEBUG vo solver costs: 20.000000 ms",
                                                         "DEBUG average of time 15.000000 ms",
                                                         "DEBUG sum of path 17.000000"}));
  EXPECT_DOUBLE_EQ(sum_of_path, 17.0);
  EXPECT_EQ(last_path, Eigen::Vector3d(3, 4, 12));
}

TEST_F(ResultFiles, ExtrinsicFileIsRewrittenWithEveryCallWhileEstimated) {
  e_.solver_flag = Estimator::NON_LINEAR;
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    ESTIMATE_EXTRINSIC = mode;
    for (int call = 0; call < 2; ++call) {
      // Mode and call together give a different yaw each round (10, 35, 20 and 45 degrees), so a
      // file left over from the previous call cannot pass.
      e_.ric[0] = Rz(10.0 * mode + 25.0 * call) * Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()).toRotationMatrix();
      e_.tic[0] = Eigen::Vector3d(0.05 * mode, -0.1 * call, 0.125);
      statistics(5.0);

      cv::FileStorage in(EX_CALIB_RESULT_PATH, cv::FileStorage::READ);
      ASSERT_TRUE(in.isOpened());
      std::vector<std::string> keys;
      // Walking the root node checks the key order too, and shows that nothing else was written.
      for (cv::FileNodeIterator it = in.root().begin(); it != in.root().end(); ++it) keys.push_back((*it).name());
      EXPECT_EQ(keys, (std::vector<std::string>{"extrinsicRotation", "extrinsicTranslation"}));
      cv::Mat R, T;
      in["extrinsicRotation"] >> R;
      in["extrinsicTranslation"] >> T;
      // The element type is asserted first because at<double> reads the raw bytes as doubles
      // whatever the matrix really holds.
      ASSERT_EQ(R.type(), CV_64F);
      ASSERT_EQ(T.type(), CV_64F);
      ASSERT_EQ(R.rows, 3);
      ASSERT_EQ(R.cols, 3);
      ASSERT_EQ(T.rows, 3);
      ASSERT_EQ(T.cols, 1);
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(R.at<double>(r, c), e_.ric[0](r, c), 1e-15);
        EXPECT_NEAR(T.at<double>(r, 0), e_.tic[0](r), 1e-15);
      }
    }
  }
}

TEST_F(ResultFiles, ExtrinsicFileFollowsThePathsFormat) {
  e_.solver_flag = Estimator::NON_LINEAR;
  ESTIMATE_EXTRINSIC = 1;
  EX_CALIB_RESULT_PATH = (dir_ / "ex_calib_result.xml").string();
  e_.tic[0] = Eigen::Vector3d(1, 2, 3);
  statistics(5.0);
  // rfind with start position 0 can match only at the beginning, so this is a starts-with test.
  // OpenCV picks the XML format from the file extension.
  EXPECT_EQ(readFile(EX_CALIB_RESULT_PATH).rfind("<?xml", 0), 0u);
  cv::FileStorage in(EX_CALIB_RESULT_PATH, cv::FileStorage::READ);
  cv::Mat T;
  in["extrinsicTranslation"] >> T;
  ASSERT_EQ(T.rows, 3);
  EXPECT_EQ(T.at<double>(2, 0), 3.0);
}

TEST_F(ResultFiles, ExtrinsicFileIsNeverWrittenWhileFixed) {
  e_.solver_flag = Estimator::NON_LINEAR;
  ESTIMATE_EXTRINSIC = 0;
  statistics(5.0);
  statistics(5.0);
  EXPECT_FALSE(fs::exists(EX_CALIB_RESULT_PATH));
}

TEST_F(ResultFiles, UnwritableExtrinsicPathLosesTheFileQuietly) {
  e_.solver_flag = Estimator::NON_LINEAR;
  struct Case {
    const char* name;
    int mode;
    std::string path;
  };
  const Case cases[] = {{"empty path, unknown mode", 3, ""},
                        {"missing folder", 1, (dir_ / "missing" / "ex.yaml").string()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ESTIMATE_EXTRINSIC = c.mode;
    EX_CALIB_RESULT_PATH = c.path;
    std::vector<std::string> lines;
    EXPECT_NO_THROW(lines = statistics(5.0));
    // The statistics go on as usual: position first, sum of path last, nothing else.
    ASSERT_EQ(lines.size(), 7u);
    // Only the prefixes are compared, because the path sum carries on from whatever tests ran
    // before. The seven lines are position, orientation, tic, ric, solver cost, average time and
    // sum of path.
    EXPECT_EQ(lines.front().rfind("INFO position: ", 0), 0u);
    EXPECT_EQ(lines.back().rfind("DEBUG sum of path ", 0), 0u);
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(ResultFiles, PoseLineOfTheWorkedExample) {
  e_.solver_flag = Estimator::NON_LINEAR;
  e_.Ps[WINDOW_SIZE] = Eigen::Vector3d(1, 2, 3);
  pubOdometry(e_, stamp(12, 500000000), Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
  // The fields are the time with nine decimals, then position and quaternion in x, y, z, w order
  // with five, each followed by a space, the last one included.
  EXPECT_EQ(readFile(HUXO_RESULT_PATH), "12.500000000 1.00000 2.00000 3.00000 0.00000 0.00000 0.00000 1.00000 \n");
}

TEST_F(ResultFiles, PoseLinesAppendDriftCorrectedPosesAndKeepSigns) {
  e_.solver_flag = Estimator::NON_LINEAR;
  // Quarter turn about z: (1, 2, 3) → (−2, 1, 3), then + (10, 0, −3.5); orientation Rz(90).
  e_.drift_correct_r = Rz(90.0);
  e_.drift_correct_t = Eigen::Vector3d(10, 0, -3.5);
  e_.Ps[WINDOW_SIZE] = Eigen::Vector3d(1, 2, 3);
  // The pose arguments hold values that would show in the line if they were used; the expected
  // line follows from drift_correct_r and drift_correct_t alone.
  pubOdometry(e_, stamp(12, 5), Eigen::Vector3d(99, 99, 99), Rz(45.0));
  // Identity drift; a negative coordinate and a turn of −90 degrees.
  e_.drift_correct_r.setIdentity();
  e_.drift_correct_t.setZero();
  e_.Ps[WINDOW_SIZE] = Eigen::Vector3d(-0.5, 0.25, -1234.5);
  e_.Rs[WINDOW_SIZE] = Rz(-90.0);
  pubOdometry(e_, stamp(13, 123456789), Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());

  // A turn of 90 degrees has z = w = sin(45°) = 0.70711, and −90 flips the sign of z. The 5 ns of
  // the first stamp must be padded to 000000005.
  EXPECT_EQ(readFile(HUXO_RESULT_PATH),
            "12.000000005 8.00000 1.00000 -0.50000 0.00000 0.00000 0.70711 0.70711 \n"
            "13.123456789 -0.50000 0.25000 -1234.50000 0.00000 0.00000 -0.70711 0.70711 \n");
}

// Stamps of today's epoch need all nine decimals: the time is written from the stamp's
// seconds and nanoseconds, not through a double (which keeps about seven decimals there).
TEST_F(ResultFiles, PoseLineTimeKeepsEveryNanosecondOfEpochStamps) {
  e_.solver_flag = Estimator::NON_LINEAR;
  struct Case {
    uint32_t sec, nsec;
    const char* text;
  };
  // The rows cover the carry (999999999 must not round up to the next second), zero padding (1
  // ns), the largest 32-bit second count and the zero stamp.
  const Case cases[] = {
      {1700000000, 123456789, "1700000000.123456789"},
      {1700000000, 999999999, "1700000000.999999999"},
      {1700000001, 1, "1700000001.000000001"},
      {4294967295u, 999999999, "4294967295.999999999"},
      {0, 0, "0.000000000"},
  };
  std::string expected;
  for (const Case& c : cases) {
    pubOdometry(e_, stamp(c.sec, c.nsec), Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
    expected += std::string(c.text) + " 0.00000 0.00000 0.00000 0.00000 0.00000 0.00000 1.00000 \n";
  }
  EXPECT_EQ(readFile(HUXO_RESULT_PATH), expected);
}

TEST_F(ResultFiles, NoPoseLineInInitialState) {
  ASSERT_EQ(e_.solver_flag, Estimator::INITIAL);
  pubOdometry(e_, stamp(12, 0), Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
  EXPECT_EQ(readFile(HUXO_RESULT_PATH), "");
}

TEST_F(ResultFiles, UnopenablePoseFileLosesTheLineAndTheNextCallWritesAgain) {
  e_.solver_flag = Estimator::NON_LINEAR;
  const std::string good = HUXO_RESULT_PATH;
  HUXO_RESULT_PATH = (dir_ / "missing" / "huxo_result_no_loop.txt").string();
  // The line for stamp 1 is dropped, not kept for later: once the good path is back, the file
  // holds the line for stamp 2 alone. The path is therefore looked up on every call.
  EXPECT_NO_THROW(pubOdometry(e_, stamp(1, 0), Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity()));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  HUXO_RESULT_PATH = good;
  pubOdometry(e_, stamp(2, 0), Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
  EXPECT_EQ(readFile(HUXO_RESULT_PATH), "2.000000000 0.00000 0.00000 0.00000 0.00000 0.00000 0.00000 1.00000 \n");
}

// The writer a host uses without publishing gives pubOdometry's line, byte for byte, and
// likewise nothing in INITIAL state.
TEST_F(ResultFiles, PoseLineWithoutPublishingIsPubOdometrysLine) {
  e_.drift_correct_r = Rz(90.0);
  e_.drift_correct_t = Eigen::Vector3d(10, 0, -3.5);
  e_.Ps[WINDOW_SIZE] = Eigen::Vector3d(1, 2, 3);
  e_.Rs[WINDOW_SIZE] = Rz(-30.0);
  appendPoseResult(e_, stamp(7, 0));
  EXPECT_EQ(readFile(HUXO_RESULT_PATH), "");
  e_.solver_flag = Estimator::NON_LINEAR;
  pubOdometry(e_, stamp(12, 5), Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
  const std::string published = readFile(HUXO_RESULT_PATH);
  // Emptying the file lets the second writer start from the same state, so whole files can be
  // compared rather than single lines.
  std::ofstream(HUXO_RESULT_PATH).close();
  appendPoseResult(e_, stamp(12, 5));
  EXPECT_EQ(readFile(HUXO_RESULT_PATH), published);
  // The orientation is Rz(90) · Rz(−30) = Rz(60), which gives z = sin(30°) = 0.5 and w = cos(30°)
  // = 0.86603.
  EXPECT_EQ(published, "12.000000005 8.00000 1.00000 -0.50000 0.00000 0.00000 0.50000 0.86603 \n");
}

}  // namespace
