/*
 * Answers the device's calls from state kept in a folder and mirrored in memory. Open checks the
 * options, and Load merges the stored settings with the overrides before any call is served. A
 * typical handler checks the login, validates the request, takes state_mutex_, writes to disk and
 * only then replies. state_mutex_ covers settings and block files, session_mutex_ the logged-in
 * peers, and report_mutex_ the sink and the report generator. No function here holds two of them
 * at once, which rules out lock-order deadlocks; keep it so.
 */
#include "sim/device.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <spdlog/spdlog.h>

#include "common/bmp.h"
#include "common/file_io.h"
#include "common/sha256.h"
#include "common/utc_time.h"
#include "sim/block_file.h"
#include "sim/call_note.h"
#include "sim/input_checks.h"
#include "sim/plate_report.h"

namespace tessadon::sim {
namespace {

namespace fs = std::filesystem;

// Names inside the state folder. Existing folders rely on them: after a rename the old file would
// be passed over and the block would read as never written.
constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kCredentialsFile = "credentials";
constexpr const char* kKeyFile = "3des.key";
constexpr const char* kIicFile = "iic.bin";
constexpr const char* kPrefsFile = "prefs.bin";
constexpr const char* kLogoFile = "osd_logo";
constexpr const char* kAttrsDir = "attrs";

grpc::Status Succeed(pb::StatusResponse* response) {
  response->set_status(pb::SUCCESS);
  return grpc::Status::OK;
}

// The call itself succeeds at the gRPC level and the message carries FAILURE. The reason goes to
// CallNote(), not to the client, so a caller sees only that the request was refused.
grpc::Status Refuse(pb::StatusResponse* response, std::string reason) {
  response->set_status(pb::FAILURE);
  CallNote() = std::move(reason);
  return grpc::Status::OK;
}

// For handlers whose reply is not a StatusResponse and so cannot go through Refuse: upgrade,
// get_device_attr and write_serial_port.
grpc::Status Invalid(std::string reason) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(reason));
}

// Unlike a refusal, this is a real gRPC error, INTERNAL, and it is logged as well. It means the
// request was acceptable but the state folder was not usable.
grpc::Status StorageError(const std::string& error) {
  spdlog::error("storage: {}", error);
  return grpc::Status(grpc::StatusCode::INTERNAL, "the device cannot store the change: " + error);
}

// Client text as it may appear in a log line: printable and short.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) {
    unsigned char u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7f) ? c : '?';
  }
  // The mark comes on top of the 64 bytes, so a 70-byte text yields 67 characters.
  if (text.size() > 64) out += "...";
  return out;
}

// The host's clock in whole seconds since the Unix epoch. It takes no lock, so it can be called
// with state_mutex_ held, where SimulatedNow cannot.
std::int64_t RealNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Absent and empty both mean "not configured" and pass; an empty result means no problem.
std::string CheckOptionalIpv4(const char* what, bool has, const std::string& value) {
  return has && !value.empty() ? CheckIpv4(what, value) : "";
}

// Returns the first problem found, or an empty string. Each step runs only while nothing has
// failed, so one message names one field. Load and set_device_network share it, which keeps a
// network accepted over the wire from being rejected at the next start.
std::string CheckNetwork(const Network& n) {
  std::string problem = CheckInterfaceName(n.netdev);
  if (problem.empty()) problem = CheckIpv4("ip", n.ip);
  if (problem.empty()) problem = CheckNetmask(n.netmask);
  if (problem.empty())
    problem = CheckOptionalIpv4("gateway", n.gateway.has_value(), n.gateway.value_or(""));
  if (problem.empty() && n.hostname && !n.hostname->empty()) problem = CheckHostName(*n.hostname);
  if (problem.empty()) problem = CheckOptionalIpv4("dns", n.dns.has_value(), n.dns.value_or(""));
  // The character test also rejects bytes from 0x80 up: where char is signed they are negative and
  // fail the lower bound, otherwise they fail the upper one.
  if (problem.empty() && n.bootp &&
      (n.bootp->size() > 63 ||
       !std::all_of(n.bootp->begin(), n.bootp->end(), [](char c) { return c >= 0x20 && c < 0x7f; })))
    problem = "bootp must be at most 63 printable ASCII characters";
  return problem;
}

// Leftovers of durable writes cut short by a crash: ".NAME.tmpPID-NUMBER".
void RemoveStaleTemporaries(const fs::path& dir) {
  std::error_code ec;
  // The error code overload gives an empty range when the folder cannot be opened, so the cleanup
  // is skipped and startup goes on.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::size_t tmp = name.rfind(".tmp");
    // For ".iic.bin.tmp123-4" the last ".tmp" is at 8 and the tail is "123-4". A match at 0 means
    // there is no NAME in front, so such a file is left alone.
    if (name.size() < 2 || name[0] != '.' || tmp == std::string::npos || tmp == 0) continue;
    std::string_view tail = std::string_view(name).substr(tmp + 4);
    std::size_t dash = tail.find('-');
    auto digits = [](std::string_view t) {
      return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Both sides of the first dash must be non-empty digits, so "123-" and "1-2-3" do not match
    // and stay. The strictness keeps other dot files from being deleted.
    if (dash == std::string_view::npos || !digits(tail.substr(0, dash)) ||
        !digits(tail.substr(dash + 1)))
      continue;
    std::error_code remove_ec;
    // A failed removal is ignored: the leftover does no harm to startup and is tried again next
    // time.
    fs::remove(entry.path(), remove_ec);
  }
}

}  // namespace

// Returns null with *error set when the options are out of range or the state cannot be loaded.
// Construction and loading are separate steps because a constructor could not report the failure
// this way.
std::unique_ptr<Device> Device::Open(const DeviceOptions& options, std::string* error) {
  if (options.frame_width < 16 || options.frame_height < 16 || options.frame_width > 8192 ||
      options.frame_height > 8192) {
    *error = "the frame size must be between 16x16 and 8192x8192 pixels";
    return nullptr;
  }
  // max_sessions must be at least 1: with 0, login would evict the very session it had just added.
  // The output limit of 256 fits the one-byte output numbers of write_gpio.
  if (options.iic_bytes > (1u << 20) || options.gpio_outputs < 0 || options.gpio_outputs > 256 ||
      options.alarm_outputs < 0 || options.alarm_outputs > 256 || options.channels < 1 ||
      options.channels > 256 || options.max_sessions < 1) {
    *error = "I2C memory up to 1 MiB, 0 to 256 GPIO and alarm outputs, 1 to 256 channels";
    return nullptr;
  }
  std::unique_ptr<Device> device(new Device(options));
  if (!device->Load(error)) return nullptr;
  return device;
}

// Touches no files; the object is usable only after Load has returned true.
Device::Device(const DeviceOptions& options)
    : options_(options), dir_(options.state_dir), random_(std::random_device{}()) {}

Device::~Device() = default;

// The order matters: stored settings first, then overrides, then the network check, and the save
// last, so that a rejected combination never reaches the file. Overrides are saved with the rest,
// so a flag given once still holds on later starts without it.
bool Device::Load(std::string* error) {
  if (!tools::MakeDirectories(dir_, 0700, error)) return false;
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted.
  if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir_.string() + " is not a folder";
    return false;
  }
  // Tests the group and other bits: 0755 leaves 055 and warns, 0700 leaves 0. The start goes on
  // either way.
  if ((st.st_mode & 077) != 0)
    spdlog::warn("state folder {} is open to other users (mode {:o})", dir_.string(),
                 st.st_mode & 0777);

  Settings settings;
  // Set before the overrides are applied; placed after them it would wipe out --device-version.
  settings.identity.version = TESSADON_VERSION;
  std::error_code ec;
  // No file means a first start with defaults. A file that exists but does not load stops the
  // start, since going on would overwrite it with defaults at the save below.
  if (fs::exists(dir_ / kSettingsFile, ec) && !LoadSettings(dir_ / kSettingsFile, &settings, error))
    return false;
  const IdentityOverrides& o = options_.identity;
  if (o.devicename) settings.identity.devicename = *o.devicename;
  if (o.firmware) settings.identity.firmware = *o.firmware;
  if (o.version) settings.identity.version = *o.version;
  if (o.productno) settings.identity.productno = *o.productno;
  if (o.minversion) settings.identity.minversion = *o.minversion;
  if (o.netdev) settings.network.netdev = *o.netdev;
  if (o.ip) settings.network.ip = *o.ip;
  if (o.netmask) settings.network.netmask = *o.netmask;
  if (o.gateway) settings.network.gateway = *o.gateway;
  if (o.hostname) settings.network.hostname = *o.hostname;
  if (o.dns) settings.network.dns = *o.dns;
  if (std::string problem = CheckNetwork(settings.network); !problem.empty()) {
    *error = "network settings: " + problem;
    return false;
  }
  // Fits the stored levels to this run's output counts, which is what makes the indexing in
  // write_gpio and alarm_out valid. New outputs start at 0. Levels past a smaller count are
  // dropped for good: going from 4 outputs to 2 and back leaves the last two at 0.
  settings.gpio.resize(static_cast<std::size_t>(options_.gpio_outputs), 0);
  settings.alarm.resize(static_cast<std::size_t>(options_.alarm_outputs), 0);
  // Each start counts as a boot, so the file is rewritten every time and a folder that cannot be
  // written shows up here, not at the first client change.
  ++settings.boots;
  if (!SaveSettings(dir_ / kSettingsFile, settings, error)) return false;
  settings_ = std::move(settings);

  // Missing credentials are no error: the device starts, and login refuses everyone until a user
  // is set up.
  if (fs::exists(dir_ / kCredentialsFile, ec)) {
    Credentials credentials;
    if (!LoadCredentials(dir_ / kCredentialsFile, &credentials, error)) return false;
    credentials_ = std::move(credentials);
  }
  if (!tools::MakeDirectories(dir_ / kAttrsDir, 0700, error)) return false;
  // Done while no handler can be running, because Open has not yet returned the device. Later on,
  // a temporary might belong to a write in progress.
  RemoveStaleTemporaries(dir_);
  RemoveStaleTemporaries(dir_ / kAttrsDir);
  if (!uploads_.Open(dir_, options_.storage_bytes, error)) return false;
  // Needs settings_ in place, because SimulatedNow adds the stored clock offset.
  startup_ = SimulatedNow();
  return true;
}

// Takes state_mutex_, which is not recursive, so a caller that already holds it would deadlock;
// see the scoped lock in reboot_device.
std::int64_t Device::SimulatedNow() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return RealNow() + settings_.rtc_offset_seconds;
}

// Applies the change to a copy, saves the copy and only then puts it in place. If the save fails,
// memory still agrees with the old file and the caller can report the error without undoing
// anything.
template <typename Change>
bool Device::UpdateSettings(Change change, std::string* error) {
  // Called with state_mutex_ held.
  Settings next = settings_;
  change(&next);
  if (!SaveSettings(dir_ / kSettingsFile, next, error)) return false;
  settings_ = std::move(next);
  return true;
}

// Replaces the whole file. It takes no lock: callers hold state_mutex_, so that reading a block,
// editing it and writing it back cannot interleave with another call.
bool Device::WriteBlock(const fs::path& path, std::string_view bytes, std::string* error) {
  return tools::WriteFileDurably(path, bytes, 0600, error);
}

// A file that does not exist yields an empty string, so a block never written needs no special
// case in the handlers.
std::string Device::ReadBlock(const fs::path& path) const {
  std::string bytes, error;
  std::error_code ec;
  if (fs::exists(path, ec) && !tools::ReadFile(path, &bytes, &error))
    spdlog::error("storage: {}", error);
  return bytes;
}

// Type 3 on channel 0 is stored as attrs/3-0. The dash keeps type 1, channel 12 apart from type
// 11, channel 2.
fs::path Device::AttrPath(int type, int channel) const {
  return dir_ / kAttrsDir / (std::to_string(type) + "-" + std::to_string(channel));
}

// A session is nothing more than the peer string being in sessions_. The lock is released on
// return, before the handler takes state_mutex_.
grpc::Status Device::RequireLogin(const std::string& peer) const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  if (sessions_.count(peer) != 0) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "login required");
}

// The set and the queue hold the same peers and must be cleared together; a peer left only in the
// queue would later be evicted in place of a live session.
void Device::EndAllSessions() {
  std::lock_guard<std::mutex> lock(session_mutex_);
  sessions_.clear();
  session_order_.clear();
}

// Connects at once if a management server is already stored, so reporting resumes after a restart.
// Passing null detaches. Only the pointer is kept, so the sink must live until it is replaced.
void Device::AttachReportSink(ReportSink* sink) {
  std::optional<ManagementServer> server;
  {
    // The server is copied out so that state_mutex_ is free again before report_mutex_ is taken.
    std::lock_guard<std::mutex> lock(state_mutex_);
    server = settings_.management_server;
  }
  std::lock_guard<std::mutex> lock(report_mutex_);
  sink_ = sink;
  if (sink_ != nullptr && server) sink_->Connect(server->ip, server->port);
}

// Takes state_mutex_ and then report_mutex_ itself, one after the other, so the caller must hold
// neither.
bool Device::MakeReport(pb::PlateInfoRequest* report, std::string* error) {
  ReportFrame frame;
  frame.width = options_.frame_width;
  frame.height = options_.frame_height;
  // Without an anchor box the region reaches to the frame's edge: a 1920x1080 frame gives xmax
  // 1920 and ymax 1080.
  frame.xmax = static_cast<float>(frame.width);
  frame.ymax = static_cast<float>(frame.height);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (settings_.anchor_box) {
      frame.xmin = settings_.anchor_box->xmin;
      frame.ymin = settings_.anchor_box->ymin;
      frame.xmax = settings_.anchor_box->xmax;
      frame.ymax = settings_.anchor_box->ymax;
    }
  }
  // The random generator and the sequence counter are advanced by the call; the lock keeps two
  // reports built at the same time from corrupting or sharing them.
  std::lock_guard<std::mutex> lock(report_mutex_);
  return MakePlateReport(frame, &random_, &next_seq_, report, error);
}

// --- handlers -------------------------------------------------------------

grpc::Status Device::resetPrefs(const std::string& peer, const pb::EmptyMessage&,
                                pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  // Writes an empty file instead of deleting it. ReadBlock returns the same empty string for both,
  // so the preference calls see no difference.
  if (!WriteBlock(dir_ / kPrefsFile, "", &error)) return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::login(const std::string& peer, const pb::UserMessage& request,
                           pb::StatusResponse* response) {
  // credentials_ is filled in Load, before calls are served, and is read here without a lock. Code
  // that changes it at run time would need one.
  if (!credentials_)
    return Refuse(response, "no user is set up: run tessadon-sim init");
  // Checked before session_mutex_ is taken: the password hash is slow by design, and holding the
  // lock meanwhile would stall RequireLogin for every other call.
  if (!CredentialsMatch(*credentials_, request.username(), request.password()))
    return Refuse(response, "wrong user name or password (user \"" +
                                Printable(request.username()) + "\")");
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    // A peer that logs in again is not queued twice and keeps its old place. With max_sessions 2,
    // logins by A, B, A and C evict A, as the queue goes by first login and not by last use.
    if (sessions_.insert(peer).second) {
      session_order_.push_back(peer);
      // The oldest sessions make room when too many connections log in.
      while (sessions_.size() > options_.max_sessions) {
        sessions_.erase(session_order_.front());
        session_order_.pop_front();
      }
    }
  }
  CallNote() = "user \"" + Printable(request.username()) + "\" logged in";
  return Succeed(response);
}

// Answers without a login, so a client can identify the device first.
grpc::Status Device::get_device_info(const std::string&, const pb::EmptyMessage&,
                                     pb::DeviceInfoResponse* response) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  const Identity& id = settings_.identity;
  response->set_status(pb::SUCCESS);
  response->set_devicename(id.devicename);
  response->set_ip(settings_.network.ip);
  response->set_firmware(id.firmware);
  response->set_version(id.version);
  response->set_productno(id.productno);
  response->set_minversion(id.minversion);
  // Read as an atomic because reboot_device stores it after releasing state_mutex_.
  response->set_startup(startup_.load());
  return grpc::Status::OK;
}

// Replaces the stored network as a whole and does not merge: a gateway, host name or DNS server
// left out of the request is gone afterwards.
grpc::Status Device::set_device_network(const std::string& peer,
                                        const pb::NetworkMessage& request,
                                        pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  Network n;
  n.netdev = request.netdev();
  n.ip = request.ip();
  n.netmask = request.netmask();
  // Clears whatever a fresh Network starts with, so that a field the client left out is stored as
  // absent and not as a default.
  n.gateway.reset();
  n.hostname.reset();
  n.dns.reset();
  if (request.has_gateway()) n.gateway = request.gateway();
  if (request.has_hostname()) n.hostname = request.hostname();
  if (request.has_dns()) n.dns = request.dns();
  if (request.has_bootp()) n.bootp = request.bootp();
  if (std::string problem = CheckNetwork(n); !problem.empty()) return Refuse(response, problem);
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!UpdateSettings([&](Settings* s) { s->network = n; }, &error)) return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::get_device_network(const std::string& peer, const pb::EmptyMessage&,
                                        pb::NetworkMessage* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(state_mutex_);
  const Network& n = settings_.network;
  response->set_netdev(n.netdev);
  response->set_ip(n.ip);
  response->set_netmask(n.netmask);
  // Optional fields are set only when stored, so the client can tell "absent" from "empty".
  if (n.gateway) response->set_gateway(*n.gateway);
  if (n.hostname) response->set_hostname(*n.hostname);
  if (n.dns) response->set_dns(*n.dns);
  if (n.bootp) response->set_bootp(*n.bootp);
  return grpc::Status::OK;
}

grpc::Status Device::set_anchor_box(const std::string& peer, const pb::AnchorBoxMessage& request,
                                    pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  float v[4] = {request.xmin(), request.ymin(), request.xmax(), request.ymax()};
  // Infinities and NaN are sorted out first, so the later comparisons work on ordinary numbers and
  // the client's mistake gets its own message.
  for (float f : v)
    if (!std::isfinite(f)) return Refuse(response, "anchor box coordinates must be finite");
  if (!(v[0] < v[2]) || !(v[1] < v[3]))
    return Refuse(response, "anchor box needs xmin < xmax and ymin < ymax");
  // The far edges are inclusive: on a 1920x1080 frame, 0,0,1920,1080 is accepted and an xmax of
  // 1921 is refused.
  if (v[0] < 0 || v[1] < 0 || v[2] > static_cast<float>(options_.frame_width) ||
      v[3] > static_cast<float>(options_.frame_height))
    return Refuse(response, "anchor box lies outside the " + std::to_string(options_.frame_width) +
                                "x" + std::to_string(options_.frame_height) + " frame");
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!UpdateSettings([&](Settings* s) { s->anchor_box = AnchorBox{v[0], v[1], v[2], v[3]}; },
                      &error))
    return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::get_anchor_box(const std::string& peer, const pb::EmptyMessage&,
                                    pb::AnchorBoxMessage* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(state_mutex_);
  // With no box stored the reply is the full frame, the same region MakeReport falls back to.
  AnchorBox box{0, 0, static_cast<float>(options_.frame_width),
                static_cast<float>(options_.frame_height)};
  if (settings_.anchor_box) box = *settings_.anchor_box;
  response->set_xmin(box.xmin);
  response->set_ymin(box.ymin);
  response->set_xmax(box.xmax);
  response->set_ymax(box.ymax);
  return grpc::Status::OK;
}

// Stores the server before connecting to it, so a failed save leaves both the settings and the
// running connection as they were.
grpc::Status Device::set_managment_server(const std::string& peer,
                                          const pb::ManagementServerRequest& request,
                                          pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  std::string problem = CheckServerAddress(request.ip());
  if (problem.empty()) problem = CheckPort(request.port());
  if (!problem.empty()) return Refuse(response, problem);
  ManagementServer server{request.ip(), request.port(), std::nullopt};
  if (request.has_timestamp()) server.timestamp = request.timestamp();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    std::string error;
    if (!UpdateSettings([&](Settings* s) { s->management_server = server; }, &error))
      return StorageError(error);
  }
  // The state lock's scope has ended by now, so the sink is called without blocking handlers that
  // only need settings.
  std::lock_guard<std::mutex> lock(report_mutex_);
  if (sink_ != nullptr) sink_->Connect(server.ip, server.port);
  return Succeed(response);
}

grpc::Status Device::reboot_device(const std::string& peer, const pb::EmptyMessage&,
                                   pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    std::string error;
    // The counter stops at INT64_MAX, since going past it would be signed overflow.
    if (!UpdateSettings([](Settings* s) { s->boots += s->boots < INT64_MAX ? 1 : 0; }, &error))
      return StorageError(error);
  }
  // The caller's own session ends too, so its next protected call fails until it logs in again.
  EndAllSessions();
  // Must stay outside the block above, because SimulatedNow locks state_mutex_ itself.
  startup_ = SimulatedNow();
  CallNote() = "rebooted; every session ended";
  return Succeed(response);
}

// The request has to name the server in use, by address and port, so a client with outdated data
// cannot cut off a server set by someone else.
grpc::Status Device::dis_connect(const std::string& peer,
                                 const pb::ManagementServerRequest& request,
                                 pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // A reference into settings_, valid only until UpdateSettings replaces it; both uses come
    // before that.
    const auto& server = settings_.management_server;
    if (!server) return Refuse(response, "no management server is set");
    if (server->ip != request.ip() || server->port != request.port())
      return Refuse(response, "the management server in use is another one");
    std::string error;
    if (!UpdateSettings([](Settings* s) { s->management_server.reset(); }, &error))
      return StorageError(error);
  }
  std::lock_guard<std::mutex> lock(report_mutex_);
  if (sink_ != nullptr) sink_->Disconnect();
  return Succeed(response);
}

grpc::Status Device::upgrade(const std::string& peer, const pb::UpgradeRequest& request,
                             pb::UpgradeResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  if (std::string problem = CheckPlainFileName(request.filename()); !problem.empty())
    return Invalid(problem);
  std::string expected;
  // The length tells the two forms apart: 32 bytes are taken as the raw digest, 64 as hexadecimal,
  // and anything else is turned down.
  if (request.sha256().size() == 32) {
    expected = request.sha256();
  } else if (request.sha256().size() != 64 || !tools::FromHex(request.sha256(), &expected)) {
    return Invalid("sha256 must be the 32-byte digest or its 64 hexadecimal characters");
  }
  const std::string& content = request.binarycontent();
  // The digest covers the content of this request alone, so an upload appended in pieces needs a
  // digest for each piece. On a mismatch nothing is stored, and the reply is a normal one with
  // SHA_ERROR.
  if (tools::DigestBytes(tools::Sha256(content)) != expected) {
    response->set_code(pb::UpgradeResponse::SHA_ERROR);
    CallNote() = "the SHA-256 of the content does not match";
    return grpc::Status::OK;
  }
  bool append = request.fileop() == pb::UpgradeRequest::APPEND;
  UploadResult result =
      uploads_.Apply(request.filename(), request.modelresource(), append, content);
  // Lack of space is an answer of the protocol, while a missing file is a gRPC error. An I/O
  // failure leaves the switch and ends in StorageError.
  switch (result.outcome) {
    case UploadOutcome::kOk:
      response->set_code(pb::UpgradeResponse::OK);
      CallNote() = std::string(append ? "appended " : "wrote ") + std::to_string(content.size()) +
                   " bytes to " + (request.modelresource() ? "models/" : "files/") +
                   Printable(request.filename());
      return grpc::Status::OK;
    case UploadOutcome::kOutOfSpace:
      response->set_code(pb::UpgradeResponse::OUTOF_SPACE);
      CallNote() = result.message;
      return grpc::Status::OK;
    case UploadOutcome::kMissing:
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, result.message);
    case UploadOutcome::kIoError:
      break;
  }
  return StorageError(result.message);
}

grpc::Status Device::read_iic_user_data(const std::string& peer, const pb::EmptyMessage&,
                                        pb::RawData* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string memory = ReadBlock(dir_ / kIicFile);
  // The reply always has the configured size: a shorter file is padded with zeros, and one left
  // from a run with a larger memory is cut.
  memory.resize(options_.iic_bytes, '\0');
  response->set_data(std::move(memory));
  return grpc::Status::OK;
}

grpc::Status Device::write_iic_user_data(const std::string& peer, const pb::RawData& request,
                                         pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  // Checked up front because the replace below would otherwise grow the string past the size of
  // the memory.
  if (request.data().size() > options_.iic_bytes)
    return Refuse(response, std::to_string(request.data().size()) +
                                " bytes do not fit the I2C memory of " +
                                std::to_string(options_.iic_bytes));
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Written from address 0; the rest of the memory keeps its bytes.
  std::string memory = ReadBlock(dir_ / kIicFile);
  memory.resize(options_.iic_bytes, '\0');
  // Overwrites as many bytes as were sent: 4 bytes into a 256-byte memory change 0 to 3 and keep 4
  // to 255. The lock spans the read and the write, so two partial writes cannot lose each other's
  // bytes.
  memory.replace(0, request.data().size(), request.data());
  std::string error;
  if (!WriteBlock(dir_ / kIicFile, memory, &error)) return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::put_3des_key(const std::string& peer, const pb::RawData& request,
                                  pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  std::size_t size = request.data().size();
  // The two-key and three-key forms of Triple DES.
  if (size != 16 && size != 24)
    return Refuse(response, "a Triple DES key has 16 or 24 bytes, not " + std::to_string(size));
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!WriteBlock(dir_ / kKeyFile, request.data(), &error)) return StorageError(error);
  // The note gives the length only, so the key itself stays out of it.
  CallNote() = "installed a Triple DES key of " + std::to_string(size) + " bytes";
  return Succeed(response);
}

grpc::Status Device::get_device_attr(const std::string& peer, const pb::DeviceAttrs& request,
                                     pb::DeviceAttrs* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  // Guards the file name as well as the range, since the channel becomes part of the path in
  // AttrPath.
  if (request.channel() < 0 || request.channel() >= options_.channels)
    return Invalid("channel " + std::to_string(request.channel()) + " is outside 0 to " +
                   std::to_string(options_.channels - 1));
  std::lock_guard<std::mutex> lock(state_mutex_);
  response->set_deviceattrtype(request.deviceattrtype());
  response->set_channel(request.channel());
  // A block never written comes back as empty bytes with an OK status.
  response->set_attrbytes(ReadBlock(AttrPath(request.deviceattrtype(), request.channel())));
  return grpc::Status::OK;
}

grpc::Status Device::set_device_attr(const std::string& peer, const pb::DeviceAttrs& request,
                                     pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  if (request.channel() < 0 || request.channel() >= options_.channels)
    return Refuse(response, "channel " + std::to_string(request.channel()) + " is outside 0 to " +
                                std::to_string(options_.channels - 1));
  // Limits one block; a write replaces the old block entirely.
  if (request.attrbytes().size() > options_.block_max_bytes)
    return Refuse(response, "an attribute block holds at most " +
                                std::to_string(options_.block_max_bytes) + " bytes");
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!WriteBlock(AttrPath(request.deviceattrtype(), request.channel()), request.attrbytes(), &error)) return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::set_osd_logo(const std::string& peer, const pb::OSDMessage& request,
                                  pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  tools::BmpInfo info;
  std::string problem;
  if (!tools::ParseBmp(request.bmpfilebytes(), &info, &problem))
    return Refuse(response, "not a usable BMP file: " + problem);
  // A logo of exactly the frame's size is allowed.
  if (info.width > options_.frame_width || info.height > options_.frame_height)
    return Refuse(response, "the logo of " + std::to_string(info.width) + "x" +
                                std::to_string(info.height) + " is larger than the frame");
  // The position and the picture in one file, so they change together.
  std::string stored(1, static_cast<char>(request.position()));
  // Byte 0 of the file is the position and the BMP starts at offset 1; a reader has to split it
  // the same way.
  stored += request.bmpfilebytes();
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!WriteBlock(dir_ / kLogoFile, stored, &error)) return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::set_app_pref(const std::string& peer, const pb::AppPref& request,
                                  pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  if (request.prefbytes().size() > options_.block_max_bytes)
    return Refuse(response, "a preference block holds at most " +
                                std::to_string(options_.block_max_bytes) + " bytes");
  std::lock_guard<std::mutex> lock(state_mutex_);
  PrefBlocks blocks;
  // A file that cannot be decoded is left as it is, because writing back would discard every other
  // block. resetPrefs does not decode it and so still works.
  if (!DecodePrefBlocks(ReadBlock(dir_ / kPrefsFile), &blocks))
    return StorageError(std::string(kPrefsFile) + " is damaged");
  // Replaces one type's block and writes the others back as they were read, all under a single
  // lock.
  blocks[request.preftype()] = request.prefbytes();
  std::string error;
  if (!WriteBlock(dir_ / kPrefsFile, EncodePrefBlocks(blocks), &error)) return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::get_app_pref(const std::string& peer, const pb::AppPref& request,
                                  pb::AppPref* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(state_mutex_);
  PrefBlocks blocks;
  if (!DecodePrefBlocks(ReadBlock(dir_ / kPrefsFile), &blocks))
    return StorageError(std::string(kPrefsFile) + " is damaged");
  response->set_preftype(request.preftype());
  auto it = blocks.find(request.preftype());
  // A type never stored gives empty bytes, not an error.
  response->set_prefbytes(it != blocks.end() ? it->second : std::string());
  return grpc::Status::OK;
}

grpc::Status Device::write_serial_port(const std::string& peer, const pb::RawData& request,
                                       pb::RawData* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  if (request.data().size() > options_.serial_max_bytes)
    return Invalid("the serial port takes at most " + std::to_string(options_.serial_max_bytes) +
                   " bytes a call, not " + std::to_string(request.data().size()));
  // Loopback returns the request unchanged and silent mode returns nothing, both with OK. No state
  // is touched, so no lock is needed.
  response->set_data(options_.serial_loopback ? request.data() : std::string());
  return grpc::Status::OK;
}

grpc::Status Device::write_gpio(const std::string& peer, const pb::RawData& request,
                                pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  // Pairs of bytes: output number, then level 0 or 1.
  const std::string& data = request.data();
  if (data.empty() || data.size() % 2 != 0)
    return Refuse(response, "GPIO data is pairs of bytes (output, level), not " +
                                std::to_string(data.size()) + " bytes");
  // All pairs are checked before any is applied, so a bad pair at the end leaves every output
  // unchanged.
  for (std::size_t i = 0; i < data.size(); i += 2) {
    // Goes through unsigned char because a plain char may be signed: byte 0xC8 must be output 200,
    // not -56.
    int output = static_cast<unsigned char>(data[i]);
    int level = static_cast<unsigned char>(data[i + 1]);
    if (output >= options_.gpio_outputs)
      return Refuse(response, "GPIO output " + std::to_string(output) + " is outside 0 to " +
                                  std::to_string(options_.gpio_outputs - 1));
    if (level > 1) return Refuse(response, "GPIO level " + std::to_string(level) + " is not 0 or 1");
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!UpdateSettings(
          [&](Settings* s) {
            // Applied in order and saved once, so a later pair for the same output wins: bytes
            // 1,1,1,0 leave output 1 at level 0.
            for (std::size_t i = 0; i < data.size(); i += 2)
              s->gpio[static_cast<unsigned char>(data[i])] = static_cast<unsigned char>(data[i + 1]);
          },
          &error))
    return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::alarm_out(const std::string& peer, const pb::AlarmMessage& request,
                               pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  // The check protects the vector index below; Load sized the vector to alarm_outputs.
  if (request.alarmnum() < 0 || request.alarmnum() >= options_.alarm_outputs)
    return Refuse(response, "alarm output " + std::to_string(request.alarmnum()) +
                                " is outside 0 to " + std::to_string(options_.alarm_outputs - 1));
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!UpdateSettings(
          [&](Settings* s) {
            s->alarm[static_cast<std::size_t>(request.alarmnum())] = request.alarmval();
          },
          &error))
    return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::take_snapshot(const std::string& peer, const pb::EmptyMessage&,
                                   pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  bool connected;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    connected = settings_.management_server.has_value();
  }
  // Succeeds without a server, and the note is the only sign that no report was made.
  if (!connected) {
    CallNote() = "no management server is set: the snapshot goes nowhere";
    return Succeed(response);
  }
  pb::PlateInfoRequest report;
  std::string error;
  // Called with no lock held, because MakeReport takes both state_mutex_ and report_mutex_.
  if (!MakeReport(&report, &error)) return Refuse(response, error);
  std::lock_guard<std::mutex> lock(report_mutex_);
  if (sink_ != nullptr) {
    // The plates are counted before the report is moved into the sink; afterwards its content is
    // unspecified.
    CallNote() = "report with " + std::to_string(report.plateinfos_size()) + " plate(s) queued";
    sink_->Post(std::move(report));
  }
  return Succeed(response);
}

grpc::Status Device::set_rtc_time(const std::string& peer, const pb::TimeRequest& request,
                                  pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  std::optional<std::int64_t> time = tools::ParseUtcTime(request.timeutc());
  if (!time)
    return Refuse(response, "\"" + Printable(request.timeutc()) +
                                "\" is not an RFC 3339 time in UTC such as 2026-12-20T20:18:39Z");
  // Stores the difference, not the time, so the clock keeps running and survives a restart. With
  // the host at 1000 and a request for 1600 the offset is 600, and at host time 1010 the device
  // shows 1610. RealNow is used so that a previous offset does not count twice.
  std::int64_t offset = *time - RealNow();
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!UpdateSettings([&](Settings* s) { s->rtc_offset_seconds = offset; }, &error))
    return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::switch_wdr(const std::string& peer, const pb::WdrSwitchMessage& request,
                                pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!UpdateSettings([&](Settings* s) { s->wdr_mode = request.wdrmode(); }, &error))
    return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::rotate_video(const std::string& peer, const pb::RotationMessage& request,
                                  pb::StatusResponse* response) {
  if (auto s = RequireLogin(peer); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  // The value is only stored here: the anchor box, logo and report code keep using the configured
  // width and height.
  if (!UpdateSettings([&](Settings* s) { s->rotation = request.rotatione(); }, &error))
    return StorageError(error);
  return Succeed(response);
}

}  // namespace tessadon::sim
