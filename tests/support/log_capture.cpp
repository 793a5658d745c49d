/*
 * Hooks an appender into rosconsole for the lifetime of the object and stores each message it
 * receives. Logging calls write through log while the test reads through the query methods; one
 * mutex guards the shared list. The queries return copies or a plain result, so callers hold no
 * reference into the list.
 */
#include "support/log_capture.h"

#include <algorithm>

namespace mirtal_test {
namespace {
const char* const kChannel = "ros.mirtal_estimator";
}

LogCapture::LogCapture(ros::console::Level level) {
  ros::console::initialize();
  ros::console::set_logger_level(kChannel, level);
  // rosconsole caches whether each logging statement is enabled, so a level change needs this call
  // to take effect.
  ros::console::notifyLoggerLevelsChanged();
  ros::console::register_appender(this);
}

LogCapture::~LogCapture() {
  // Detaching comes first, before the members that log uses are destroyed. The level then becomes
  // Info, whatever it was before the capture.
  ros::console::deregister_appender(this);
  ros::console::set_logger_level(kChannel, ros::console::levels::Info);
  ros::console::notifyLoggerLevelsChanged();
}

void LogCapture::log(ros::console::Level level, const char* str, const char* file, const char*, int) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string source = file ? file : "";
  // rfind with position 0 can match only at the start, so this is a prefix test on the path. A
  // null file becomes an empty string.
  lines_.push_back({level, str, source, source.rfind(MIRTAL_LIBRARY_SOURCE_DIR, 0) == 0});
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::texts(ros::console::Level level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const LogLine& l : lines_)
    if (l.from_library && l.level == level) out.push_back(l.text);
  return out;
}

bool LogCapture::contains(ros::console::Level level, const std::string& text) const {
  // The mutex is not recursive, so calling lines() or texts() while holding it would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const LogLine& l) { return l.from_library && l.level == level && l.text == text; });
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace mirtal_test
