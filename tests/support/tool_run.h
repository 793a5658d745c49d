// Running the project's command-line tools from a test: the tools are built into
// <build>/tools/, beside the tests' <build>/tests/.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirtal_test {

/// The path of the tool `name` of this build.
inline std::string toolPath(const std::string& name) {
  namespace fs = std::filesystem;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / name).string();
}

struct ToolRun {
  int status;          ///< exit status; −1 when the tool did not exit normally
  std::string output;  ///< standard output and error
};

/// Runs the tool with the arguments (each quoted for the shell) and collects what it prints.
inline ToolRun runTool(const std::string& name, const std::vector<std::string>& args) {
  std::string cmd = "'" + toolPath(name) + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  ToolRun r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  const int s = pclose(p);
  r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return r;
}

/// A run of a tool that must fail: its arguments, the exit status (2: a usage error, 1: bad
/// input) and a text its output must hold.
struct ToolFailure {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string message;
};

/// Where a failure's message stands in the tool's output: right after "<tool>: ", or anywhere
/// (the output holding "<tool>: " as well).
enum class MessageAt { AFTER_TOOL_NAME, ANYWHERE };

/// Runs the tool for every case: it must exit with the case's status and print the case's
/// message, and on a usage error (status 2) print its usage too.
inline void expectToolFailures(const std::string& tool, const std::vector<ToolFailure>& cases, MessageAt at) {
  for (const ToolFailure& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = runTool(tool, c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    if (at == MessageAt::AFTER_TOOL_NAME) {
      EXPECT_NE(r.output.find(tool + ": " + c.message), std::string::npos) << r.output;
    } else {
      EXPECT_NE(r.output.find(tool + ": "), std::string::npos) << r.output;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    if (c.status == 2) {
      EXPECT_NE(r.output.find("usage: " + tool), std::string::npos) << r.output;
    }
  }
}

}  // namespace mirtal_test
