// The build's loop-closure data files (tools/CMakeLists.txt) and the tool that renders the
// vocabulary's training views: render_training_images writes grey views of the second room
// through the settings' camera, the same ones for the same arguments, and fails clearly on bad
// arguments; the pattern file holds the close tests drawn from seed 1; the vocabulary has the
// training's shape; and with both files, loop closure on two laps of the room (a room it was not
// trained on) finds the revisits of the second lap, each at the place it revisits, and the
// verification places the old keyframe where it was.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "loop-closure/BoW/TemplatedVocabulary.h"
#include "loop-closure/keyframe.h"
#include "loop-closure/loop_closure.h"
#include "parameters.h"
#include "support/bow_files.h"
#include "support/bow_images.h"
#include "support/room_keyframes.h"
#include "support/tool_run.h"

namespace {

namespace fs = std::filesystem;
using mirtal_test::ToolRun;

std::string scratchDir(const std::string& name) {
  const std::string d = mirtal_test::scratchPath(name);
  fs::create_directories(d);
  return d;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RenderTrainingImages, WritesGreyViewsThroughTheSettingsCameraTheSameEveryTime) {
  const std::string dir = mirtal_test::scratchPath("views") + "/new/folder";  // made by the tool
  const ToolRun r = mirtal_test::runTool(
      "render_training_images", {"--settings", mirtal_test::projectSettingsFile(), "--output", dir, "--views", "3"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "render_training_images: wrote 3 views of second_room (752 x 480) to " + dir + "\n");
  ASSERT_EQ(filesIn(dir), (std::vector<std::string>{"view_000.png", "view_001.png", "view_002.png"}));
  std::vector<cv::Mat> views;
  for (const std::string& name : filesIn(dir)) {
    SCOPED_TRACE(name);
    const cv::Mat as_stored = cv::imread(dir + "/" + name, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(as_stored.type(), CV_8UC1) << "one 8-bit grey channel";
    EXPECT_EQ(as_stored.cols, 752);
    EXPECT_EQ(as_stored.rows, 480);
    cv::Scalar mean, stddev;
    cv::meanStdDev(as_stored, mean, stddev);
    EXPECT_GT(stddev[0], 20.0) << "a textured view, not a blank";
    views.push_back(as_stored);
  }
  EXPECT_GT(cv::norm(views[0], views[1], cv::NORM_L1), 0.0);
  EXPECT_GT(cv::norm(views[1], views[2], cv::NORM_L1), 0.0);

  const std::string again = scratchDir("views_again");
  ASSERT_EQ(mirtal_test::runTool("render_training_images",
                                 {"--settings", mirtal_test::projectSettingsFile(), "--output", again, "--views", "3"})
                .status,
            0);
  for (const std::string& name : filesIn(dir))
    EXPECT_EQ(mirtal_test::readFile(again + "/" + name), mirtal_test::readFile(dir + "/" + name)) << name;
}

TEST(RenderTrainingImages, PrintsUsageAndFailsOnBadArguments) {
  const std::string settings = mirtal_test::projectSettingsFile();
  const std::string out = scratchDir("bad_views");
  const std::string not_a_folder = mirtal_test::scratchPath("plain_file");
  mirtal_test::writeFile(not_a_folder, "a file");
  const std::string bad_settings = mirtal_test::scratchPath("bad_settings.yaml");
  mirtal_test::writeFile(bad_settings, "%YAML:1.0\nimage_width: 752\n");
  const std::vector<mirtal_test::ToolFailure> cases = {
      {"nothing", {}, 2, "--settings is missing"},
      {"no output", {"--settings", settings}, 2, "--output is missing"},
      {"zero views", {"--settings", settings, "--output", out, "--views", "0"}, 2,
       "view count \"0\" is not an integer in [1, 1000]"},
      {"too many views", {"--settings", settings, "--output", out, "--views", "1001"}, 2, "view count \"1001\""},
      {"views not a number", {"--settings", settings, "--output", out, "--views", "many"}, 2, "view count \"many\""},
      {"unknown argument", {"--settings", settings, "--out", out}, 2, "unknown argument \"--out\""},
      {"value missing", {"--output", out, "--settings"}, 2, "--settings needs a value"},
      {"settings unreadable", {"--settings", "/nonexistent/settings.yaml", "--output", out}, 1, "/nonexistent/settings.yaml"},
      {"settings incomplete", {"--settings", bad_settings, "--output", out}, 1, bad_settings},
      {"output is a file", {"--settings", settings, "--output", not_a_folder + "/views"}, 1,
       "cannot create the folder \"" + not_a_folder + "/views\""},
  };
  mirtal_test::expectToolFailures("render_training_images", cases, mirtal_test::MessageAt::ANYWHERE);
  EXPECT_TRUE(filesIn(out).empty()) << "nothing written";
  const ToolRun help = mirtal_test::runTool("render_training_images", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("usage: render_training_images --settings FILE --output DIR [--views N]", 0), 0u);
}

std::vector<int> sequence(const cv::FileStorage& fs, const char* key) {
  std::vector<int> v;
  fs[key] >> v;
  return v;
}

TEST(LoopData, PatternFileHoldsTheCloseTestsOfSeedOne) {
  cv::FileStorage fs(MIRTAL_BRIEF_PATTERN_FILE, cv::FileStorage::READ);
  ASSERT_TRUE(fs.isOpened()) << MIRTAL_BRIEF_PATTERN_FILE;
  const mirtal_test::TestPairs expected = mirtal_test::referenceClosePairs(1);
  EXPECT_EQ(sequence(fs, "x1"), expected.x1);
  EXPECT_EQ(sequence(fs, "y1"), expected.y1);
  EXPECT_EQ(sequence(fs, "x2"), expected.x2);
  EXPECT_EQ(sequence(fs, "y2"), expected.y2);
}

TEST(LoopData, VocabularyHasTheShapeOfItsTraining) {
  const BoW::BriefVocabulary voc(MIRTAL_BRIEF_VOCABULARY_FILE);
  ASSERT_FALSE(voc.empty()) << MIRTAL_BRIEF_VOCABULARY_FILE;
  EXPECT_EQ(voc.getBranchingFactor(), 10);
  EXPECT_EQ(voc.getDepthLevels(), 5);
  EXPECT_EQ(voc.getWeightingType(), BoW::TF_IDF);
  EXPECT_EQ(voc.getScoringType(), BoW::L1_NORM);
  // 40 views of at most 1000 descriptors each: no more words than descriptors.
  EXPECT_GT(voc.size(), 20000u);
  EXPECT_LE(voc.size(), 40000u);
}

// Two laps of the room, every 7th frame a keyframe (a lap is 240 frames, so the second lap sees
// each place from up to three frames away, not from the same pose), through loop closure as the
// host runs it: BRIEF extraction, detection, and verification of each detected loop.
TEST(LoopData, RoomRevisitsAreDetectedAtTheirPlacesAndVerified) {
  const mirtal_test::RoomKeyframes room(mirtal_test::projectSettingsFile(), 2 * sim::Trajectory::LAP_PERIOD, 7);
  MIN_LOOP_NUM = 25;  // the settings file's "min_loop_num"
  testing::internal::CaptureStdout();
  LoopClosure lc(MIRTAL_BRIEF_VOCABULARY_FILE, 752, 480);
  testing::internal::GetCapturedStdout();
  lc.initCameraModel(mirtal_test::projectSettingsFile());

  std::vector<std::unique_ptr<KeyFrame>> keyframes;
  int revisits = 0, loops = 0, verified = 0;
  for (size_t k = 0; k < room.size(); k++) {
    SCOPED_TRACE("keyframe " + std::to_string(k) + " at t = " + std::to_string(room.keyframes[k].t));
    keyframes.push_back(room.makeKeyFrame(k, MIRTAL_BRIEF_PATTERN_FILE));
    KeyFrame& kf = *keyframes.back();
    kf.extractBrief(kf.image);
    ASSERT_GT(kf.keypoints.size(), 1000u);
    // A place seen before, by a keyframe the detector may name (more than 20 entries back).
    for (size_t j = 0; j + 20 < k; j++) {
      if ((room.keyframes[j].p_w_b - room.keyframes[k].p_w_b).norm() < 0.3) {
        revisits++;
        break;
      }
    }

    std::vector<cv::Point2f> cur, old;
    int old_index = -1;
    if (!lc.startLoopClosure(kf.keypoints, kf.descriptors, cur, old, old_index)) continue;
    loops++;
    ASSERT_GE(old_index, 0);
    ASSERT_LT(old_index, static_cast<int>(k) - 20);
    const mirtal_test::RoomKeyframe& partner = room.keyframes[old_index];
    EXPECT_LT((partner.p_w_b - room.keyframes[k].p_w_b).norm(), 1.0) << "partner " << old_index << " is elsewhere";

    std::vector<cv::Point2f> measurements_old, measurements_old_norm;
    Eigen::Vector3d T_old;
    Eigen::Matrix3d R_old;
    kf.findConnectionWithOldFrame(keyframes[old_index].get(), measurements_old, measurements_old_norm, T_old, R_old,
                                  lc.demo.detector.m_camera);
    if (static_cast<int>(measurements_old.size()) <= MIN_LOOP_NUM) continue;  // the host drops it
    verified++;
    // The odometry poses are the true ones, so the old keyframe comes back where it was.
    EXPECT_LT((T_old - partner.p_w_b).norm(), 0.05) << "partner " << old_index;
    EXPECT_LT(Eigen::AngleAxisd(R_old.transpose() * partner.R_w_b).angle(), 1.0 * M_PI / 180.0) << "partner " << old_index;
  }
  RecordProperty("revisits", revisits);
  RecordProperty("loops", loops);
  RecordProperty("verified", verified);
  ASSERT_GT(revisits, 30);
  EXPECT_GE(4 * verified, 3 * revisits) << loops << " loops, " << verified << " verified, " << revisits << " revisits";
}

}  // namespace
