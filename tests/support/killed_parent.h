// Whether what a test process started ends when that process is killed:
// the test's work runs in a forked copy of it, which is then SIGKILLed.
#ifndef TESSADON_TESTS_SUPPORT_KILLED_PARENT_H_
#define TESSADON_TESTS_SUPPORT_KILLED_PARENT_H_

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace tessadon_test {

// Runs `start` in a forked copy of this process; `start` leaves something
// running and returns its pid (or -1). The copy is then killed with SIGKILL.
// Returns "" when that pid has ended within `timeout`, else why not. Fork
// while this process runs one thread only: the copy goes on past the fork.
// This process adopts the orphans meanwhile, so that an ended one is reaped
// here rather than seen as a zombie, and one still running at the end is
// killed.
inline std::string EndsWithKilledParent(const std::function<pid_t()>& start,
                                        std::chrono::milliseconds timeout) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return "cannot adopt orphans";
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  const pid_t copy = ::fork();
  if (copy < 0) return "fork failed";
  if (copy == 0) {
    ::close(report[0]);
    ::alarm(300);  // never outlives a test that forgot it
    pid_t started = -1;
    try {
      started = start();
    } catch (...) {
    }
    if (::write(report[1], &started, sizeof started) != sizeof started) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t started = -1;
  pollfd ready{report[0], POLLIN, 0};
  const bool reported = ::poll(&ready, 1, 120000) == 1 &&
                        ::read(report[0], &started, sizeof started) == sizeof started;
  ::close(report[0]);
  ::kill(copy, SIGKILL);
  int status = 0;
  ::waitpid(copy, &status, 0);
  std::string why;
  if (!reported || started <= 0) {
    why = "the forked test did not start what it should";
  } else {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (::waitpid(-1, &status, WNOHANG) > 0) {
      }
      if (::kill(started, 0) != 0 && errno == ESRCH) break;
      if (std::chrono::steady_clock::now() >= until) {
        why = "pid " + std::to_string(started) + " still runs " +
              std::to_string(timeout.count()) + " ms after its test was killed";
        ::kill(started, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Whatever else the copy left (a killed child's helpers) ends here too.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    const pid_t got = ::waitpid(-1, &status, WNOHANG);
    if (got < 0) break;  // no children left
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  return why;
}

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_SUPPORT_KILLED_PARENT_H_
