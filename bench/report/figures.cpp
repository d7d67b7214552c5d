#include "report/figures.h"

namespace tessadon_bench {
namespace {

void AddCodec(std::vector<Figure>* figures) {
  struct Message {
    const char* name;
    bool bytes_heavy;
  };
  const Message messages[] = {{"StatusResponse", false},
                              {"DeviceInfoResponse", false},
                              {"PlateInfoRequest", true},
                              {"UpgradeRequest", true}};
  for (const char* step : {"serialise", "parse"}) {
    const bool serialise = std::string(step) == "serialise";
    for (const Message& m : messages) {
      Figure f;
      f.label = std::string("codec ") + (serialise ? "serialise " : "checked parse ") + m.name;
      f.measured = std::string("codec/") + step + "/" + m.name;
      f.baselines = {std::string("codec/memcpy/") + m.name};
      f.metric = "bytes_per_second";
      f.with_time = true;
      if (m.bytes_heavy) {
        f.target = Target::kAtLeast;
        f.limit = serialise ? 0.8 : 0.5;
      }
      figures->push_back(f);
    }
  }
}

void AddUnary(std::vector<Figure>* figures) {
  for (const char* form : {"blocking", "async"}) {
    const std::string paired = std::string("unary/paired_") + form + "/callers:";
    for (const char* percentile : {"p50_us", "p99_us"}) {
      Figure f;
      f.label = std::string("get_device_info ") + form + " latency " +
                (std::string(percentile) == "p50_us" ? "median" : "p99") + ", 1 caller";
      f.measured = paired + "1";
      f.baselines = {paired + "1"};
      f.metric = std::string("library_") + percentile;
      f.baseline_metric = std::string("generic_") + percentile;
      f.higher_is_better = false;
      f.target = Target::kAtMost;
      f.limit = 1.05;
      figures->push_back(f);
    }
    for (const char* callers : {"1", "8", "32"}) {
      const bool one = std::string(callers) == "1";
      Figure f;
      f.label = std::string("get_device_info ") + form + " calls/s, " + callers +
                (one ? " caller" : " callers");
      f.measured = paired + callers;
      f.baselines = {paired + callers};
      f.metric = "library_calls_per_s";
      f.baseline_metric = "generic_calls_per_s";
      f.target = Target::kAtLeast;
      f.limit = 0.95;
      figures->push_back(f);
    }
    for (const char* callers : {"1", "8", "32"}) {
      Figure f;
      f.label = std::string("  each form alone, ") + callers + " caller" +
                (std::string(callers) == "1" ? "" : "s");
      f.measured = std::string("unary/library_") + form + "/callers:" + callers;
      f.baselines = {std::string("unary/generic_") + form + "/callers:" + callers};
      f.metric = "items_per_second";
      figures->push_back(f);
    }
  }
}

void AddPlates(std::vector<Figure>* figures) {
  // Reports per second with a 1 KiB image against the 256 KiB floor: below
  // the target, no 256 KiB report over the same transport can reach it.
  Figure fixed;
  fixed.label = "  post_plate_info with a 1 KiB image, reports/s (vs 256 KiB floor)";
  fixed.measured = "plate/library_1KiB_image/callers:1";
  fixed.baselines = {"plate/tcp_floor/callers:1"};
  fixed.metric = "items_per_second";
  for (const char* callers : {"1", "4"}) {
    const bool one = std::string(callers) == "1";
    Figure f;
    f.label = std::string("post_plate_info 256 KiB, ") + callers + (one ? " caller" : " callers");
    f.measured = std::string("plate/library/callers:") + callers;
    f.baselines = {std::string("plate/tcp_floor/callers:") + callers};
    f.metric = "bytes_per_second";
    f.with_time = true;
    if (one) {
      f.target = Target::kAtLeast;
      f.limit = 0.5;
    }
    figures->push_back(f);
    Figure g = f;
    g.label = std::string("  same, GenericStub with the report pre-serialised");
    g.measured = std::string("plate/generic/callers:") + callers;
    g.target = Target::kNone;
    figures->push_back(g);
    if (one) figures->push_back(fixed);
  }
}

void AddUpgrade(std::vector<Figure>* figures) {
  Figure f;
  f.label = "upgrade 64 MiB in 1 MiB chunks (vs slower floor)";
  f.measured = "upgrade/tool";
  f.baselines = {"upgrade/sha256", "upgrade/durable_write"};
  f.metric = "bytes_per_second";
  f.with_time = true;
  f.target = Target::kAtLeast;
  f.limit = 0.7;
  figures->push_back(f);
  Figure memory;
  memory.label = "  same, device state in memory (no disk), vs slower floor";
  memory.measured = "upgrade/tool_state_in_memory";
  memory.baselines = f.baselines;
  memory.metric = "bytes_per_second";
  memory.with_time = true;
  figures->push_back(memory);
  for (const char* floor : {"sha256", "durable_write"}) {
    Figure g;
    g.label = std::string("  floor: ") + (std::string(floor) == "sha256" ? "SHA-256 alone"
                                                                          : "durable write alone");
    g.measured = std::string("upgrade/") + floor;
    g.metric = "bytes_per_second";
    g.with_time = true;
    figures->push_back(g);
  }
}

void AddFootprint(std::vector<Figure>* figures) {
  for (const char* arch : {"amd64", "armhf"}) {
    Figure size;
    size.label = std::string("stripped size, ") + arch;
    size.measured = std::string("size/") + arch;
    size.metric = "value";
    figures->push_back(size);
    Figure symbols;
    symbols.label = std::string("exported symbols, ") + arch;
    symbols.measured = std::string("symbols/") + arch;
    symbols.metric = "value";
    figures->push_back(symbols);
  }
  for (const char* form : {"loop", "fresh_process"}) {
    Figure f;
    f.label = std::string("dlopen") + (std::string(form) == "loop" ? "+dlclose loop"
                                                                     : " in a fresh process") +
              " (vs empty library)";
    f.measured = std::string("load/") + form + "/library";
    f.baselines = {std::string("load/") + form + "/empty"};
    f.metric = "real_time";
    f.higher_is_better = false;
    figures->push_back(f);
  }
}

}  // namespace

const std::vector<Figure>& Figures() {
  static const std::vector<Figure> figures = [] {
    std::vector<Figure> all;
    AddCodec(&all);
    AddUnary(&all);
    AddPlates(&all);
    AddUpgrade(&all);
    AddFootprint(&all);
    return all;
  }();
  return figures;
}

}  // namespace tessadon_bench
