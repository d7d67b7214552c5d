/*
 * Starts a simulator on a fresh state folder, loads it with one thread per client, and checks that
 * what it served and stored fits what the clients wrote. RunLoad builds the clients; each
 * connects, logs in, runs a fixed mix of calls and returns its own timings and errors, while the
 * values written go into one mutex-guarded Acknowledged. After the threads are joined, the live
 * state is read over gRPC, then the simulator is stopped, and only then is its stored state
 * fetched as JSON, so CheckState can compare the two. The merged figures and the problems found
 * end in a LoadReport, rendered as text or JSON.
 */
#include "load_run.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "common/crypto/sha256.h"
#include "gens/devmgt.grpc.pb.h"
#include "simulator_process.h"

namespace tessadon_test {

namespace hisi = ::com::quorvel::tessadon::hisi;
using Clock = std::chrono::steady_clock;

namespace {

// Must match the switch in OneCall, which has cases 0 to 8 and a default: a longer mix would turn
// the extra slots into uploads.
constexpr int kMixLength = 10;
constexpr auto kCallDeadline = std::chrono::seconds(60);
// Reads and writes of all clients use this one preference type and one attribute type, so they
// contend for the same two entries, and the final check has a single value of each to look at.
constexpr hisi::AppPref_AppPrefType kPrefType = hisi::AppPref::KRTA_SERIAL_PORT_PREF;
constexpr hisi::DeviceAttrs_DeviceAttrType kAttrType = hisi::DeviceAttrs::ISP_Exposure_Attr;

// For reads, any answer will do.
constexpr auto kAnyAnswer = [] { return true; };

// Unique for each client and call, such as "c3-k17", so a stored value can be traced to its write
// and no two uploads share a file name.
std::string Tag(int client, int call) {
  return "c" + std::to_string(client) + "-k" + std::to_string(call);
}

// The box a call writes: 100 x 100 at a place of its own, so that a box
// mixed from two writes shows.
hisi::AnchorBoxMessage BoxOf(int client, int call) {
  // Client 3, call 912 gives 3,12,103,112. The modulo keeps ymax at 999 or less; a box repeated
  // 900 calls later has the same key, which does no harm in a set.
  hisi::AnchorBoxMessage box;
  box.set_xmin(static_cast<float>(client));
  box.set_ymin(static_cast<float>(call % 900));
  box.set_xmax(box.xmin() + 100);
  box.set_ymax(box.ymin() + 100);
  return box;
}

// Written and served boxes are compared through this text. The coordinates are small whole
// numbers, so they survive both float and the stream's default six digits exactly.
std::string BoxKey(const hisi::AnchorBoxMessage& box) {
  std::ostringstream s;
  s << box.xmin() << "," << box.ymin() << "," << box.xmax() << "," << box.ymax();
  return s.str();
}

// Doubles the tagged text until it is long enough, then cuts it: "c0-k9:" is 6 bytes, grows to
// 1536 for a request of 1024, and is cut to 1024. A size below the tag's length just shortens the
// tag.
std::string UploadContent(int client, int call, int bytes) {
  std::string content = Tag(client, call) + ":";
  while (static_cast<int>(content.size()) < bytes) content += content;
  content.resize(static_cast<size_t>(bytes));
  return content;
}

// What the clients had acknowledged, for the final check.
struct Acknowledged {
  // Guards the sets while client threads run; CheckState reads them without it, which is sound
  // only because the threads have been joined by then.
  std::mutex mutex;
  // Values sent, entered before the call and kept even when it fails: a write that ran out of time
  // may still have taken effect and be what the device serves.
  std::set<std::string> boxes, prefs, attrs;
  // File names entered only after an OK answer, since each of these must be found in the stored
  // state.
  std::set<std::string> uploads;
};

// One client's share of the report. Latencies include failed calls and the login; errors counts
// every failure, while first_errors keeps only the first few messages.
struct ClientResult {
  std::vector<double> latencies_ms;
  std::int64_t errors = 0;
  std::vector<std::string> first_errors;
};

// Used by one thread, so result_ needs no lock; only the sets behind acked_ are shared. Run hands
// result_ away by move and is meant to be called once.
class Client {
 public:
  Client(int id, const LoadOptions& options, const std::string& address, Acknowledged* acked)
      : id_(id), options_(options), acked_(acked) {
    // A connection of its own, as separate client programs would have: the
    // device authorises by connection.
    grpc::ChannelArguments args;
    // Channels with the same target and arguments would otherwise share a connection through
    // gRPC's global subchannel pool.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel_ = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    stub_ = hisi::DeviceManagment::NewStub(channel_);
  }

  ClientResult Run() {
    // The load starts once the connection is up: a first connect attempt
    // that fails on a busy machine (seen now and then as "No such file or
    // directory" from gRPC's connector, with any server) is retried instead
    // of failing every call of the client during gRPC's reconnect backoff.
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + kCallDeadline)) {
      // Counts as a single error with no latency, so this client's planned calls are absent from
      // the report's call count.
      ++result_.errors;
      result_.first_errors.push_back("client " + std::to_string(id_) + ": no connection");
      return std::move(result_);
    }
    hisi::UserMessage user;
    user.set_username(kSimUser);
    user.set_password(kSimPassword);
    hisi::StatusResponse status;
    // Login is timed and counted like any other call: 2 clients with 10 calls each report 22
    // calls. If it fails, the error is noted and the mix runs anyway.
    Check("login", Call(&Stub::login, user, &status),
          [&] { return status.status() == hisi::SUCCESS; });
    for (int k = 0; k < options_.calls_per_client; ++k) OneCall(k);
    return std::move(result_);
  }

 private:
  using Stub = hisi::DeviceManagment::Stub;

  // Request and Response are deduced from the stub method, so one wrapper times every unary call.
  template <class Request, class Response>
  grpc::Status Call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                    const Request& request, Response* response) {
    // A ClientContext serves one call only, so each call gets a new one.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    // Latency is taken from the steady clock, which clock adjustments do not move; the deadline
    // above is wall-clock time.
    const Clock::time_point start = Clock::now();
    grpc::Status status = (stub_.get()->*method)(&context, request, response);
    result_.latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return status;
  }

  // The answer is looked at only once the call has returned.
  template <class Answered>
  bool Check(const char* what, const grpc::Status& status, Answered answered) {
    // The answer is judged only when the status is OK, so a response that was never filled in is
    // not read as a refusal.
    if (status.ok() && answered()) return true;
    ++result_.errors;
    // Caps the messages, not the count above, so a client that fails throughout does not flood the
    // report.
    if (result_.first_errors.size() < 5) {
      result_.first_errors.push_back("client " + std::to_string(id_) + " " + what + ": " +
                                     (status.ok() ? "FAILURE answered"
                                                  : "code " + std::to_string(status.error_code()) +
                                                        " " + status.error_message()));
    }
    return false;
  }

  // Call k picks its kind by k % 10, so every client runs the same sequence: with 25 calls it
  // writes a box at 2, 12 and 22 and uploads at 9 and 19.
  void OneCall(int k) {
    const std::string tag = Tag(id_, k);
    hisi::EmptyMessage empty;
    hisi::StatusResponse status;
    switch (k % kMixLength) {
      case 0: {
        hisi::DeviceInfoResponse info;
        Check("get_device_info", Call(&Stub::get_device_info, empty, &info),
              [&] { return info.status() == hisi::SUCCESS; });
        break;
      }
      case 1: {
        hisi::AnchorBoxMessage box;
        Check("get_anchor_box", Call(&Stub::get_anchor_box, empty, &box), kAnyAnswer);
        break;
      }
      case 2: {
        const hisi::AnchorBoxMessage box = BoxOf(id_, k);
        Note(&acked_->boxes, BoxKey(box));  // before: a read may see it at once
        Check("set_anchor_box", Call(&Stub::set_anchor_box, box, &status),
              [&] { return status.status() == hisi::SUCCESS; });
        break;
      }
      case 3: {
        hisi::AppPref request, pref;
        request.set_preftype(kPrefType);
        request.set_prefbytes("");
        Check("get_app_pref", Call(&Stub::get_app_pref, request, &pref), kAnyAnswer);
        break;
      }
      case 4: {
        hisi::AppPref pref;
        pref.set_preftype(kPrefType);
        pref.set_prefbytes("pref-" + tag);
        // Noted before the call for the same reason as the box.
        Note(&acked_->prefs, pref.prefbytes());
        Check("set_app_pref", Call(&Stub::set_app_pref, pref, &status),
              [&] { return status.status() == hisi::SUCCESS; });
        break;
      }
      case 5: {
        hisi::RawData data;
        Check("read_iic_user_data", Call(&Stub::read_iic_user_data, empty, &data), kAnyAnswer);
        break;
      }
      case 6: {
        hisi::DeviceAttrs attrs;
        attrs.set_deviceattrtype(kAttrType);
        attrs.set_channel(0);
        attrs.set_attrbytes("attr-" + tag);
        Note(&acked_->attrs, attrs.attrbytes());
        Check("set_device_attr", Call(&Stub::set_device_attr, attrs, &status),
              [&] { return status.status() == hisi::SUCCESS; });
        break;
      }
      case 7: {
        hisi::DeviceAttrs request, attrs;
        request.set_deviceattrtype(kAttrType);
        request.set_channel(0);
        Check("get_device_attr", Call(&Stub::get_device_attr, request, &attrs), kAnyAnswer);
        break;
      }
      case 8: {
        hisi::NetworkMessage network;
        Check("get_device_network", Call(&Stub::get_device_network, empty, &network), kAnyAnswer);
        break;
      }
      default: {
        hisi::UpgradeRequest upload;
        upload.set_filename("load-" + tag + ".bin");
        upload.set_binarycontent(UploadContent(id_, k, options_.upload_bytes));
        // Hashes the content already placed in the message, so it has to follow set_binarycontent.
        upload.set_sha256(
            tessadon::tools::DigestBytes(tessadon::tools::Sha256(upload.binarycontent())));
        upload.set_fileop(hisi::UpgradeRequest::NEW);
        upload.set_modelresource(false);
        hisi::UpgradeResponse response;
        // Noted after the answer, unlike the other writes: a name entered early would be reported
        // as missing if the upload were refused.
        if (Check("upgrade", Call(&Stub::upgrade, upload, &response),
                  [&] { return response.code() == hisi::UpgradeResponse::OK; })) {
          Note(&acked_->uploads, upload.filename());
        }
        break;
      }
    }
  }

  void Note(std::set<std::string>* set, const std::string& value) {
    std::lock_guard<std::mutex> lock(acked_->mutex);
    set->insert(value);
  }

  const int id_;
  // Held by reference, as acked_ is by pointer: both must outlive the client, which RunLoad
  // ensures by joining before it returns.
  const LoadOptions& options_;
  Acknowledged* acked_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;
  ClientResult result_;
};

// Nearest rank in an ascending list, 0 when empty. With 10 samples, 0.50 gives 0.5 * 9 + 0.5 = 5,
// the sixth value, and 0.99 gives 9.41, cut to 9, the last.
double Percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  size_t index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

// What the device serves now: the last writes must be whole writes of
// some client.
struct LiveState {
  std::string box, pref, attr;
  // True only if the login and all three reads succeeded; otherwise some of the strings come from
  // messages left at their defaults.
  bool read = false;
};

LiveState ReadLive(const std::string& address) {
  LiveState live;
  auto stub = hisi::DeviceManagment::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  // The context lives until the end of the full expression that creates it, so it outlasts the
  // blocking call it is passed to.
  auto context = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    return c;
  };
  hisi::UserMessage user;
  user.set_username(kSimUser);
  user.set_password(kSimPassword);
  hisi::StatusResponse status;
  hisi::AnchorBoxMessage box;
  hisi::AppPref pref_request, pref;
  pref_request.set_preftype(kPrefType);
  pref_request.set_prefbytes("");
  hisi::DeviceAttrs attr_request, attr;
  attr_request.set_deviceattrtype(kAttrType);
  attr_request.set_channel(0);
  // Login has to come first on this connection; the chain stops at the first failure and leaves
  // the later messages empty.
  live.read = stub->login(context().get(), user, &status).ok() &&
              stub->get_anchor_box(context().get(), hisi::EmptyMessage(), &box).ok() &&
              stub->get_app_pref(context().get(), pref_request, &pref).ok() &&
              stub->get_device_attr(context().get(), attr_request, &attr).ok();
  live.box = BoxKey(box);
  live.pref = pref.prefbytes();
  live.attr = attr.attrbytes();
  return live;
}

// Adds one line per inconsistency and goes on, so one run shows them all; only unreadable JSON
// ends it early. The guards on empty sets matter for short runs: with 2 calls per client nothing
// is written, and the device rightly holds values no client sent.
void CheckState(const LiveState& live, const std::string& status_json, Acknowledged& acked,
                const LoadOptions& options, std::vector<std::string>* problems) {
  if (!live.read) problems->push_back("the final state could not be read over gRPC");
  if (!acked.boxes.empty() && !acked.boxes.count(live.box))
    problems->push_back("anchor box " + live.box + " is no box any client wrote");
  if (!acked.prefs.empty() && !acked.prefs.count(live.pref))
    problems->push_back("app pref \"" + live.pref + "\" is no value any client wrote");
  if (!acked.attrs.empty() && !acked.attrs.count(live.attr))
    problems->push_back("device attr \"" + live.attr + "\" is no value any client wrote");

  // The last argument turns exceptions off, so bad text yields a discarded value that is tested
  // next.
  const nlohmann::json state = nlohmann::json::parse(status_json, nullptr, false);
  if (state.is_discarded() || !state.is_object()) {
    problems->push_back("tessadon-sim status gave no JSON");
    return;
  }
  // What was served before the stop must be what is stored after it.
  const std::string pref_hex = tessadon::tools::ToHex(live.pref);
  const auto& prefs = state["app_prefs"];
  const auto pref_entry = prefs.find(hisi::AppPref_AppPrefType_Name(kPrefType));
  if (!acked.prefs.empty() &&
      (pref_entry == prefs.end() || pref_entry->value("hex", "") != pref_hex))
    problems->push_back("stored app pref differs from the one served");
  // Stays false if there is no entry for this type on channel 0, so a lost attribute is reported
  // just like a changed one.
  bool attr_found = false;
  for (const auto& a : state["device_attrs"]) {
    if (a.value("type", "") == hisi::DeviceAttrs_DeviceAttrType_Name(kAttrType) &&
        a.value("channel", -1) == 0)
      attr_found = a.value("hex", "") == tessadon::tools::ToHex(live.attr);
  }
  if (!acked.attrs.empty() && !attr_found)
    problems->push_back("stored device attr differs from the one served");

  std::set<std::string> stored;
  for (const auto& f : state["uploads"]["files"]) {
    const std::string name = f.value("name", "");
    // A missing size reads as -1 and is reported too.
    if (f.value("bytes", -1) != options.upload_bytes)
      problems->push_back("upload " + name + " has " + std::to_string(f.value("bytes", -1)) +
                          " bytes");
    stored.insert(name);
  }
  for (const std::string& name : acked.uploads) {
    if (!stored.count(name)) problems->push_back("acknowledged upload " + name + " is missing");
  }
  // Catches the opposite of the loop above: a file stored though its client got no OK, for
  // instance because the answer missed the deadline.
  if (stored.size() != acked.uploads.size())
    problems->push_back(std::to_string(stored.size()) + " uploads stored, " +
                        std::to_string(acked.uploads.size()) + " acknowledged");
}

}  // namespace

LoadReport RunLoad(const LoadOptions& options) {
  LoadReport report;
  // Declared before the simulator, so it is destroyed after it.
  TempDir dir;
  const std::filesystem::path state = dir.path() / "state";
  const ChildResult init = InitSimulatorState(options.sim_path, state);
  if (init.exit_code != 0) {
    report.setup_error = "tessadon-sim init failed: " + init.err;
    return report;
  }
  auto sim = std::make_unique<SimulatorProcess>(
      options.sim_path, state, std::vector<std::string>{"--log-level", options.sim_log_level});
  if (!sim->started()) {
    report.setup_error = "tessadon-sim serve did not become ready: " + sim->Log();
    return report;
  }

  Acknowledged acked;
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < options.clients; ++c)
    clients.push_back(std::make_unique<Client>(c, options, sim->address(), &acked));
  // Sized before any thread starts, so each thread writes its own slot and no slot moves.
  std::vector<ClientResult> results(clients.size());
  // The measured time covers connecting and login as well as the mix, which lowers the calls per
  // second of short runs.
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < clients.size(); ++c)
    threads.emplace_back([&, c] { results[c] = clients[c]->Run(); });
  for (std::thread& t : threads) t.join();
  report.seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Must come before Stop, as it needs a serving simulator; the writers are already joined, so the
  // values can no longer change.
  const LiveState live = ReadLive(sim->address());
  report.sim_peak_kib = sim->PeakMemoryKib();
  ChildResult ended;
  report.sim_stopped_cleanly = sim->Stop(&ended) == 0;
  if (!report.sim_stopped_cleanly)
    report.state_problems.push_back("tessadon-sim did not stop cleanly: " + ended.err);

  std::vector<double> latencies;
  for (ClientResult& r : results) {
    latencies.insert(latencies.end(), r.latencies_ms.begin(), r.latencies_ms.end());
    report.errors += r.errors;
    for (std::string& e : r.first_errors) {
      // Filled in client order, so with five messages each the first two failing clients take all
      // ten places; report.errors still counts the rest.
      if (report.first_errors.size() < 10) report.first_errors.push_back(std::move(e));
    }
  }
  // Percentile and back() both rely on ascending order.
  std::sort(latencies.begin(), latencies.end());
  report.calls = static_cast<std::int64_t>(latencies.size());
  report.p50_ms = Percentile(latencies, 0.50);
  report.p99_ms = Percentile(latencies, 0.99);
  report.max_ms = latencies.empty() ? 0 : latencies.back();

  // The stored state is asked for after the stop, so it shows what outlived the process, not what
  // it held in memory.
  CheckState(live, SimulatorStatus(options.sim_path, state), acked, options,
             &report.state_problems);
  if (!report.ok()) {
    const std::string log = ended.err;
    size_t from = log.size();
    for (int lines = 0; from > 0 && lines < 20; ++lines) from = log.rfind('\n', from - 1);
    report.sim_log_tail = log.substr(from == std::string::npos ? 0 : from);
  }
  return report;
}

// Also valid after a failed setup: setup_error is then set. The rate is 0 when no time was
// measured, which avoids dividing by zero.
std::string LoadReport::ToJson() const {
  nlohmann::json j = {{"calls", calls},
                      {"errors", errors},
                      {"first_errors", first_errors},
                      {"latency_ms", {{"p50", p50_ms}, {"p99", p99_ms}, {"max", max_ms}}},
                      {"seconds", seconds},
                      {"calls_per_second", seconds > 0 ? static_cast<double>(calls) / seconds : 0},
                      {"sim_peak_kib", sim_peak_kib},
                      {"sim_stopped_cleanly", sim_stopped_cleanly},
                      {"state_problems", state_problems},
                      {"setup_error", setup_error},
                      {"sim_log_tail", sim_log_tail},
                      {"ok", ok()}};
  return j.dump();
}

// After a failed setup there are no figures to show, so only the reason is printed.
std::string LoadReport::ToText() const {
  std::ostringstream s;
  if (!setup_error.empty()) {
    s << "setup failed: " << setup_error << "\n";
    return s.str();
  }
  char line[256];
  // The casts make the 64-bit counts match %lld on every platform; snprintf cuts the text at the
  // buffer's end rather than overrunning it.
  std::snprintf(line, sizeof line,
                "calls %lld in %.1f s (%.0f/s), errors %lld\n"
                "latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n"
                "simulator peak memory (VmHWM) %ld KiB\n",
                static_cast<long long>(calls), seconds,
                seconds > 0 ? static_cast<double>(calls) / seconds : 0.0,
                static_cast<long long>(errors), p50_ms, p99_ms, max_ms, sim_peak_kib);
  s << line;
  for (const std::string& e : first_errors) s << "error: " << e << "\n";
  for (const std::string& p : state_problems) s << "state: " << p << "\n";
  if (!sim_log_tail.empty()) s << "simulator log (end):\n" << sim_log_tail << "\n";
  s << (ok() ? "state consistent\n" : "FAILED\n");
  return s.str();
}

}  // namespace tessadon_test
