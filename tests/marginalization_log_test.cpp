// What the marginalization logs, and how it stops: the summary line of marginalize, the warning
// for a record left out of the prior, a worker thread that cannot start, and an address map
// that lacks a kept block.
#include <pthread.h>

#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <ceres/cost_function.h>
#include <gtest/gtest.h>
#include <ros/ros.h>

#include "factor/marginalization_factor.h"
#include "support/log_capture.h"
#include "support/ros_master.h"

MIRTAL_USE_ROS_MASTER();

namespace {

// r = x − c over all blocks of the given sizes (identity Jacobians, block after block); with
// `nan` the first residual is not a number.
class DiagonalCost : public ceres::CostFunction {
 public:
  DiagonalCost(std::vector<int> sizes, bool nan = false) : nan_(nan) {
    int rows = 0;
    for (int s : sizes) {
      mutable_parameter_block_sizes()->push_back(s);
      rows += s;
    }
    set_num_residuals(rows);
  }
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    const std::vector<int>& sizes = parameter_block_sizes();
    int row = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
      for (int c = 0; c < sizes[k]; ++c) residuals[row + c] = parameters[k][c] - 0.5;
      if (jacobians && jacobians[k]) {
        for (int r = 0; r < num_residuals(); ++r) {
          for (int c = 0; c < sizes[k]; ++c) jacobians[k][r * sizes[k] + c] = (r == row + c) ? 1.0 : 0.0;
        }
      }
      row += sizes[k];
    }
    if (nan_) residuals[0] = std::numeric_limits<double>::quiet_NaN();
    return true;
  }

 private:
  bool nan_;
};

long keyOf(const double* x) { return reinterpret_cast<long>(x); }

struct SmallProblem {
  double pose[7] = {0, 0, 0, 0, 0, 0, 1};
  double speed_bias[9] = {};
  double depth[1] = {0.2};
  MarginalizationInfo info;
  // Blocks pose (kept, 6), speed-bias (dropped, 9), depth (kept, 1).
  void add(bool with_nan_record) {
    info.addResidualBlockInfo(new ResidualBlockInfo(new DiagonalCost({7, 9}), nullptr, {pose, speed_bias}, {1}));
    info.addResidualBlockInfo(new ResidualBlockInfo(new DiagonalCost({9, 1}, with_nan_record), nullptr, {speed_bias, depth}, {}));
  }
};

TEST(MarginalizationLog, SummaryIsTheOnlyMessageOfASuccessfulCall) {
  mirtal_test::LogCapture capture;
  SmallProblem p;
  p.add(false);
  p.info.preMarginalize();
  p.info.marginalize();
  p.info.getParameterBlocks({{keyOf(p.pose), p.pose}, {keyOf(p.depth), p.depth}});
  std::vector<mirtal_test::LogLine> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ros::console::levels::Info);
  EXPECT_EQ(lines[0].text, "marginalization, pos: 16, m: 9, n: 7, size: 3");
}

TEST(MarginalizationLog, RecordLeftOutIsWarned) {
  mirtal_test::LogCapture capture;
  SmallProblem p;
  p.add(true);
  p.info.preMarginalize();
  std::vector<std::string> warnings = capture.texts(ros::console::levels::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "marginalization: residual 1 has a non-finite value; it is left out of the prior");
  p.info.marginalize();
  EXPECT_TRUE(p.info.linearized_jacobians.allFinite());
  EXPECT_TRUE(p.info.linearized_residuals.allFinite());
}

// Default thread attributes asking for a stack no machine can map make pthread_create fail.
TEST(MarginalizationLogDeathTest, WorkerThatCannotStartStopsTheProcess) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        SmallProblem p;
        p.add(false);
        p.info.preMarginalize();
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, static_cast<size_t>(1) << 46);
        pthread_setattr_default_np(&attr);
        p.info.marginalize();
      },
      "pthread_create error(.|\n)*BREAKPOINT HIT");
}

TEST(MarginalizationLogDeathTest, AddressMapWithoutAKeptBlockStops) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  SmallProblem p;
  p.add(false);
  p.info.preMarginalize();
  p.info.marginalize();
  EXPECT_DEATH(p.info.getParameterBlocks({{keyOf(p.pose), p.pose}}), "ASSERTION FAILED(.|\n)*addr_shift");
}

}  // namespace
