// Registration of the tool's subcommands. Each sets CommandContext::action
// when it is the one parsed.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/core/command_context.h"

namespace tessadon::cli {

// list, describe, template, call.
void AddSchemaCommands(CLI::App* app, CommandContext* context);
// Typed commands of the settings and control methods.
void AddDeviceCommands(CLI::App* app, CommandContext* context);
// Typed commands of the methods that carry byte blocks.
void AddDataCommands(CLI::App* app, CommandContext* context);
// upgrade FILE.
void AddUpgradeCommand(CLI::App* app, CommandContext* context);
// listen: the DeviceCommunication receiver.
void AddListenCommand(CLI::App* app, CommandContext* context);
// __complete (hidden): word lists for the shell completion.
void AddCompletionCommand(CLI::App* app, CommandContext* context);

// reports [export|stats|prune]: the report database.
void AddReportsCommand(CLI::App* app, CommandContext* context);
// reports serve, reports serve-password: the web pages over the database.
void AddReportsServeCommands(CLI::App* reports, CommandContext* context);

}  // namespace tessadon::cli
