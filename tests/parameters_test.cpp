// readParameters against settings files written by the tests, with "config_file" set on a real
// ROS master. Every test starts from the values the globals have before loading.
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <ros/ros.h>

#include "parameters.h"
#include "support/log_capture.h"
#include "support/ros_master.h"

// Loads YAML settings into process-wide globals and checks the globals, the log lines and standard
// error that result. In the fixture tests, a settings text is written to the test's own folder,
// its path goes to the parameter server, and readParameters fetches it through a fresh private
// node handle. The globals outlive a load, so they are put back to their startup values before
// each test and between repeated loads; otherwise a value left by one load could satisfy a check
// on the next. The last test exercises readParam directly, without the fixture.
MIRTAL_USE_ROS_MASTER();

namespace {

using mirtal_test::LogCapture;
using mirtal_test::LogLine;
namespace levels = ros::console::levels;
namespace fs = std::filesystem;

// Row by row the rotation is (0, 0, 1), (-1, 0, 0), (0, -1, 0), a proper rotation with determinant
// 1. Its entries are only 0 and ±1, which lets tests compare its third column, (1, 0, 0), exactly.
// The text starts at a key and ends with a newline, so whatever precedes it in a settings body
// must end its own line.
const char* const kMatrices = R"(extrinsicRotation: !!opencv-matrix
   rows: 3
   cols: 3
   dt: d
   data: [ 0.0, 0.0, 1.0, -1.0, 0.0, 0.0, 0.0, -1.0, 0.0 ]
extrinsicTranslation: !!opencv-matrix
   rows: 3
   cols: 1
   dt: d
   data: [ 0.1, -0.2, 0.3 ]
)";

// These must stay equal to the startup values that the ParametersBeforeLoading tests check. A new
// settings global needs a line here too, or its value leaks from one load into the next.
// HUXO_FOLDER_PATH is cleared as well, so a test that needs a folder sets it after the reset and
// before the load.
void resetGlobals() {
  IMAGE_TOPIC.clear();
  IMU_TOPIC.clear();
  IMU_AXIS.clear();
  HUXO_RESULT_PATH.clear();
  HUXO_FOLDER_PATH.clear();
  EX_CALIB_RESULT_PATH.clear();
  VOC_FILE.clear();
  PATTERN_FILE.clear();
  CAM_NAMES.clear();
  IMAGE_COL = IMAGE_ROW = NUM_ITERATIONS = ESTIMATE_EXTRINSIC = LOOP_CLOSURE = MIN_LOOP_NUM = MAX_KEYFRAME_NUM = 0;
  SOLVER_TIME = MIN_PARALLAX = ACC_N = ACC_W = GYR_N = GYR_W = INIT_DEPTH = BIAS_ACC_THRESHOLD =
      BIAS_GYR_THRESHOLD = BASE_LINE = 0;
  // Gravity is the one number that does not start at zero. A load replaces it, even when the file
  // has no g_norm.
  G = Eigen::Vector3d(0, 0, 9.8);
  // Emptying both lists lets the later checks for exactly one element refer to a single load.
  RIC.clear();
  TIC.clear();
}

struct LoadResult {
  std::vector<LogLine> logs;  // the library's lines, in order
  std::string err;            // standard error during the call
};

class ReadParameters : public ::testing::Test {
 protected:
  void SetUp() override {
    resetGlobals();
    // Test names are unique within the fixture, so no two of its tests share a folder.
    dir_ = fs::path(mirtal_test::RosMasterEnvironment::scratchDir()) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Opening an output stream does not create missing directories, so the folder for the result
    // file has to exist beforehand.
    fs::create_directories(dir_ / "out");
  }

  // Writes an OpenCV YAML settings file; output_path points into this test's folder unless
  // the body sets it.
  std::string settings(const std::string& body, bool with_output_path = true) {
    // The file name is the same on every call, so a second call in one test overwrites the first
    // file. Table tests therefore load each case before writing the next.
    const std::string path = (dir_ / "settings.yaml").string();
    // The stream is flushed and closed when the function returns, so the file is complete before a
    // load opens it.
    std::ofstream f(path);
    f << "%YAML:1.0\n";
    // Passing false leaves the key out, so a body with its own output_path does not define it
    // twice.
    if (with_output_path) f << "output_path: \"" << (dir_ / "out").string() << "\"\n";
    f << body;
    return path;
  }

  // Passing nullopt stands for a launch without the parameter. The handle is created anew per call
  // because a failed readParam leaves its handle no longer ok, as the ReadParam test shows.
  LoadResult load(const std::optional<std::string>& config_file) {
    ros::NodeHandle n("~");
    // Parameters stay on the master between tests, so the absent case has to delete what an
    // earlier load set.
    if (config_file)
      n.setParam("config_file", *config_file);
    else
      n.deleteParam("config_file");
    // Both captures start just before the call, so setting the parameter adds nothing to the
    // result.
    LogCapture capture(levels::Debug);
    ::testing::internal::CaptureStderr();
    readParameters(n);
    LoadResult run;
    // This also ends the redirection, which must happen before the next load can start its own.
    run.err = ::testing::internal::GetCapturedStderr();
    for (const LogLine& l : capture.lines())
      if (l.from_library) run.logs.push_back(l);
    return run;
  }

  fs::path dir_;
};

// Used as failure text. The number is the rosconsole level, so an info line starts with [1] and an
// error with [3].
std::string joined(const std::vector<LogLine>& logs) {
  std::string s;
  for (const LogLine& l : logs) s += "[" + std::to_string(static_cast<int>(l.level)) + "] " + l.text + "\n";
  return s;
}

TEST_F(ReadParameters, ExampleSettingsFileFillsEveryGlobal) {
  const std::string path = std::string(MIRTAL_SOURCE_DIR) + "/config/mirtal_config.yaml";
  // The folder is an input to the load: it is put in front of the calibration, vocabulary and
  // pattern paths checked below.
  HUXO_FOLDER_PATH = (dir_ / "pkg").string();
  load(path);

  EXPECT_EQ(IMAGE_TOPIC, "/camera/image_raw");
  EXPECT_EQ(IMU_TOPIC, "/imu/data");
  EXPECT_EQ(IMAGE_COL, 752);
  EXPECT_EQ(IMAGE_ROW, 480);
  EXPECT_EQ(IMU_AXIS, "flu");
  EXPECT_DOUBLE_EQ(SOLVER_TIME, 0.045);
  EXPECT_EQ(NUM_ITERATIONS, 8);
  // 460 is the value of FOCAL_LENGTH, so a parallax of 10 is stored as about 0.0217.
  EXPECT_DOUBLE_EQ(MIN_PARALLAX, 10.0 / 460.0);
  EXPECT_EQ(HUXO_RESULT_PATH, "/tmp/mirtal_estimator/huxo_result_no_loop.txt");
  EXPECT_DOUBLE_EQ(ACC_N, 0.09);
  EXPECT_DOUBLE_EQ(ACC_W, 3.5e-4);
  EXPECT_DOUBLE_EQ(GYR_N, 6.0e-3);
  EXPECT_DOUBLE_EQ(GYR_W, 2.5e-5);
  EXPECT_EQ(G, Eigen::Vector3d(0, 0, 9.806));
  EXPECT_EQ(ESTIMATE_EXTRINSIC, 1);
  EXPECT_EQ(EX_CALIB_RESULT_PATH, HUXO_FOLDER_PATH + "/config/ex_calib_result.yaml");
  ASSERT_EQ(RIC.size(), 1u);
  ASSERT_EQ(TIC.size(), 1u);
  Eigen::Matrix3d R_expected;
  R_expected << 0, 0, 1, -1, 0, 0, 0, -1, 0;
  EXPECT_LT((RIC[0] - R_expected).norm(), 1e-12);
  EXPECT_LT((TIC[0] - Eigen::Vector3d(0.065, -0.012, 0.018)).norm(), 1e-15);
  EXPECT_EQ(LOOP_CLOSURE, 1);
  EXPECT_EQ(VOC_FILE, HUXO_FOLDER_PATH + "/config/brief_vocabulary.bin");
  EXPECT_EQ(PATTERN_FILE, HUXO_FOLDER_PATH + "/config/brief_pattern.yml");
  EXPECT_EQ(MIN_LOOP_NUM, 25);
  // With loop closure on, this global holds the path of the settings file itself.
  EXPECT_EQ(CAM_NAMES, path);
  EXPECT_EQ(INIT_DEPTH, 5.0);
  EXPECT_EQ(BIAS_ACC_THRESHOLD, 0.1);
  EXPECT_EQ(BIAS_GYR_THRESHOLD, 0.1);
  EXPECT_EQ(MAX_KEYFRAME_NUM, 1000);
  EXPECT_DOUBLE_EQ(BASE_LINE, 0.11);
}

// Without the parameter server the same file gives the same globals and the same messages.
TEST_F(ReadParameters, FileLoaderMatchesTheParameterServerPath) {
  const std::string path = std::string(MIRTAL_SOURCE_DIR) + "/config/mirtal_config.yaml";
  const LoadResult served = load(path);
  // Both loaders write the same globals, so the first result is copied out before the second load
  // replaces it.
  const std::vector<std::string> strings = {IMAGE_TOPIC, IMU_TOPIC, IMU_AXIS, HUXO_RESULT_PATH,
                                            EX_CALIB_RESULT_PATH, VOC_FILE, PATTERN_FILE, CAM_NAMES};
  const std::vector<double> numbers = {double(IMAGE_COL), double(IMAGE_ROW), SOLVER_TIME, double(NUM_ITERATIONS),
                                       MIN_PARALLAX, ACC_N, ACC_W, GYR_N, GYR_W, G.z(), double(ESTIMATE_EXTRINSIC),
                                       double(LOOP_CLOSURE), double(MIN_LOOP_NUM), INIT_DEPTH, BASE_LINE};
  const Eigen::Matrix3d ric = RIC.at(0);
  const Eigen::Vector3d tic = TIC.at(0);
  // Without this reset, a global the file loader failed to set would still hold the served value
  // and pass.
  resetGlobals();

  LogCapture capture(levels::Debug);
  readParametersFromFile(path);
  EXPECT_EQ((std::vector<std::string>{IMAGE_TOPIC, IMU_TOPIC, IMU_AXIS, HUXO_RESULT_PATH, EX_CALIB_RESULT_PATH,
                                      VOC_FILE, PATTERN_FILE, CAM_NAMES}),
            strings);
  EXPECT_EQ((std::vector<double>{double(IMAGE_COL), double(IMAGE_ROW), SOLVER_TIME, double(NUM_ITERATIONS),
                                 MIN_PARALLAX, ACC_N, ACC_W, GYR_N, GYR_W, G.z(), double(ESTIMATE_EXTRINSIC),
                                 double(LOOP_CLOSURE), double(MIN_LOOP_NUM), INIT_DEPTH, BASE_LINE}),
            numbers);
  ASSERT_EQ(RIC.size(), 1u);
  EXPECT_EQ(RIC[0], ric);
  EXPECT_EQ(TIC.at(0), tic);
  // The served path's first line says where the path came from; the rest is the same.
  std::vector<LogLine> file_logs;
  for (const LogLine& l : capture.lines())
    if (l.from_library) file_logs.push_back(l);
  // The served run has one extra line at the front, so its line i + 1 pairs with line i of the
  // file run. The size is asserted first to keep that index in range.
  ASSERT_EQ(served.logs.size(), file_logs.size() + 1);
  EXPECT_EQ(served.logs[0].text, "Loaded config_file: " + path);
  for (size_t i = 0; i < file_logs.size(); i++) EXPECT_EQ(served.logs[i + 1].text, file_logs[i].text) << i;
}

TEST_F(ReadParameters, LogsEachStepInOrder) {
  const std::string path = settings(std::string("estimate_extrinsic: 1\n") + kMatrices);
  const LoadResult run = load(path);
  ASSERT_EQ(run.logs.size(), 4u) << joined(run.logs);
  EXPECT_EQ(run.logs[0].level, levels::Info);
  EXPECT_EQ(run.logs[0].text, "Loaded config_file: " + path);
  EXPECT_EQ(run.logs[1].level, levels::Warn);
  EXPECT_EQ(run.logs[1].text, " Optimize extrinsic param around initial guess!");
  EXPECT_EQ(run.logs[2].level, levels::Info);
  // The expected text is formatted from the loaded global, so the check does not depend on how
  // Eigen pads the matrix.
  std::ostringstream rotation_text;  // Eigen's default matrix format
  rotation_text << RIC[0];
  EXPECT_EQ(run.logs[2].text, "Extrinsic_R : \n" + rotation_text.str());
  EXPECT_EQ(run.logs[3].level, levels::Info);
  // The translation is printed as one row. Each number is padded to the width of the widest,
  // "-0.2", which puts one space before 0.1 and two before 0.3.
  EXPECT_EQ(run.logs[3].text, "Extrinsic_T : \n 0.1 -0.2  0.3");
  EXPECT_EQ(run.err.find("ERROR: Wrong path to settings"), std::string::npos);
}

TEST_F(ReadParameters, ExtrinsicModes) {
  struct Case {
    const char* name;
    int mode;
    const char* warn;  // nullptr: none
    bool matrices_from_file;
    bool calib_path_set;
  };
  // Every case has both matrices in its file, so mode 2 shows that they are ignored, not that they
  // are absent. Mode 7 reads them as mode 0 does, but without a warning. The calibration path is
  // filled for modes 1 and 2 only.
  const Case cases[] = {
      {"fixed", 0, " fix extrinsic param ", true, false},
      {"refined", 1, " Optimize extrinsic param around initial guess!", true, true},
      {"no prior", 2, "have no prior about extrinsic param, calibrate extrinsic param", false, true},
      {"unknown mode", 7, nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetGlobals();
    HUXO_FOLDER_PATH = "/pkg";
    const LoadResult run = load(settings("estimate_extrinsic: " + std::to_string(c.mode) +
                                  "\nex_calib_result_path: \"/ex.yaml\"\n" + kMatrices));
    EXPECT_EQ(ESTIMATE_EXTRINSIC, c.mode);
    // The lambda is called on the spot so that the filtered list can be const.
    const std::vector<std::string> warns = [&] {
      std::vector<std::string> w;
      for (const LogLine& l : run.logs)
        if (l.level == levels::Warn) w.push_back(l.text);
      return w;
    }();
    if (c.warn) {
      EXPECT_EQ(warns, std::vector<std::string>{c.warn});
    } else {
      EXPECT_TRUE(warns.empty());
    }
    EXPECT_EQ(EX_CALIB_RESULT_PATH, c.calib_path_set ? "/pkg/ex.yaml" : "");
    // A failed assertion leaves the whole test, so the element accesses below cannot run on an
    // empty list.
    ASSERT_EQ(RIC.size(), 1u);
    ASSERT_EQ(TIC.size(), 1u);
    bool logged_extrinsic = false;
    for (const LogLine& l : run.logs)
      if (l.text.rfind("Extrinsic_R : ", 0) == 0 || l.text.rfind("Extrinsic_T : ", 0) == 0) logged_extrinsic = true;
    EXPECT_EQ(logged_extrinsic, c.matrices_from_file);
    if (c.matrices_from_file) {
      // This column tells the file's rotation from the identity, whose third column is (0, 0, 1).
      EXPECT_EQ(RIC[0].col(2), Eigen::Vector3d(1, 0, 0));
      EXPECT_EQ(TIC[0], Eigen::Vector3d(0.1, -0.2, 0.3));
    } else {
      EXPECT_EQ(RIC[0], Eigen::Matrix3d::Identity());
      EXPECT_EQ(TIC[0], Eigen::Vector3d::Zero());
    }
  }
}

TEST_F(ReadParameters, NearlyOrthonormalRotationBecomesTheRotationOfItsQuaternion) {
  // A rotation about z by 30 degrees, written with errors in the third decimal.
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  // std::to_string writes six decimals, so the first entry becomes 0.868025 instead of 0.866025.
  const std::string body = "estimate_extrinsic: 0\n"
                           "extrinsicRotation: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                           "   data: [ " + std::to_string(c + 0.002) + ", " + std::to_string(-s) + ", 0.001, " +
                           std::to_string(s) + ", " + std::to_string(c - 0.001) + ", 0.0, -0.001, 0.0, 1.002 ]\n"
                           "extrinsicTranslation: !!opencv-matrix\n   rows: 3\n   cols: 1\n   dt: d\n   data: [ 0, 0, 0 ]\n";
  load(settings(body));
  ASSERT_EQ(RIC.size(), 1u);
  // Copying the matrix unchanged would fail here: its last row, (-0.001, 0, 1.002), has a squared
  // length of 1.004005.
  EXPECT_LT((RIC[0] * RIC[0].transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
  // A reflection would also pass the orthogonality check; the determinant rules it out.
  EXPECT_NEAR(RIC[0].determinant(), 1.0, 1e-12);
  const Eigen::Matrix3d truth = Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  // The written matrix is itself about 3.3e-3 from the true rotation, so the bound allows the
  // input error and little more.
  EXPECT_LT((RIC[0] - truth).norm(), 5e-3);
}

TEST_F(ReadParameters, LoopClosureKeysOnlyWhenEnabled) {
  struct Case {
    const char* name;
    int loop_closure;
    const char* folder;
    const char* voc;
    const char* pattern;
    int min_loop_num;
  };
  // Folder and file name are joined without adding a separator: "/a/" and "v.bin" give "/a/v.bin",
  // and an empty folder leaves the name as written. When loop closure is off, the keys are in the
  // file but their globals keep the reset values.
  const Case cases[] = {
      {"off", 0, "/a/", "", "", 0},
      {"on with folder", 1, "/a/", "/a/v.bin", "/a/p.yml", 30},
      {"on without folder", 1, "", "v.bin", "p.yml", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetGlobals();
    HUXO_FOLDER_PATH = c.folder;
    // Mode 2 does not take the extrinsics from the file, so the body can leave the matrices out.
    const std::string path = settings("loop_closure: " + std::to_string(c.loop_closure) +
                                      "\nvoc_file: \"v.bin\"\npattern_file: \"p.yml\"\nmin_loop_num: 30\n" +
                                      "estimate_extrinsic: 2\n");
    load(path);
    EXPECT_EQ(LOOP_CLOSURE, c.loop_closure);
    EXPECT_EQ(VOC_FILE, c.voc);
    EXPECT_EQ(PATTERN_FILE, c.pattern);
    EXPECT_EQ(MIN_LOOP_NUM, c.min_loop_num);
    EXPECT_EQ(CAM_NAMES, c.loop_closure == 1 ? path : "");
  }
}

TEST_F(ReadParameters, ResultFileIsCreatedAndEmptied) {
  const fs::path result = dir_ / "out" / "huxo_result_no_loop.txt";
  {
    // The inner scope closes the stream, so the old line is on disk before the load empties the
    // file.
    std::ofstream old(result);
    old << "1.0 2 3 4\n";
  }
  load(settings("estimate_extrinsic: 2\n"));
  EXPECT_EQ(HUXO_RESULT_PATH, (dir_ / "out").string() + "/huxo_result_no_loop.txt");
  ASSERT_TRUE(fs::exists(result));
  EXPECT_EQ(fs::file_size(result), 0u);

  // The second load starts without the file and shows that it is created, not only truncated.
  fs::remove(result);
  resetGlobals();
  load(settings("estimate_extrinsic: 2\n"));
  EXPECT_TRUE(fs::exists(result));
}

TEST_F(ReadParameters, UnwritableOutputPathIsIgnored) {
  load(settings("output_path: \"/nonexistent_dir_for_mirtal/x\"\nestimate_extrinsic: 2\n", false));
  EXPECT_EQ(HUXO_RESULT_PATH, "/nonexistent_dir_for_mirtal/x/huxo_result_no_loop.txt");
  // The reset left this at 0, so 5.0 shows that the load still assigned settings despite the
  // unusable folder.
  EXPECT_EQ(INIT_DEPTH, 5.0);
}

TEST_F(ReadParameters, BaseLineDependsOnModelType) {
  struct Case {
    const char* name;
    const char* body;
    double base_line;
  };
  // The presence of model_type decides. Without it the result is -1 even though the file says
  // 0.12; with it the file's value is used, and an absent base_line reads as 0.
  const Case cases[] = {
      {"base_line without model_type", "base_line: 0.12\n", -1.0},
      {"model_type without base_line", "model_type: PINHOLE\n", 0.0},
      {"both", "model_type: PINHOLE\nbase_line: 0.12\n", 0.12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetGlobals();
    load(settings(std::string("estimate_extrinsic: 2\n") + c.body));
    EXPECT_DOUBLE_EQ(BASE_LINE, c.base_line);
  }
}

TEST_F(ReadParameters, FixedValuesIgnoreTheFileAndGravityKeepsOnlyZ) {
  // The file offers other values for the fixed settings, in both spellings for the depth, and a
  // full gravity vector under g. Only g_norm has an effect.
  load(settings("estimate_extrinsic: 2\ninit_depth: 9.0\nINIT_DEPTH: 9.0\nbias_acc_threshold: 3\n"
                "max_keyframe_num: 5\ng_norm: 9.81\ng: [1, 2, 3]\n"));
  EXPECT_EQ(INIT_DEPTH, 5.0);
  EXPECT_EQ(BIAS_ACC_THRESHOLD, 0.1);
  EXPECT_EQ(BIAS_GYR_THRESHOLD, 0.1);
  EXPECT_EQ(MAX_KEYFRAME_NUM, 1000);
  EXPECT_EQ(G, Eigen::Vector3d(0, 0, 9.81));

  resetGlobals();
  load(settings("estimate_extrinsic: 2\n"));
  // An absent g_norm reads as 0 and overwrites the startup 9.8, so a settings file has to supply
  // it to get nonzero gravity.
  EXPECT_EQ(G, Eigen::Vector3d::Zero());
}

TEST_F(ReadParameters, MissingConfigParameterReadsEveryKeyAsAbsent) {
  const LoadResult run = load(std::nullopt);
  // Only the first two lines are pinned; the load may log more after them.
  ASSERT_GE(run.logs.size(), 2u) << joined(run.logs);
  EXPECT_EQ(run.logs[0].level, levels::Error);
  EXPECT_EQ(run.logs[0].text, "Failed to load config_file");
  EXPECT_EQ(run.logs[1].level, levels::Warn);
  // An absent estimate_extrinsic reads as 0, which selects the fixed mode and its warning.
  EXPECT_EQ(run.logs[1].text, " fix extrinsic param ");
  EXPECT_NE(run.err.find("ERROR: Wrong path to settings\n"), std::string::npos) << run.err;

  EXPECT_EQ(IMAGE_TOPIC, "");
  EXPECT_EQ(IMAGE_COL, 0);
  EXPECT_EQ(MIN_PARALLAX, 0.0);
  // The empty output path still gets the file name appended, which yields a path in the root
  // directory.
  EXPECT_EQ(HUXO_RESULT_PATH, "/huxo_result_no_loop.txt");
  EXPECT_EQ(ESTIMATE_EXTRINSIC, 0);
  EXPECT_EQ(G, Eigen::Vector3d::Zero());
  ASSERT_EQ(RIC.size(), 1u);
  EXPECT_EQ(RIC[0], Eigen::Matrix3d::Identity());
  EXPECT_EQ(TIC[0], Eigen::Vector3d::Zero());
  EXPECT_EQ(LOOP_CLOSURE, 0);
  EXPECT_EQ(INIT_DEPTH, 5.0);
  EXPECT_EQ(BASE_LINE, -1.0);
}

TEST_F(ReadParameters, UnreadableSettingsFileReportsWrongPath) {
  struct Case {
    const char* name;
    std::string path;
  };
  const fs::path garbage = dir_ / "garbage.yaml";
  {
    std::ofstream f(garbage);
    // The bracket opened here is not closed, so the text does not parse as YAML.
    f << "%YAML:1.0\nkey: [unclosed\n  : : :\n";
  }
  const Case cases[] = {
      {"missing file", (dir_ / "no_such_settings.yaml").string()},
      {"directory", dir_.string()},
      {"not a settings file", garbage.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetGlobals();
    // Unlike the test without the parameter, config_file is set here, and it is the file behind it
    // that cannot be read.
    const LoadResult run = load(c.path);
    EXPECT_NE(run.err.find("ERROR: Wrong path to settings\n"), std::string::npos) << run.err;
    EXPECT_EQ(ESTIMATE_EXTRINSIC, 0);
    EXPECT_EQ(INIT_DEPTH, 5.0);
    ASSERT_EQ(RIC.size(), 1u);
    EXPECT_EQ(RIC[0], Eigen::Matrix3d::Identity());
  }
}

TEST_F(ReadParameters, BadExtrinsicMatricesAreNamedAndDefaulted) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  };
  // Each case spoils one matrix and keeps the other valid. A 1 x 3 translation is rejected
  // although it has three numbers, because the shape must be 3 x 1. The scalar case has no fixed
  // message; only the key named in it is checked.
  const Case cases[] = {
      {"rotation absent",
       "extrinsicTranslation: !!opencv-matrix\n   rows: 3\n   cols: 1\n   dt: d\n   data: [ 1, 2, 3 ]\n",
       "settings key \"extrinsicRotation\" is missing; using the default"},
      {"rotation 2 x 2",
       "extrinsicRotation: !!opencv-matrix\n   rows: 2\n   cols: 2\n   dt: d\n   data: [ 1, 0, 0, 1 ]\n"
       "extrinsicTranslation: !!opencv-matrix\n   rows: 3\n   cols: 1\n   dt: d\n   data: [ 1, 2, 3 ]\n",
       "settings key \"extrinsicRotation\" is 2 x 2, need 3 x 3; using the default"},
      {"translation 1 x 3",
       "extrinsicRotation: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1, 0, 0, 0, 1, 0, 0, 0, 1 ]\n"
       "extrinsicTranslation: !!opencv-matrix\n   rows: 1\n   cols: 3\n   dt: d\n   data: [ 1, 2, 3 ]\n",
       "settings key \"extrinsicTranslation\" is 1 x 3, need 3 x 1; using the default"},
      {"translation a scalar",
       "extrinsicRotation: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1, 0, 0, 0, 1, 0, 0, 0, 1 ]\n"
       "extrinsicTranslation: 4\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetGlobals();
    const LoadResult run = load(settings(std::string("estimate_extrinsic: 1\n") + c.body));
    std::vector<std::string> errors;
    for (const LogLine& l : run.logs)
      if (l.level == levels::Error) errors.push_back(l.text);
    // Exactly one error also shows that the valid matrix was accepted without complaint.
    ASSERT_EQ(errors.size(), 1u) << joined(run.logs);
    if (c.error) {
      EXPECT_EQ(errors[0], c.error);
    }
    // The expectations follow from the case name, so a new case must start with "rotation" exactly
    // when the rotation is the bad matrix.
    const bool rotation_bad = std::string(c.name).rfind("rotation", 0) == 0;
    EXPECT_NE(errors[0].find(rotation_bad ? "\"extrinsicRotation\"" : "\"extrinsicTranslation\""), std::string::npos);
    ASSERT_EQ(RIC.size(), 1u);
    ASSERT_EQ(TIC.size(), 1u);
    EXPECT_EQ(RIC[0], Eigen::Matrix3d::Identity());
    // The matrices fall back separately: a bad rotation still leaves the translation (1, 2, 3)
    // from the file.
    EXPECT_EQ(TIC[0], rotation_bad ? Eigen::Vector3d(1, 2, 3) : Eigen::Vector3d::Zero());
  }
}

TEST(ReadParam, LoadsAStringOrFailsAndShutsTheHandleDown) {
  ros::NodeHandle n("~");
  n.setParam("some_name", std::string("value 1"));
  {
    // Each block has its own capture, so the second one cannot match lines logged by the first
    // lookup.
    LogCapture capture(levels::Debug);
    EXPECT_EQ(readParam<std::string>(n, "some_name"), "value 1");
    EXPECT_TRUE(capture.contains(levels::Info, "Loaded some_name: value 1"));
    EXPECT_TRUE(n.ok());
  }
  {
    LogCapture capture(levels::Debug);
    EXPECT_EQ(readParam<std::string>(n, "missing_name"), "");
    EXPECT_TRUE(capture.contains(levels::Error, "Failed to load missing_name"));
    // The failed lookup leaves this handle unusable, so the successful lookup has to come first.
    EXPECT_FALSE(n.ok());
  }
}

}  // namespace
