/*
 * Runs a private rosmaster as a child process around the tests of one binary. SetUp() exports the
 * ROS environment, forks the master, polls until it answers and starts the node; TearDown() undoes
 * this in reverse. The child's pid, the URI and the scratch folder are file-level state shared by
 * both.
 */
#include "support/ros_master.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <ros/master.h>
#include <ros/ros.h>

namespace mirtal_test {
namespace {

// Positive only while there is a child to reap; it is reset after waitpid so that a stale pid is
// never signalled.
pid_t g_master_pid = -1;
std::string g_uri;
std::string g_scratch;

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

void stopMaster() {
  if (g_master_pid <= 0) return;
  ::kill(g_master_pid, SIGTERM);
  int status = 0;
  // Allows about 5 s (100 × 50 ms) for a clean exit before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(g_master_pid, &status, WNOHANG) == g_master_pid) {
      g_master_pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(g_master_pid, SIGKILL);
  ::waitpid(g_master_pid, &status, 0);
  g_master_pid = -1;
}

}  // namespace

const std::string& RosMasterEnvironment::uri() { return g_uri; }
const std::string& RosMasterEnvironment::scratchDir() { return g_scratch; }

void RosMasterEnvironment::SetUp() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/mirtal_ros_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) FAIL() << "mkdtemp failed";
  g_scratch = pattern;

  const int port = freeLoopbackPort();
  // The environment must be set before the fork, for the child to inherit it, and before
  // ros::init, which reads it.
  g_uri = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("ROS_MASTER_URI", g_uri.c_str(), 1);
  ::setenv("ROS_IP", "127.0.0.1", 1);
  ::setenv("ROS_HOME", g_scratch.c_str(), 1);
  ::setenv("ROS_LOG_DIR", g_scratch.c_str(), 1);

  const pid_t parent = ::getpid();
  g_master_pid = ::fork();
  if (g_master_pid == 0) {
    // Die with the test process, even when it is killed by a failed assertion.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Covers a parent that died before prctl took effect, when no death signal would come.
    if (::getppid() != parent) ::_exit(1);
    const std::string port_text = std::to_string(port);
    ::execlp("rosmaster", "rosmaster", "--core", "-p", port_text.c_str(), "-w", "2",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (g_master_pid < 0) FAIL() << "fork failed";

  int argc = 0;
  ros::init(argc, nullptr, "mirtal_test", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler |
                                            ros::init_options::NoRosout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ros::master::check()) {
    int status = 0;
    if (::waitpid(g_master_pid, &status, WNOHANG) == g_master_pid) {
      g_master_pid = -1;
      // This is the raw wait status: a failed exec, exit code 127, prints as 32512.
      FAIL() << "rosmaster exited before answering (status " << status << ")";
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stopMaster();
      FAIL() << "rosmaster did not answer at " << g_uri;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Started explicitly, the node outlives the last NodeHandle of a test.
  ros::start();
}

void RosMasterEnvironment::TearDown() {
  // The node shuts down while the master can still take its unregistrations.
  if (ros::isStarted()) ros::shutdown();
  stopMaster();
  std::error_code ignored;
  if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ignored);
}

}  // namespace mirtal_test
