// Values of the settings globals before the settings are read. Kept in its own binary so that no
// other test has loaded a settings file into this process.
#include <gtest/gtest.h>

#include "parameters.h"

TEST(ParametersBeforeLoading, NumbersAreZeroStringsEmptyGravityVertical) {
  EXPECT_EQ(IMAGE_TOPIC, "");
  EXPECT_EQ(IMU_TOPIC, "");
  EXPECT_EQ(IMU_AXIS, "");
  EXPECT_EQ(HUXO_RESULT_PATH, "");
  EXPECT_EQ(HUXO_FOLDER_PATH, "");
  EXPECT_EQ(EX_CALIB_RESULT_PATH, "");
  EXPECT_EQ(VOC_FILE, "");
  EXPECT_EQ(PATTERN_FILE, "");
  EXPECT_EQ(CAM_NAMES, "");
  for (int v : {IMAGE_COL, IMAGE_ROW, NUM_ITERATIONS, ESTIMATE_EXTRINSIC, LOOP_CLOSURE, MIN_LOOP_NUM,
                MAX_KEYFRAME_NUM})
    EXPECT_EQ(v, 0);
  for (double v : {SOLVER_TIME, MIN_PARALLAX, ACC_N, ACC_W, GYR_N, GYR_W, INIT_DEPTH, BIAS_ACC_THRESHOLD,
                   BIAS_GYR_THRESHOLD, BASE_LINE})
    EXPECT_EQ(v, 0.0);
  EXPECT_EQ(G, Eigen::Vector3d(0, 0, 9.8));
  EXPECT_TRUE(RIC.empty());
  EXPECT_TRUE(TIC.empty());
}

TEST(ParametersBeforeLoading, CompileTimeConstants) {
  EXPECT_EQ(FOCAL_LENGTH, 460.0);
  EXPECT_EQ(WINDOW_SIZE, 10);
  EXPECT_EQ(NUM_OF_CAM, 1);
  EXPECT_EQ(NUM_OF_F, 1000);
  EXPECT_EQ(LINE_MIN_OBS, 5);
  EXPECT_EQ(SIZE_POSE, 7);
  EXPECT_EQ(SIZE_SPEEDBIAS, 9);
  EXPECT_EQ(SIZE_FEATURE, 1);
  EXPECT_EQ(SIZE_LINE, 4);
  EXPECT_EQ(O_P, 0);
  EXPECT_EQ(O_R, 3);
  EXPECT_EQ(O_V, 6);
  EXPECT_EQ(O_BA, 9);
  EXPECT_EQ(O_BG, 12);
}
