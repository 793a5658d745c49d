// The starting state of the tests that play sequences through the host: the settings read into
// the globals afresh and the default logger lowered to warnings, so that a played sequence logs
// only what went wrong.
#pragma once

#include <string>

#include <ros/console.h>

#include "parameters.h"

namespace mirtal_test {

/// Lowers the default logger to warnings and reads the settings file at path into the globals.
/// The reader appends the extrinsic to RIC and TIC, so both are emptied first.
inline void readSettingsQuietly(const std::string& path) {
  ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Warn);
  ros::console::notifyLoggerLevelsChanged();
  RIC.clear();
  TIC.clear();
  readParametersFromFile(path);
}

}  // namespace mirtal_test
