#include "cli/core/output.h"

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

bool OutputCaptured() { return t_out != nullptr; }

}  // namespace tessadon::cli
