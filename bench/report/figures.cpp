/*
 * Builds the fixed table of benchmark figures: each row says which benchmark is measured, what it
 * is compared with, which counter is read, and, for some rows, the limit the comparison has to
 * meet. Nothing is run or computed here; rows are plain data that refer to benchmarks by strings
 * such as "codec/parse/StatusResponse", so a benchmark and its row have to be renamed together.
 * One helper per subject appends its rows to a shared vector, and Figures() calls the helpers in a
 * fixed order that becomes the order of the table. Rows without a target are there for
 * information. Where two rows measure the same benchmark, each sets its own name to stay distinct.
 */
#include "report/figures.h"

#include <algorithm>
#include <cctype>

namespace tessadon_bench {
namespace {

// Appends eight rows, four messages for each of two steps. Both steps of a message share the
// baseline codec/memcpy/<message>, so serialising and parsing are set against the same copy of the
// wire size.
void AddCodec(std::vector<Figure>* figures) {
  struct Message {
    const char* name;
    // Decides whether the rows of this message get a limit at all. The two messages marked false
    // are still listed with their ratio, but no target is set for them.
    bool bytes_heavy;
  };
  const Message messages[] = {{"StatusResponse", false},
                              {"DeviceInfoResponse", false},
                              {"PlateInfoRequest", true},
                              {"UpgradeRequest", true}};
  for (const char* step : {"serialise", "parse"}) {
    // The comparison goes through std::string because == between two const char* compares
    // addresses, not text. The same pattern is used for the other string loops below.
    const bool serialise = std::string(step) == "serialise";
    for (const Message& m : messages) {
      // A new Figure in each pass matters: target and limit are set conditionally, and a Figure
      // declared outside the loop would carry them from one message into the next.
      Figure f;
      f.label = std::string("codec ") + (serialise ? "serialise " : "checked parse ") + m.name;
      f.measured = std::string("codec/") + step + "/" + m.name;
      f.baselines = {std::string("codec/memcpy/") + m.name};
      f.metric = "bytes_per_second";
      f.with_time = true;
      if (m.bytes_heavy) {
        f.target = Target::kAtLeast;
        // A share of the memcpy rate. If memcpy of a PlateInfoRequest runs at 10 GB/s, serialising
        // it has to reach 8 GB/s and parsing it 5 GB/s.
        f.limit = serialise ? 0.8 : 0.5;
      }
      f.floor = serialise ? "serialising into a buffer of the wire size, against memcpy of the "
                            "wire size into a buffer kept between iterations"
                          : "parsing into a message kept between iterations, against memcpy of "
                            "the wire size into a buffer kept between iterations";
      figures->push_back(f);
    }
  }
}

// Appends eight rows per allocator setting: four sizes parsed from one piece, then two sizes
// parsed from slices in two ways. The rows of one allocator stay together because the allocator is
// the outer loop.
void AddFreshParse(std::vector<Figure>* figures) {
  // The first string is the leading part of the benchmark names and the second is wording for
  // labels. Measured and baseline both use the same prefix, so a parse is compared with a copy
  // made under the same allocator setting.
  const std::pair<const char*, const char*> allocators[] = {
      {"codec", "default allocator"}, {"codec_kept", "allocator as the simulator sets it"}};
  for (const auto& [prefix, allocator] : allocators) {
    for (const char* size : {"1KiB", "1MiB", "16MiB", "64MiB"}) {
      Figure f;
      f.label = std::string("fresh parse UpgradeRequest ") + size + ", " + allocator;
      f.measured = std::string(prefix) + "/fresh_parse/" + size;
      f.baselines = {std::string(prefix) + "/fresh_memcpy/" + size};
      f.metric = "bytes_per_second";
      f.with_time = true;
      f.with_faults = true;
      // The smallest size is shown without a limit; from 1 MiB up the parse has to reach 80 % of
      // the copy's rate.
      if (std::string(size) != "1KiB") {
        f.target = Target::kAtLeast;
        f.limit = 0.8;
      }
      f.floor = std::string("parsing a chunk of that size into a new message each time, as a "
                            "server does per request, against memcpy of the same bytes into a "
                            "newly allocated buffer; both in one process with the ") +
                allocator + " (mallopt is process-wide, so each allocator is a process of its own)";
      figures->push_back(f);
    }
    // Every size listed here also has to be in the loop above, since the sliced rows take their
    // baseline from the fresh_memcpy benchmark of the same size.
    for (const char* size : {"16MiB", "64MiB"}) {
      std::string lower = size;
      // Lowers the size for use in the row's name only: "16MiB" gives codec.sliced_parse.16mib,
      // while the benchmark names keep the mixed case. Passing plain char to ::tolower is defined
      // here because the sizes are ASCII.
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      // False has to come first: the label of the gRPC row starts with "  same from" and reads as
      // a continuation of the row just before it.
      for (const bool grpc : {false, true}) {
        Figure f;
        f.name = std::string(prefix) + (grpc ? ".sliced_parse_grpc." : ".sliced_parse.") + lower;
        f.label = std::string(grpc ? "  same from 16 KiB slices, gRPC's deserialiser, "
                                   : "parse UpgradeRequest from 16 KiB slices, as served, ") +
                  size + ", " + allocator;
        f.measured = std::string(prefix) + (grpc ? "/sliced_parse_grpc/" : "/sliced_parse/") + size;
        f.baselines = {std::string(prefix) + "/fresh_memcpy/" + size};
        f.metric = "bytes_per_second";
        f.with_time = true;
        f.with_faults = true;
        // The limit applies to the simulator's own upgrade parse. The row for gRPC's deserialiser
        // stands beside it for comparison and has no target.
        if (!grpc) {
          f.target = Target::kAtLeast;
          f.limit = 0.8;
        }
        f.floor = std::string("parsing a chunk of that size into a new message from a ByteBuffer "
                              "of 16 KiB slices, as gRPC hands a request to the server (") +
                  (grpc ? "gRPC's own deserialiser, as generated services parse"
                        : "the simulator's upgrade parse, room for the content first") +
                  "), against memcpy of the same bytes into a newly allocated buffer, with the " +
                  allocator;
        figures->push_back(f);
      }
    }
  }
}

// Two forms that took turns in one benchmark, each with its own counter;
// the library's rate must reach 95 % of the other's.
Figure PairedRate(const std::string& label, const std::string& benchmark, const char* form,
                  const char* other_form, const char* floor) {
  // Measured and baseline name the same benchmark, and the two forms are told apart by metric and
  // baseline_metric alone. Swapping the two counter names would turn the ratio upside down, and
  // the limit would then hold the other form to the library's rate.
  Figure f;
  f.label = label;
  f.measured = benchmark;
  f.baselines = {benchmark};
  f.metric = form;
  f.baseline_metric = other_form;
  f.target = Target::kAtLeast;
  f.limit = 0.95;
  f.floor = floor;
  return f;
}

// Appends four rows for blocking calls, compared by median time, and three for asynchronous calls,
// compared by rate. In both groups the compared forms ran within one benchmark, so measured and
// baseline are the same name with different counters.
void AddUnary(std::vector<Figure>* figures) {
  for (const char* callers : {"1", "8"}) {
    const bool one = std::string(callers) == "1";
    // The first string is more than a label: it is also the start of the counter's name, so
    // "stock" reads stock_p50_us and ends the row's name in vs_stock.
    const std::pair<const char*, const char*> floors[] = {
        {"stock", "the stub grpc_cpp_plugin generates from the same schema"},
        {"raw", "a raw BlockingUnaryCall of pre-serialised byte buffers"}};
    for (const auto& [form, what] : floors) {
      Figure f;
      f.label = std::string("get_device_info library stub vs ") + form + ", median time, " +
                callers + (one ? " caller" : " callers");
      f.measured = std::string("unary/three_stubs/callers:") + callers;
      // The stock and raw rows measure the same benchmark, so this name is what separates them,
      // for example unary.three_stubs.8.vs_raw.
      f.name = std::string("unary.three_stubs.") + callers + ".vs_" + form;
      f.baselines = {f.measured};
      f.metric = "library_p50_us";
      f.baseline_metric = std::string(form) + "_p50_us";
      // The counters are times, so the direction is turned round and the limit becomes an upper
      // bound. With a stock median of 100 us the library may take up to 102 us.
      f.higher_is_better = false;
      f.target = Target::kAtMost;
      f.limit = 1.02;
      f.floor = std::string("median call time of the library's blocking stub against ") + what +
                ", to the same server; the three forms take turns in one loop of each caller";
      figures->push_back(f);
    }
  }
  for (const char* callers : {"1", "8", "32"}) {
    const bool one = std::string(callers) == "1";
    figures->push_back(PairedRate(
        std::string("get_device_info async calls/s vs GenericStub, ") + callers +
            (one ? " call" : " calls") + " in flight",
        std::string("unary/paired_async/callers:") + callers, "library_calls_per_s",
        "generic_calls_per_s",
        "the library's asynchronous stub against GenericStub with pre-serialised buffers, "
        "alternating on one completion queue"));
  }
}

// Appends one paired row that carries a limit, then three rows for each connection count: library
// against TCP, stock stub against TCP, and library against stock stub.
void AddPlates(std::vector<Figure>* figures) {
  figures->push_back(PairedRate(
      "post_plate_info 256 KiB, library vs stock stub, reports/s",
      "plate/library_and_stock/callers:1", "library_reports_per_s", "stock_reports_per_s",
      "the library's DeviceCommunication stub against the stock generated stub, the same report "
      "bytes to the same handler on the same server, taking turns in one loop"));
  // gRPC's own ceiling: the library posts at the stock stub's rate, and both
  // are well under plain TCP; information only.
  for (const char* connections : {"8", "1"}) {
    const bool eight = std::string(connections) == "8";
    const std::string posters = std::string(connections) +
                                (eight ? " posters (one channel each)" : " poster");
    // The two later rows are copies of this one and change only what differs. A target or limit
    // added here would therefore reach both of them as well.
    Figure f;
    f.name = std::string("rpc.posters.") + connections + ".library_vs_tcp";
    f.label = "post_plate_info 256 KiB, reports/s, " + posters + " vs TCP";
    f.measured = std::string("plate/library/connections:") + connections;
    f.baselines = {std::string("plate/tcp_floor/connections:") + connections};
    f.metric = "items_per_second";
    f.floor = std::string("reports per second through the library, ") + connections +
              " connection(s), against as many plain-TCP connections that each send the same "
              "bytes and wait for a 2-byte reply";
    figures->push_back(f);
    // Keeps the TCP baseline and the metric from f, so the library and the stock stub are measured
    // against the same plain-TCP benchmark with the same number of connections.
    Figure stock = f;
    stock.name = std::string("rpc.posters.") + connections + ".stock_vs_tcp";
    stock.label = "  same through the stock stub vs TCP";
    stock.measured = std::string("plate/stock/connections:") + connections;
    stock.floor = std::string("reports per second through the stub grpc_cpp_plugin generates, ") +
                  connections + " connection(s), against the same plain-TCP floor";
    figures->push_back(stock);
    // Starts from f again and not from stock, because the measured benchmark has to remain the
    // library's; only the baseline moves from TCP to the stock stub.
    Figure library = f;
    library.name = std::string("rpc.posters.") + connections + ".library_vs_stock";
    library.label = "  same, library vs stock stub";
    library.baselines = {stock.measured};
    // One caller is held to the stock stub by the paired row above, where
    // the two take turns in one loop.
    if (eight) {
      library.target = Target::kAtLeast;
      library.limit = 0.95;
    }
    library.floor = std::string("reports per second through the library's stub against the "
                                "stock stub, ") +
                    connections + " connection(s) each, to the same server";
    figures->push_back(library);
  }
}

// Appends the upgrade row that has a limit, a variant with the device state in memory, and then
// the single floors as rows of their own, so a reader can see which part of the combined floor
// weighs most.
void AddUpgrade(std::vector<Figure>* figures) {
  Figure f;
  f.name = "upgrade.64mib";
  f.label = "upgrade 64 MiB in 1 MiB chunks vs durable write + stock transfer";
  f.measured = "upgrade/tool";
  f.baselines = {"upgrade/durable_write", "upgrade/stock_transfer"};
  // The two floors are taken one after the other, so their times add up and their rates do not. If
  // 64 MiB takes 2 s to write and 3 s to transfer, the floor is 64 MiB in 5 s, or 12.8 MiB/s; at
  // 0.8 the tool needs 10.24 MiB/s, which is 6.25 s.
  f.combine = Combine::kSerial;
  f.metric = "bytes_per_second";
  f.with_time = true;
  f.target = Target::kAtLeast;
  f.limit = 0.8;
  f.floor = "tessadon upgrade (its process start, connection, login with the simulator's "
            "PBKDF2, transfer, SHA-256 on both sides, and the simulator's fdatasync of every "
            "chunk) against the sum of two floors of the same run: writing and fdatasync'ing "
            "the same 64 MiB in 1 MiB chunks in the same folder, and a new connection, a login "
            "(the same PBKDF2) and 64 plain gRPC calls of 1 MiB (write_iic_user_data, which the "
            "simulator refuses unstored) to the same simulator; the floor has no process start "
            "and no hashing";
  figures->push_back(f);
  // A separate Figure and not a copy of f, so it inherits neither the serial combination nor the
  // limit. The disk is out of the measurement here, which is why durable_write is left out of the
  // baselines too.
  Figure memory;
  memory.name = "upgrade.64mib.state_in_memory";
  memory.label = "  same, device state in memory, vs stock transfer alone";
  memory.measured = "upgrade/tool_state_in_memory";
  memory.baselines = {"upgrade/stock_transfer"};
  memory.metric = "bytes_per_second";
  memory.with_time = true;
  memory.floor = "the same upgrade to a simulator whose state is on tmpfs, against the transfer "
                 "floor alone";
  figures->push_back(memory);
  // The names complete "upgrade/", and the first two must match the baselines of upgrade.64mib, or
  // the rows would no longer show the parts that figure is built from. Hashing is listed although
  // it is in neither baseline. These rows have no baseline, so they show a plain rate.
  const std::pair<const char*, const char*> parts[] = {
      {"durable_write", "durable write alone"},
      {"stock_transfer", "stock transfer alone"},
      {"sha256", "SHA-256 of the file alone"}};
  for (const auto& [name, label] : parts) {
    Figure g;
    g.name = std::string("upgrade.floor.") + name;
    g.label = std::string("  floor: ") + label;
    g.measured = std::string("upgrade/") + name;
    g.metric = "bytes_per_second";
    g.with_time = true;
    figures->push_back(g);
  }
}

// Appends three rows for a call to every camera, two for a rolling upgrade, and four plain facts
// about the fleet itself.
void AddFleet(std::vector<Figure>* figures) {
  // The tool pays once per run for its process start and schema load (tens
  // of ms), and per camera for a thread hand-off and the capture of its
  // output; over a fleet of hundreds that may cost at most as much as the
  // calls themselves.
  for (const char* parallel : {"1", "16", "64"}) {
    Figure f;
    f.label = std::string("fleet get_device_info, every camera, --parallel ") + parallel +
              " vs GenericStub loop, cameras/s";
    f.measured = std::string("fleet/info/tool/parallel:") + parallel;
    f.baselines = {std::string("fleet/info/generic/parallel:") + parallel};
    f.metric = "items_per_second";
    f.with_time = true;
    f.target = Target::kAtLeast;
    // Half the rate means twice the time: if the bare loop takes 10 s over the fleet, the tool may
    // take 20 s, which leaves its own costs as much time as the calls.
    f.limit = 0.5;
    f.floor = "the wall time of one `tessadon --targets --parallel P get_device_info` over the "
              "whole fleet (its process start, schema load, a channel, connection and call per "
              "camera, the capture of each camera's output and the summary table) against the "
              "same calls from a bare GenericStub loop in a process already running (a channel "
              "of its own per camera, connection and one call, the reply parsed and checked), "
              "on P threads; both from the fleet's hub namespace as root, over a bridge to a "
              "namespace per camera";
    figures->push_back(f);
  }
  // Ideal scaling: P cameras at a time, each as fast as a camera alone.
  for (const int parallel : {1, 8}) {
    Figure rolling;
    rolling.name = "fleet.upgrade.rolling.parallel" + std::to_string(parallel);
    rolling.label = "fleet rolling upgrade 16 MiB to 50 cameras, --parallel " +
                    std::to_string(parallel) + " vs ideal scaling";
    rolling.measured = "fleet/upgrade/tool/parallel:" + std::to_string(parallel);
    rolling.baselines = {"fleet/upgrade/single_runs"};
    // Scales the single-run baseline up to P cameras at once. If single runs reach 10 MiB/s, the
    // ideal for 8 in parallel is 80 MiB/s.
    rolling.baseline_speedup = parallel;
    rolling.metric = "bytes_per_second";
    rolling.with_time = true;
    rolling.target = Target::kAtLeast;
    // One camera at a time has nothing to share, so it should nearly match the single runs. Eight
    // at a time need half of the ideal: with single runs at 10 MiB/s that is 40 MiB/s, still four
    // times a single run.
    rolling.limit = parallel == 1 ? 0.95 : 0.5;
    rolling.floor = "one `tessadon --targets --credentials --parallel P upgrade` of a 16 MiB "
                    "file to 50 cameras (8 with --quick), login, transfer, SHA-256 and each "
                    "camera's fdatasync included, against ideal scaling: N times the time of a "
                    "single `tessadon --target --user --password-file upgrade` of the same file "
                    "to one camera (the sum of N such runs, one camera each), divided by P; on "
                    "cameras listening on loopback ports, with their state on disk";
    figures->push_back(rolling);
  }
  // Single values with no baseline and no target. The first string completes "fleet/" and has to
  // match the recorded name; its ending also gives the unit where there is one.
  const std::pair<const char*, const char*> limits[] = {
      {"cameras", "fleet: cameras"},
      {"up_ms", "fleet: scripts/fleet up"},
      {"down_ms", "fleet: scripts/fleet down"},
      {"camera_pss_mib", "fleet: simulators' memory (sum of PSS)"}};
  for (const auto& [name, label] : limits) {
    Figure fact;
    fact.label = label;
    fact.measured = std::string("fleet/") + name;
    fact.metric = "value";
    figures->push_back(fact);
  }
}

// Appends, for each image size, the ingest rows of both engines and an fsync floor; then the dd
// floor, the query rows and the bulk fill times. The engines array serves all three engine loops,
// so an engine added there needs benchmarks for ingest, queries and fill.
void AddStore(std::vector<Figure>* figures) {
  const std::pair<const char*, const char*> engines[] = {{"sqlite", "SQLite"},
                                                         {"postgresql", "PostgreSQL"}};
  // With small images a report costs its syncs: reports committed together
  // share them, and must beat a sync per report twice over. With large ones
  // it costs its bytes: the store must keep the disk busy.
  for (const char* size : {"20k", "256k"}) {
    // Chooses the whole comparison and not just the wording: the baselines, how they are combined,
    // the limit and the floor text all follow from it.
    const bool small = std::string(size) == "20k";
    const std::string kib = small ? "20 KiB" : "256 KiB";
    for (const auto& [engine, name] : engines) {
      for (const char* senders : {"1", "8", "64", "250"}) {
        Figure f;
        f.name = std::string("ingest.") + engine + "." + size + "." + senders;
        f.label = std::string("store ingest ") + kib + " from " + senders + " sender" +
                  (std::string(senders) == "1" ? "" : "s") + ", " + name + " vs " +
                  (small ? "append+fsync" : "dd") + ", reports/s";
        f.measured = std::string("store/ingest/") + engine + "/" + size + "/" + senders;
        if (small) {
          f.baselines = {std::string("store/ingest/fsync/") + size + "/1",
                         std::string("store/ingest/fsync/") + size + "/8"};
          // The faster of the two fsync floors counts, so the store can't gain from a thread count
          // that suits the disk badly. With 100 reports/s from one thread and 300 from eight, the
          // baseline is 300 and the limit of 2 asks for 600.
          f.combine = Combine::kFastest;
        } else {
          f.baselines = {std::string("store/ingest/dd/") + size};
        }
        f.metric = "items_per_second";
        f.with_time = true;
        // One sender count carries the limit. The rows for 1, 8 and 250 senders show how the rate
        // changes around it and can't fail on the ratio.
        if (std::string(senders) == "64") {
          f.target = Target::kAtLeast;
          f.limit = small ? 2 : 0.8;
        }
        f.floor =
            std::string("distinct reports with a ") + kib +
            " image and four plates (about 1000 per repetition, 256 with --quick, spread over "
            "the senders; distinct in every repetition, and the store's count of reports is "
            "checked after each: one short fails the row) posted by that many senders at once, "
            "one thread and channel each, connected before the clock starts, to `tessadon "
            "listen --store " +
            engine +
            "` on loopback, which answers once the image files, their folders and the batch's "
            "transaction are synced" +
            (std::string(engine) == "postgresql"
                 ? " (PostgreSQL 15 started by the run in a temporary folder, fsync on, unix "
                   "socket only)"
                 : "") +
            (small ? ", against the better of 1 and 8 threads appending the same serialised "
                     "report bytes to one shared file (O_APPEND) with an fsync after each "
                     "report: what a store that syncs every report on its own could reach"
                   : ", against the disk's bandwidth: one `dd conv=fdatasync` writing as many "
                     "bytes as the reports, synced once at its end");
        figures->push_back(f);
      }
    }
    // Written for both sizes, although the 256 KiB ingest rows are compared with dd and not with
    // this floor. It compares the floor with itself at two thread counts and so says something
    // about the disk, not about the store.
    Figure one;
    one.name = std::string("ingest.floor.") + size + ".fsync_8_vs_1";
    one.label = std::string("  floor: append+fsync ") + kib + " from 8 threads vs from one, reports/s";
    one.measured = std::string("store/ingest/fsync/") + size + "/8";
    one.baselines = {std::string("store/ingest/fsync/") + size + "/1"};
    one.metric = "items_per_second";
    one.with_time = true;
    one.floor = "8 threads appending and fsync'ing reports to one file against one thread doing "
                "the same alone: above 1, concurrent fsyncs share journal commits";
    figures->push_back(one);
  }
  // Stands outside the size loop because dd is the baseline for the large images only. It is shown
  // in bytes per second, while the ingest rows compare in reports per second.
  Figure dd;
  dd.name = "ingest.floor.dd_256k";
  dd.label = "  floor: dd conv=fdatasync of the 256 KiB rows' bytes";
  dd.measured = "store/ingest/dd/256k";
  dd.metric = "bytes_per_second";
  dd.with_time = true;
  figures->push_back(dd);
  for (const auto& [engine, name] : engines) {
    for (const char* form : {"exact", "prefix"}) {
      const bool exact = std::string(form) == "exact";
      // The counts follow from the data: 1 M reads over 100 k plates make 10 reads a plate, and a
      // prefix that covers ten plates makes 100.
      const std::string what = exact ? "a plate (10 reads)" : "a prefix (100 reads)";
      const std::string query =
          std::string("ReportDb::Query (what `tessadon reports --plate` runs: the plates index, "
                      "the join to reports, the order by time, the connection pool and the "
                      "rows made matches) for ") +
          (exact ? "one plate number" : "a prefix of seven characters (ten plates)") +
          ", each iteration another, in a database filled in bulk through the report schema";
      Figure f;
      f.name = std::string("store.query.") + engine + "." + form + ".overhead";
      f.label = "store query " + what + " among 1 M plate reads, " + name +
                ", vs its SQL run directly";
      f.measured = std::string("store/query/") + engine + "/" + form;
      f.baselines = {std::string("store/sql/") + engine + "/" + form};
      f.metric = "real_time";
      f.higher_is_better = false;
      f.target = Target::kAtMost;
      // An upper bound on time: where the bare SQL takes 10 ms, ReportDb::Query may take 12 ms for
      // the same rows.
      f.limit = 1.2;
      f.floor = query + " of 1 M plate reads (50 k with --quick) over 100 k plates, against the "
                        "same statement with the same parameters run on a connection of its "
                        "own, its rows left as the driver returns them";
      figures->push_back(f);
      // The copy keeps the measured benchmark, the time metric and the upper bound, and replaces
      // the baseline and the limit. Anything added to f before this line also applies to the
      // growth row.
      Figure growth = f;
      growth.name = std::string("store.query.") + engine + "." + form + ".growth";
      growth.label = "  same, 1 M vs 10 k plate reads (how it grows)";
      growth.baselines = {std::string("store/query_10k/") + engine + "/" + form};
      // The data grows a hundredfold from 10 k to 1 M reads while the time may at most double. A
      // query that scanned the whole table would grow roughly with the data and miss this by far.
      growth.limit = 2;
      growth.floor = query + ", of 1 M plate reads (50 k with --quick) against the same query "
                             "in a database of 10 k plate reads";
      figures->push_back(growth);
    }
  }
  // A loop of its own, so that the fill times come after all query rows and not between the two
  // engines.
  for (const auto& [engine, name] : engines) {
    Figure fill;
    fill.label = std::string("store: bulk fill of the 1 M plate reads, ") + name;
    fill.measured = std::string("store/fill_") + engine + "_ms";
    fill.metric = "value";
    figures->push_back(fill);
  }
}

// Appends one row per thread count without a target. Both sides use the same number of threads, so
// the ratio shows what HTTP and JSON cost on top of the query at that load.
void AddWeb(std::vector<Figure>* figures) {
  for (const char* threads : {"1", "4", "16"}) {
    Figure f;
    f.label = std::string("web API search among 1 M plate reads, ") + threads +
              " client threads, vs ReportDb::Query";
    f.measured = std::string("web/api/search/t") + threads;
    f.baselines = {std::string("web/query/search/t") + threads};
    f.metric = "items_per_second";
    f.with_time = true;
    f.floor = std::string("GET /api/reports?plate=P of `reports serve` (HTTP over loopback with "
                          "keep-alive, the query string checked, JSON written) from ") +
              threads +
              " threads, each request another plate, a fixed number of requests per run, "
              "against the same searches through ReportDb::Query from as many threads in one "
              "process, over one SQLite store of 1 M plate reads (50 k with --quick); p50_us and "
              "p99_us in the run's log";
    figures->push_back(f);
  }
}

// Appends size and symbol count for each architecture as plain values, then two load times against
// an empty library. None of the six rows has a target.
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
  // The form is part of both benchmark names, so the library and the empty one are always loaded
  // in the same way.
  for (const char* form : {"loop", "fresh_process"}) {
    Figure f;
    f.label = std::string("dlopen") + (std::string(form) == "loop" ? "+dlclose loop"
                                                                     : " in a fresh process") +
              " (vs empty library)";
    f.measured = std::string("load/") + form + "/library";
    f.baselines = {std::string("load/") + form + "/empty"};
    f.metric = "real_time";
    f.higher_is_better = false;
    f.floor = "loading the library, its dependencies already loaded, against loading an empty "
              "shared library the same way";
    figures->push_back(f);
  }
}

}  // namespace

const std::vector<Figure>& Figures() {
  // Built on the first call and kept for the rest of the program; C++ guarantees that concurrent
  // first calls build it once. The lambda lets the vector be filled through a pointer and still be
  // const afterwards, so callers can hold the returned reference without it changing under them.
  static const std::vector<Figure> figures = [] {
    std::vector<Figure> all;
    // The order of these calls is the order of the rows. A helper's rows must stay together, since
    // labels that start with "  same" or "  floor" lean on the rows before them.
    AddCodec(&all);
    AddFreshParse(&all);
    AddUnary(&all);
    AddPlates(&all);
    AddUpgrade(&all);
    AddFleet(&all);
    AddStore(&all);
    AddWeb(&all);
    AddFootprint(&all);
    return all;
  }();
  return figures;
}

}  // namespace tessadon_bench
