// Command-line errors in the tool's words: CLI11's messages name its own
// checks and types ("Check X value in {...} FAILED", "1 required
// FLOAT:POSITIVE missing"), and a mistyped command reads "A subcommand is
// required". These name the word, the command and the nearest valid words.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace tessadon::tools {

// The message for a parse error of `app` (the tool's top-level App, after
// its parse threw), without the "TOOL: " prefix. An unknown key of a config
// file is named with the nearest option of `config_command` (the command
// whose options the file holds; null: the app's own).
std::string ExplainParseError(const CLI::App& app, const CLI::ParseError& error,
                              const CLI::App* config_command = nullptr);

}  // namespace tessadon::tools
