// Running the project's command-line tools from a test: the tools are built into
// <build>/tools/, beside the tests' <build>/tests/.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace mirtal_test
