#include "cli/command_context.h"

#include <iostream>

namespace tessadon::cli {

void PrintError(const std::string& message) { std::cerr << "tessadon: " << message << '\n'; }

}  // namespace tessadon::cli
