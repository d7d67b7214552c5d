#include "cli/core/output.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace tessadon::cli {

namespace {

thread_local std::ostream* t_out = nullptr;
thread_local std::ostream* t_err = nullptr;

}  // namespace

std::ostream& Out() { return t_out != nullptr ? *t_out : std::cout; }
std::ostream& Err() { return t_err != nullptr ? *t_err : std::cerr; }

CapturedOutput::CapturedOutput(std::ostream* out, std::ostream* err)
    : saved_out_(t_out), saved_err_(t_err) {
  t_out = out;
  t_err = err;
}

CapturedOutput::~CapturedOutput() {
  t_out = saved_out_;
  t_err = saved_err_;
}

void WriteErrorLine(const std::string& line) {
  if (t_err != nullptr) {
    *t_err << line << std::flush;
    return;
  }
  std::cerr.flush();
  // One call writes it all but for a signal or a full pipe; only then the
  // rest follows.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t wrote = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

bool OutputCaptured() { return t_out != nullptr; }

}  // namespace tessadon::cli
