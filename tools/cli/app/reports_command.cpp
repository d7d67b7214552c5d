// reports: queries of the report database, its export as JSON lines, the
// counts per camera and hour, and pruning.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <ostream>

#include "cli/app/commands.h"
#include "cli/core/exit_codes.h"
#include "cli/app/option_helpers.h"
#include "cli/app/value_words.h"
#include "cli/core/output.h"
#include "cli/store/sql/sql_store.h"
#include "cli/store/sql/report_retention.h"
#include "common/text/terminal_text.h"
#include "common/text/utc_time.h"
#include "common/text/words.h"

namespace tessadon::cli {

namespace {

using nlohmann::ordered_json;

constexpr const char* kDefaultStore = "sqlite:tessadon-reports/reports.db";

struct ReportsOptions {
  std::string store = kDefaultStore;
  std::string plate, since, until, camera;
  double min_confidence = -1;
  std::int64_t limit = 100;
  std::int64_t retain_days = 0;
};

// printf's formatting, for the tables.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  const int size = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::unique_ptr<ReportDb> OpenStore(const Output& out, const ReportsOptions& options, int* code) {
  std::string error;
  ReportDbOptions db_options;
  db_options.create = false;
  std::unique_ptr<ReportDb> db = ReportDb::Open(options.store, db_options, &error);
  if (db == nullptr) *code = out.Fail(kExitLocalError, error);
  return db;
}

// Confidences are floats: six digits say all of them.
double Rounded(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return std::strtod(text, nullptr);
}

// A column of the table widens from `least` to its widest cell, and text
// beyond `most` is cut: a posted plate cannot push the columns off a row.
struct Column {
  const char* heading;
  std::size_t least;
  std::size_t most;
};

constexpr Column kCamera{"CAMERA", 16, 40};
constexpr Column kPlate{"PLATE", 12, 24};
constexpr Column kColour{"COLOUR", 8, 16};
constexpr std::size_t kMostImageColumns = 200;
constexpr Column kStatsKey{"", 22, 40};

std::size_t WidthOf(const Column& column, const std::vector<std::string>& cells) {
  std::size_t width = column.least;
  for (const std::string& cell : cells) width = std::max(width, tools::TerminalWidth(cell));
  return width;
}

void PrintTable(std::ostream& out, const std::vector<PlateMatch>& matches) {
  std::vector<std::string> cameras, plates, colours;
  for (const PlateMatch& match : matches) {
    cameras.push_back(tools::TerminalCell(match.camera, kCamera.most));
    plates.push_back(tools::TerminalCell(match.plate_no, kPlate.most));
    colours.push_back(tools::TerminalCell(match.colour, kColour.most));
  }
  const std::size_t camera_width = WidthOf(kCamera, cameras);
  const std::size_t plate_width = WidthOf(kPlate, plates);
  const std::size_t colour_width = WidthOf(kColour, colours);
  const auto row = [&](const std::string& report, const std::string& received,
                       const std::string& camera, const std::string& plate,
                       const std::string& colour, const std::string& confidence,
                       const std::string& image) {
    const std::string line = tools::PadCell(report, 8) + ' ' + tools::PadCell(received, 20) + ' ' +
                             tools::PadCell(camera, camera_width) + ' ' +
                             tools::PadCell(plate, plate_width) + ' ' +
                             tools::PadCell(colour, colour_width) + ' ' +
                             tools::PadCell(confidence, 10) + ' ' + image + '\n';
    out << line;
  };
  row("REPORT", "RECEIVED", kCamera.heading, kPlate.heading, kColour.heading, "CONFIDENCE",
      "IMAGE");
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const PlateMatch& match = matches[i];
    char confidence[32];
    std::snprintf(confidence, sizeof confidence, "%.4g", match.confidence);
    row(std::to_string(match.report_id), tools::FormatUtcTime(match.received_at), cameras[i],
        plates[i], colours[i], confidence,
        match.image_path.empty() ? "-" : tools::TerminalCell(match.image_path, kMostImageColumns));
  }
}

int Query(const CommandRun& run, const ReportsOptions& options) {
  std::ostream& out = run.out.out();
  ReportFilter filter;
  filter.plate = options.plate;
  filter.camera = options.camera;
  filter.limit = options.limit;
  if (options.min_confidence >= 0) filter.min_confidence = options.min_confidence;
  for (const auto& [text, field, flag] :
       {std::make_tuple(&options.since, &filter.since, "--since"),
        std::make_tuple(&options.until, &filter.until, "--until")}) {
    if (text->empty()) continue;
    *field = tools::ParseUtcTime(*text);
    if (!*field) {
      return run.out.Fail(kExitUsage, std::string(flag) + " '" + *text +
                                  "' is not a UTC time such as 2026-12-20T20:18:39Z");
    }
  }
  int code = kExitOk;
  std::unique_ptr<ReportDb> db = OpenStore(run.out, options, &code);
  if (db == nullptr) return code;
  std::vector<PlateMatch> matches;
  std::string error;
  if (!db->Query(filter, &matches, &error)) return run.out.Fail(kExitLocalError, error);
  if (run.options.json) {
    for (const PlateMatch& match : matches) {
      const ordered_json line = {{"report", match.report_id},
                                 {"received", tools::FormatUtcTime(match.received_at)},
                                 {"camera", match.camera},
                                 {"plateno", match.plate_no},
                                 {"platecolorname", match.colour},
                                 {"confidence", Rounded(match.confidence)},
                                 {"image", match.image_path.empty()
                                               ? ordered_json(nullptr)
                                               : ordered_json(match.image_path)}};
      out << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
    }
  } else {
    PrintTable(out, matches);
  }
  out.flush();
  return kExitOk;
}

int Stats(const CommandRun& run, const ReportsOptions& options) {
  std::ostream& out = run.out.out();
  int code = kExitOk;
  std::unique_ptr<ReportDb> db = OpenStore(run.out, options, &code);
  if (db == nullptr) return code;
  std::vector<StatsRow> cameras, hours;
  std::string error;
  if (!db->Stats(&cameras, &hours, &error)) return run.out.Fail(kExitLocalError, error);
  for (const auto& [rows, key] : {std::make_pair(&cameras, "camera"), std::make_pair(&hours, "hour")}) {
    std::vector<std::string> keys;
    for (const StatsRow& row : *rows) keys.push_back(tools::TerminalCell(row.key, kStatsKey.most));
    const std::size_t key_width = WidthOf(kStatsKey, keys);
    if (!run.options.json) {
      out << Format("%s %10s %10s\n", tools::PadCell(key, key_width).c_str(), "REPORTS", "PLATES");
    }
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const StatsRow& row = (*rows)[i];
      if (run.options.json) {
        const ordered_json line = {{key, row.key}, {"reports", row.reports}, {"plates", row.plates}};
        out << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
      } else {
        out << Format("%s %10lld %10lld\n", tools::PadCell(keys[i], key_width).c_str(),
                      static_cast<long long>(row.reports), static_cast<long long>(row.plates));
      }
    }
    if (!run.options.json && rows == &cameras) out << '\n';
  }
  out.flush();
  return kExitOk;
}

int Export(const CommandRun& run, const ReportsOptions& options) {
  int code = kExitOk;
  std::unique_ptr<ReportDb> db = OpenStore(run.out, options, &code);
  if (db == nullptr) return code;
  std::ostream& out = run.out.out();
  std::string error;
  const bool ok = db->Export([&out](const std::string& line) { out << line << '\n'; }, &error);
  if (!out.flush()) return run.out.Fail(kExitLocalError, "cannot write the export");
  return ok ? kExitOk : run.out.Fail(kExitLocalError, error);
}

int Prune(const CommandRun& run, const ReportsOptions& options) {
  int code = kExitOk;
  std::unique_ptr<ReportDb> db = OpenStore(run.out, options, &code);
  if (db == nullptr) return code;
  std::int64_t removed = 0;
  std::string error;
  if (!db->Prune(RetentionCutoff(options.retain_days), &removed, &error)) {
    return run.out.Fail(kExitLocalError, error);
  }
  run.out.out() << "removed " << removed << " reports older than " << options.retain_days << " days"
                << std::endl;
  return kExitOk;
}

// A store that is neither kind is a mistake on the command line.
CLI::Validator StoreKind() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if ((text.rfind("sqlite:", 0) == 0 && text.size() > 7) ||
            text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) {
          return {};
        }
        return "expected sqlite:PATH or postgresql://[USER@]HOST[:PORT]/DATABASE, got " +
               tools::Quoted(text.rfind("postgres", 0) == 0 ? "postgres..." : text);
      },
      "");
}

void AddStoreOption(CLI::App* command, ReportsOptions* options) {
  OfferWords(command->add_option("--store", options->store,
                                 "the report database: sqlite:PATH or "
                                 "postgresql://[USER@]HOST[:PORT]/DATABASE")
                 ->check(StoreKind())
                 ->capture_default_str(),
             {"sqlite:", "postgresql://"});
}

}  // namespace

void AddReportsCommand(CLI::App* app, CommandContext* context) {
  auto options = std::make_shared<ReportsOptions>();
  CLI::App* reports = app->add_subcommand(
      "reports", "Finds stored plate reports (one row per matching plate, oldest first)");
  context->reach["reports"] = Reach::kNothing;
  AddStoreOption(reports, options.get());
  reports->add_option("--plate", options->plate,
                      "the plate number, or its beginning followed by '*'");
  reports->add_option("--since", options->since, "received at or after this UTC time (RFC 3339)");
  reports->add_option("--until", options->until, "received at or before this UTC time");
  reports->add_option("--camera", options->camera, "sent from this address (without port)");
  reports->add_option("--min-confidence", options->min_confidence, "plates of this confidence or more")
      ->check(FiniteNumber());
  reports->add_option("--limit", options->limit, "at most this many rows")
      ->check(WholeNumber(1, INT32_MAX))
      ->capture_default_str();

  CLI::App* exporter = reports->add_subcommand(
      "export", "Writes every stored report as a JSON line, the form of reports.jsonl");
  CLI::App* stats = reports->add_subcommand("stats", "Reports and plates per camera and per hour");
  CLI::App* prune = reports->add_subcommand(
      "prune", "Deletes reports older than --retain-days, and the image files no report needs");
  prune->add_option("--retain-days", options->retain_days, "keep this many days")
      ->required()
      ->check(WholeNumber(1, 1000000));
  for (CLI::App* sub : {exporter, stats, prune}) AddStoreOption(sub, options.get());
  AddReportsServeCommands(reports, context);

  // The report database, not a device: no --targets.
  exporter->callback([=] {
    context->local_command = true;
    context->action = [=](const CommandRun& run) { return Export(run, *options); };
  });
  stats->callback([=] {
    context->local_command = true;
    context->action = [=](const CommandRun& run) { return Stats(run, *options); };
  });
  prune->callback([=] {
    context->local_command = true;
    context->action = [=](const CommandRun& run) { return Prune(run, *options); };
  });
  reports->callback([=] {
    context->local_command = true;
    if (!context->action) {
      context->action = [=](const CommandRun& run) { return Query(run, *options); };
    }
  });
}

}  // namespace tessadon::cli
