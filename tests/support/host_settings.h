// The starting state of the tests that play sequences through the host: the settings read into
// the globals afresh and the default logger lowered to warnings, so that a played sequence logs
// only what went wrong.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <ros/console.h>
#include <unistd.h>

#include "parameters.h"

namespace mirtal_test {

/// Lowers the default logger to `level` (warnings by default) and reads the settings file at
/// path into the globals. The reader appends the extrinsic to RIC and TIC, so both are emptied
/// first.
inline void readSettingsQuietly(const std::string& path,
                                ros::console::levels::Level level = ros::console::levels::Warn) {
  ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, level);
  ros::console::notifyLoggerLevelsChanged();
  RIC.clear();
  TIC.clear();
  readParametersFromFile(path);
}

/// A fresh folder <temporary directory>/<prefix>_<pid>_<current test's name> for the result
/// files, with HUXO_RESULT_PATH and EX_CALIB_RESULT_PATH pointed into it; the caller removes it.
inline std::filesystem::path useResultFolder(const std::string& prefix) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      (prefix + "_" + std::to_string(::getpid()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  HUXO_RESULT_PATH = (dir / "huxo_result_no_loop.txt").string();
  EX_CALIB_RESULT_PATH = (dir / "ex_calib_result.yaml").string();
  return dir;
}

}  // namespace mirtal_test
