// Runs a program of the project as a child process, its output captured, for
// tests that drive the tools from outside.
#ifndef TESSADON_TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESSADON_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessadon_test {

struct ChildResult {
  int exit_code = -1;    // -1 when the child was ended by a signal
  int term_signal = 0;   // the signal that ended it, else 0
  std::string out;
  std::string err;
};

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh folder under TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tessadon-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ChildProcess {
 public:
  // argv[0] is the program's path. extra_env entries ("NAME=value") are added
  // to the test's own environment; stdin_data is fed on standard input
  // (empty: /dev/null).
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
                        std::string stdin_data = {}) {
    const std::filesystem::path out = files_.path() / "stdout";
    const std::filesystem::path err = files_.path() / "stderr";
    const std::filesystem::path in = files_.path() / "stdin";
    {
      std::ofstream f(in, std::ios::binary);
      f << stdin_data;
    }
    out_path_ = out;
    err_path_ = err;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // An extra entry replaces an inherited one of the same name: the first
    // of two is the one getenv finds.
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (std::none_of(extra_env.begin(), extra_env.end(),
                       [&](const std::string& x) { return name_of(x) == name_of(entry); }))
        env_strings.push_back(entry);
    }
    for (auto& e : extra_env) env_strings.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    const std::string in_file = stdin_data.empty() ? "/dev/null" : in.string();
    // The child reports a failed exec through this pipe; a successful exec
    // closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(report[0]);
      ::close(report[1]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    if (pid == 0) {
      // Only async-signal-safe calls until exec. The child dies with the
      // test, however the test ends: a killed test once left a simulator
      // posting for many minutes. (The signal comes when the thread that
      // forked ends, so a child must not outlive the thread that starts it.)
      ::close(report[0]);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      const int fds[3] = {::open(in_file.c_str(), O_RDONLY),
                          ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                          ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
      for (int target = 0; target < 3; ++target) {
        if (fds[target] < 0 || ::dup2(fds[target], target) < 0) ::_exit(127);
      }
      for (int fd : fds) {
        if (fd > 2) ::close(fd);
      }
      ::execve(args[0], args.data(), env.data());
      const int error = errno;
      ssize_t ignored = ::write(report[1], &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    }
    pid_ = pid;
    ::close(report[1]);
    int error = 0;
    ssize_t got;
    do {
      got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }

  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Signal(int sig) { return !reaped_ && ::kill(pid_, sig) == 0; }

  // Waits for the child to end; false when it is still running at the timeout.
  bool Wait(std::chrono::milliseconds timeout, ChildResult* result) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        if (WIFEXITED(status)) {
          status_.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
          status_.term_signal = WTERMSIG(status);
        }
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (result != nullptr) {
      *result = status_;
      result->out = Stdout();
      result->err = Stderr();
    }
    return true;
  }

  std::string Stdout() const { return ReadWholeFile(out_path_); }
  std::string Stderr() const { return ReadWholeFile(err_path_); }

 private:
  TempDir files_;
  std::filesystem::path out_path_, err_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  ChildResult status_;
};

// Runs a program to its end. A child still running at the timeout is killed
// and reported with term_signal SIGKILL.
inline ChildResult RunChild(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
                            std::string stdin_data = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  ChildProcess child(std::move(argv), std::move(extra_env), std::move(stdin_data));
  ChildResult result;
  if (!child.Wait(timeout, &result)) {
    child.Signal(SIGKILL);
    child.Wait(std::chrono::seconds(10), &result);
  }
  return result;
}

// The trimmed contents of `path` once it exists and is not empty; "" when
// that does not happen within the timeout.
inline std::string WaitForFile(const std::filesystem::path& path,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string text = ReadWholeFile(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text;
    if (std::chrono::steady_clock::now() >= until) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_SUPPORT_CHILD_PROCESS_H_
