// Shared helpers of the message tests: byte-string helpers, the list of the
// 27 message types, one complete sample per type and a log capture.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "gens/devmgt.pb.h"
#include "hex_bytes.h"

namespace msgtest {

namespace pb = ::com::quorvel::tessadon::hisi;

using tessadon_test::Hex;
using tessadon_test::ToHex;

// Normalised spelling of a hex literal, so expectations compare as text.
inline std::string NormHex(const std::string& text) { return ToHex(Hex(text)); }

// Uses the partial form so that messages lacking required fields can be encoded too. Unknown
// fields are part of the result. A failed write is reported as a test failure, but the function
// still returns what it has.
inline std::string PartialBytes(const google::protobuf::MessageLite& m) {
  std::string out;
  EXPECT_TRUE(m.SerializePartialToString(&out));
  return out;
}

using AllMessageTypes = ::testing::Types<
    pb::RotationMessage, pb::WdrSwitchMessage, pb::TimeRequest, pb::UserMessage,
    pb::RawData, pb::AppPref, pb::DeviceAttrs, pb::OSDMessage,
    pb::ColorModeMessage, pb::RecogMode, pb::RecogPref, pb::EmptyMessage,
    pb::Speed, pb::AnchorBoxMessage, pb::DeviceIPMessage, pb::NetworkMessage,
    pb::ManagementServerRequest, pb::StatusResponse, pb::DeviceNameRequest,
    pb::PlateInfoRequest, pb::BasicPlateInfo, pb::RTSPDimRequest,
    pb::DeviceInfoResponse, pb::UpgradeRequest, pb::UpgradeResponse,
    pb::UpgradeFile, pb::AlarmMessage>;

// gtest name generator: the message's own name instead of a number.
struct MessageTypeName {
  template <class T>
  static std::string GetName(int) {
    // Keeps the part after the last dot, so "a.b.Speed" gives "Speed". Without a dot, rfind
    // returns npos, npos + 1 wraps to 0 and the whole name is kept.
    std::string full = T().GetTypeName();
    return full.substr(full.rfind('.') + 1);
  }
};

// One complete (initialised) sample of each message, every field set,
// optional ones included, mostly with values other than the defaults.
template <class T> T Complete();

// T appears only in the return type, so callers must write Complete<T>(). Each full specialisation
// needs inline because the header is included by several sources. The general template has no
// body, so a type without a sample fails to link. A specialisation must stand before the first use
// of it in this header.
template <> inline pb::RotationMessage Complete() {
  pb::RotationMessage m; m.set_rotatione(pb::RotationMessage::ROTATION_180); return m;
}
template <> inline pb::WdrSwitchMessage Complete() {
  pb::WdrSwitchMessage m; m.set_wdrmode(pb::WdrSwitchMessage::WDR_ON); return m;
}
template <> inline pb::TimeRequest Complete() {
  pb::TimeRequest m; m.set_timeutc("2024-01-02T03:04:05Z"); return m;
}
template <> inline pb::UserMessage Complete() {
  pb::UserMessage m; m.set_username("admin"); m.set_password("s3cr\xC3\xA9t"); return m;
}
template <> inline pb::RawData Complete() {
  // The length is given because the data starts with a zero byte; built from the literal alone,
  // the string would be empty.
  pb::RawData m; m.set_data(std::string("\x00\xFF\x10\x80", 4)); return m;
}
template <> inline pb::AppPref Complete() {
  pb::AppPref m; m.set_preftype(pb::AppPref::KRTA_NTP_CONF); m.set_prefbytes("ntp.pool"); return m;
}
template <> inline pb::DeviceAttrs Complete() {
  pb::DeviceAttrs m; m.set_deviceattrtype(pb::DeviceAttrs::VI_Dev_Attr); m.set_channel(3);
  m.set_attrbytes(std::string("\x01\x00\x02", 3)); return m;
}
template <> inline pb::OSDMessage Complete() {
  pb::OSDMessage m; m.set_position(pb::OSDMessage::RIGHT_TOP);
  m.set_bmpfilebytes(std::string("BM\x36\x00\x00\x00", 6)); return m;
}
template <> inline pb::ColorModeMessage Complete() {
  pb::ColorModeMessage m; m.set_mode(pb::ColorModeMessage::GRAY); return m;
}
template <> inline pb::RecogMode Complete() {
  pb::RecogMode m; m.set_mode(pb::RecogMode::FINE); return m;
}
template <> inline pb::RecogPref Complete() {
  pb::RecogPref m; m.set_mode(pb::RecogPref::FINE); m.set_maxsameinterval(300); return m;
}
// There is no field to set, so this sample encodes to zero bytes.
template <> inline pb::EmptyMessage Complete() { return pb::EmptyMessage(); }
template <> inline pb::Speed Complete() {
  pb::Speed m; m.set_value(80); m.set_limitation(60); m.set_status(-2); return m;
}
template <> inline pb::AnchorBoxMessage Complete() {
  // These fractions are sums of powers of two, so float holds them exactly and they compare equal
  // after a round trip.
  pb::AnchorBoxMessage m; m.set_xmin(0.125f); m.set_ymin(0.25f); m.set_xmax(0.875f);
  m.set_ymax(-1.5f); return m;
}
template <> inline pb::DeviceIPMessage Complete() {
  pb::DeviceIPMessage m; m.set_ip("192.168.1.10"); return m;
}
template <> inline pb::NetworkMessage Complete() {
  pb::NetworkMessage m; m.set_netdev("wlan0"); m.set_ip("10.0.0.2"); m.set_netmask("255.0.0.0");
  m.set_gateway("10.0.0.1"); m.set_hostname("cam"); m.set_dns("10.0.0.53"); m.set_bootp("dhcp");
  return m;
}
template <> inline pb::ManagementServerRequest Complete() {
  pb::ManagementServerRequest m; m.set_ip("10.1.1.1"); m.set_port(8080);
  // The timestamp is larger than 32 bits can hold, so a narrowing on the way would change it.
  m.set_timestamp(1700000000123LL); return m;
}
template <> inline pb::StatusResponse Complete() {
  pb::StatusResponse m; m.set_status(pb::SUCCESS); return m;
}
template <> inline pb::DeviceNameRequest Complete() {
  pb::DeviceNameRequest m; m.set_name("gate-7"); return m;
}
template <> inline pb::BasicPlateInfo Complete() {
  pb::BasicPlateInfo m;
  m.set_plateno("B-AB 123"); m.set_platenobytes(std::string("\xD4\xC1\x00\x41", 4));
  // Other tests compare against "blue" and the speed value 72 literally; change them together.
  m.set_platecolorname("blue"); m.set_xmin(1.5f); m.set_ymin(2.5f); m.set_xmax(100.25f);
  m.set_ymax(40.75f); m.set_confidence(0.97f);
  m.mutable_speed()->set_value(72); m.mutable_speed()->set_limitation(50);
  m.mutable_speed()->set_status(1);
  // Zero is a real value for anchorboxno here, because an absent one reads -1.
  m.set_direction(2); m.set_platetype(5); m.set_anchorboxno(0);
  m.set_imagebuffer(std::string("\xFF\xD8\xFF\xE0", 4)); m.set_peernum(9); m.set_seq(-7);
  return m;
}
template <> inline pb::PlateInfoRequest Complete() {
  pb::PlateInfoRequest m; m.set_imagebuffer(std::string("\xFF\xD8\x00\xFF\xD9", 5));
  *m.add_plateinfos() = Complete<pb::BasicPlateInfo>();
  pb::BasicPlateInfo* second = m.add_plateinfos();
  *second = Complete<pb::BasicPlateInfo>();
  // The clear must follow the assignment, which would bring the speed back. The request thus has
  // one plate with a speed and one without, with seqs -7 and 8.
  second->clear_speed(); second->set_seq(8);
  return m;
}
template <> inline pb::RTSPDimRequest Complete() {
  pb::RTSPDimRequest m; m.set_dim(pb::RTSPDimRequest::DIM_1600_1200); return m;
}
template <> inline pb::DeviceInfoResponse Complete() {
  // FAILURE is also the default, but setting it makes the required field present.
  pb::DeviceInfoResponse m; m.set_status(pb::FAILURE); m.set_devicename("cam-1");
  m.set_ip("10.0.0.2"); m.set_firmware("fw-2.1"); m.set_version("1.0.3");
  m.set_productno("TS-900"); m.set_minversion(3); m.set_startup(-1);
  m.set_attr0(std::string("\x00\x01", 2)); return m;
}
template <> inline pb::UpgradeRequest Complete() {
  // The literal is split after 7F because E is a hex digit and would otherwise be read as part of
  // the escape. The length 5 keeps the final zero byte.
  pb::UpgradeRequest m; m.set_filename("model.bin"); m.set_binarycontent(std::string("\x7F" "ELF\x00", 5));
  m.set_sha256(std::string(32, '\xAB')); m.set_fileop(pb::UpgradeRequest::APPEND);
  m.set_modelresource(true); return m;
}
template <> inline pb::UpgradeResponse Complete() {
  pb::UpgradeResponse m; m.set_code(pb::UpgradeResponse::SHA_ERROR); return m;
}
template <> inline pb::UpgradeFile Complete() {
  pb::UpgradeFile m; *m.add_upgraderequests() = Complete<pb::UpgradeRequest>();
  pb::UpgradeRequest* r = m.add_upgraderequests();
  // The second request has only empty or default values, yet each is set explicitly, so it is
  // complete and its fields are written.
  r->set_filename("b"); r->set_binarycontent(""); r->set_sha256("");
  r->set_fileop(pb::UpgradeRequest::NEW); r->set_modelresource(false);
  return m;
}
template <> inline pb::AlarmMessage Complete() {
  pb::AlarmMessage m; m.set_alarmnum(2); m.set_alarmval(pb::AlarmMessage::ALARM_OFF); return m;
}

// Collects what the protobuf runtime logs while it lives; restores the
// previous handler afterwards. Messages are also kept off the console.
class LogCapture {
 public:
  struct Entry {
    google::protobuf::LogLevel level;
    std::string message;
  };
  // Old entries are removed before the handler is installed, so messages logged from then on are
  // kept. The list is shared by all captures, so starting another one empties it.
  LogCapture() {
    std::lock_guard<std::mutex> lock(Mutex());
    Entries().clear();
    // SetLogHandler returns the handler it replaces, which the destructor needs. Nested captures
    // must therefore end in reverse order.
    previous_ = google::protobuf::SetLogHandler(&Handler);
  }
  ~LogCapture() { google::protobuf::SetLogHandler(previous_); }
  // Returns a copy made under the lock, so the caller can read it while further messages arrive.
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Entries();
  }

 private:
  static std::mutex& Mutex() { static std::mutex m; return m; }
  // A static inside a function is created on first use and needs no separate definition outside
  // the header.
  static std::vector<Entry>& Entries() { static std::vector<Entry> e; return e; }
  // The runtime takes a plain function pointer, so the handler must be static and cannot reach a
  // particular object. That is why the entries and the mutex are static too. The source file and
  // line of the message are dropped.
  static void Handler(google::protobuf::LogLevel level, const char*, int,
                      const std::string& message) {
    std::lock_guard<std::mutex> lock(Mutex());
    Entries().push_back({level, message});
  }
  google::protobuf::LogHandler* previous_;
};

}  // namespace msgtest
