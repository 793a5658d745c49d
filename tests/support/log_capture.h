// Records what the library logs through rosconsole, for asserting exact texts and levels.
// While a LogCapture lives, the "ros.mirtal_estimator" logger runs at the level given to the
// constructor (debug by default) and every message that passes it is recorded in order.
// texts() and contains() look only at lines logged from the library's sources (src/), so
// roscpp's own messages never disturb an exact comparison; lines() returns everything.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <ros/console.h>

namespace mirtal_test {

struct LogLine {
  ros::console::Level level;
  std::string text;
  std::string file;  // source file of the logging call
  bool from_library;
};

class LogCapture : public ros::console::LogAppender {
 public:
  explicit LogCapture(ros::console::Level level = ros::console::levels::Debug);
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void log(ros::console::Level level, const char* str, const char* file, const char* function,
           int line) override;

  std::vector<LogLine> lines() const;
  /// Texts of the library's recorded lines at `level`, in order.
  std::vector<std::string> texts(ros::console::Level level) const;
  /// True when some line the library logged at `level` has exactly `text`.
  bool contains(ros::console::Level level, const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace mirtal_test
