// Small pieces of the tools' messages.
#pragma once

#include <string>
#include <string_view>

namespace tessadon::tools {

// 'text', as a message shows a word the user typed.
std::string Quoted(std::string_view text);
// `text` in lower case (ASCII letters only).
std::string Lower(std::string text);

}  // namespace tessadon::tools
