#include "sample_calls.h"

#include <array>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tessadon_test {
namespace {

// A method's sample: its name and what to set in a request of its type
// (nothing, for an empty message).
template <typename Request>
struct Sample {
  std::string_view method;
  void (*fill)(Request*) = nullptr;
};

// Each entry's message type must be its method's request, or CallAt below
// does not compile.
constexpr auto kSamples = std::make_tuple(
    Sample<pb::EmptyMessage>{"resetPrefs"},
    Sample<pb::UserMessage>{"login",
                            [](pb::UserMessage* r) {
                              r->set_username(kSimUser);
                              r->set_password(kSimPassword);
                            }},
    Sample<pb::EmptyMessage>{"get_device_info"},
    Sample<pb::NetworkMessage>{"set_device_network",
                               [](pb::NetworkMessage* r) {
                                 r->set_netdev("eth0");
                                 r->set_ip("10.0.0.2");
                                 r->set_netmask("255.255.255.0");
                               }},
    Sample<pb::EmptyMessage>{"get_device_network"},
    Sample<pb::AnchorBoxMessage>{"set_anchor_box",
                                 [](pb::AnchorBoxMessage* r) {
                                   r->set_xmin(1);
                                   r->set_ymin(1);
                                   r->set_xmax(100);
                                   r->set_ymax(100);
                                 }},
    Sample<pb::EmptyMessage>{"get_anchor_box"},
    Sample<pb::ManagementServerRequest>{"set_managment_server",
                                        [](pb::ManagementServerRequest* r) {
                                          r->set_ip("127.0.0.1");
                                          r->set_port(9);
                                        }},
    Sample<pb::EmptyMessage>{"reboot_device"},
    Sample<pb::ManagementServerRequest>{"dis_connect",
                                        [](pb::ManagementServerRequest* r) {
                                          r->set_ip("127.0.0.1");
                                          r->set_port(9);
                                        }},
    Sample<pb::UpgradeRequest>{
        "upgrade",
        [](pb::UpgradeRequest* r) {
          r->set_filename("sample.bin");
          r->set_binarycontent("");
          // The SHA-256 of no bytes.
          r->set_sha256(std::string(
              "\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24"
              "\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55",
              32));
          r->set_fileop(pb::UpgradeRequest::NEW);
          r->set_modelresource(false);
        }},
    Sample<pb::EmptyMessage>{"read_iic_user_data"},
    Sample<pb::RawData>{"write_iic_user_data", [](pb::RawData* r) { r->set_data("\x01\x01", 2); }},
    Sample<pb::RawData>{"put_3des_key", [](pb::RawData* r) { r->set_data(std::string(16, 'k')); }},
    Sample<pb::DeviceAttrs>{"get_device_attr",
                            [](pb::DeviceAttrs* r) {
                              r->set_deviceattrtype(pb::DeviceAttrs::VI_Dev_Attr);
                              r->set_channel(0);
                              r->set_attrbytes("a");
                            }},
    Sample<pb::DeviceAttrs>{"set_device_attr",
                            [](pb::DeviceAttrs* r) {
                              r->set_deviceattrtype(pb::DeviceAttrs::VI_Dev_Attr);
                              r->set_channel(0);
                              r->set_attrbytes("a");
                            }},
    Sample<pb::OSDMessage>{"set_osd_logo",
                           [](pb::OSDMessage* r) {
                             r->set_position(pb::OSDMessage::RIGHT_TOP);
                             r->set_bmpfilebytes(MakeBmp(4, 2));
                           }},
    Sample<pb::AppPref>{"set_app_pref",
                        [](pb::AppPref* r) {
                          r->set_preftype(pb::AppPref::KRTA_NTP_CONF);
                          r->set_prefbytes("p");
                        }},
    Sample<pb::AppPref>{"get_app_pref",
                        [](pb::AppPref* r) {
                          r->set_preftype(pb::AppPref::KRTA_NTP_CONF);
                          r->set_prefbytes("p");
                        }},
    Sample<pb::RawData>{"write_serial_port", [](pb::RawData* r) { r->set_data("\x01\x01", 2); }},
    Sample<pb::RawData>{"write_gpio", [](pb::RawData* r) { r->set_data("\x01\x01", 2); }},
    Sample<pb::AlarmMessage>{"alarm_out",
                             [](pb::AlarmMessage* r) {
                               r->set_alarmnum(0);
                               r->set_alarmval(pb::AlarmMessage::ALARM_ON);
                             }},
    Sample<pb::EmptyMessage>{"take_snapshot"},
    Sample<pb::TimeRequest>{"set_rtc_time",
                            [](pb::TimeRequest* r) { r->set_timeutc("2026-12-20T20:18:39Z"); }},
    Sample<pb::WdrSwitchMessage>{
        "switch_wdr",
        [](pb::WdrSwitchMessage* r) { r->set_wdrmode(pb::WdrSwitchMessage::WDR_ON); }},
    Sample<pb::RotationMessage>{
        "rotate_video",
        [](pb::RotationMessage* r) { r->set_rotatione(pb::RotationMessage::ROTATION_90); }});

constexpr std::size_t kSampleCount = std::tuple_size_v<decltype(kSamples)>;

template <std::size_t... J>
constexpr std::array<std::string_view, sizeof...(J)> SampleNames(std::index_sequence<J...>) {
  return {std::get<J>(kSamples).method...};
}
constexpr auto kSampleNames = SampleNames(std::make_index_sequence<kSampleCount>());

// The entry of a method, by name so that the entries' order does not
// matter; kSampleCount when there is none.
constexpr std::size_t SampleOf(std::string_view method) {
  for (std::size_t j = 0; j < kSampleCount; ++j) {
    if (kSampleNames[j] == method) return j;
  }
  return kSampleCount;
}

constexpr bool EveryMethodHasOneSample() {
  if (kSampleCount != Methods::kCount) return false;
  for (std::size_t i = 0; i < Methods::kCount; ++i) {
    if (SampleOf(Methods::kNames[i]) == kSampleCount) return false;
  }
  return true;
}
static_assert(EveryMethodHasOneSample(),
              "every DeviceManagment method needs exactly one sample request");

template <std::size_t I>
grpc::Status CallAt(pb::DeviceManagment::Stub* stub) {
  using Row = Methods::At<I>;
  constexpr std::size_t entry = SampleOf(Row::kName);
  static_assert(entry < kSampleCount);
  using Entry = std::tuple_element_t<entry, std::remove_const_t<decltype(kSamples)>>;
  static_assert(std::is_same_v<Entry, Sample<typename Row::Request>>,
                "a sample is a request of its method's own type");
  typename Row::Request request;
  if (std::get<entry>(kSamples).fill != nullptr) std::get<entry>(kSamples).fill(&request);
  Deadline context;
  typename Row::Response response;
  return (stub->*Row::kStubCall)(&context, request, &response);
}

using Call = grpc::Status (*)(pb::DeviceManagment::Stub*);

template <std::size_t... I>
constexpr std::array<Call, sizeof...(I)> MakeCalls(std::index_sequence<I...>) {
  return {&CallAt<I>...};
}
constexpr auto kCalls = MakeCalls(std::make_index_sequence<Methods::kCount>());

// Appends the low bytes of value, lowest first, as BMP headers need it: 54 in 4 bytes becomes 36
// 00 00 00 in hex. Bits above the given number of bytes are dropped.
void Put(std::string* out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

// Builds an uncompressed 24-bit BMP of one even colour. The order of the Put calls is the layout
// of the header, so none may be moved or change its width.
std::string MakeBmp(int width, int height) {
  // BMP rows are padded to a multiple of 4 bytes: width 4 needs 12 bytes and stays at 12, width 5
  // needs 15 and becomes 16.
  const int row = (width * 3 + 3) / 4 * 4;
  const std::uint32_t pixels = static_cast<std::uint32_t>(row * height);
  std::string bmp = "BM";
  // The size of the whole file. For 4 by 2 pixels that is 54 + 24 = 78 bytes.
  Put(&bmp, 54 + pixels, 4);
  Put(&bmp, 0, 4);
  // Where the pixels start: 14 bytes of file header and the 40 of the info header that follows.
  Put(&bmp, 54, 4);
  Put(&bmp, 40, 4);
  Put(&bmp, static_cast<std::uint32_t>(width), 4);
  Put(&bmp, static_cast<std::uint32_t>(height), 4);
  Put(&bmp, 1, 2);
  Put(&bmp, 24, 2);
  Put(&bmp, 0, 4);
  Put(&bmp, pixels, 4);
  Put(&bmp, 2835, 4);
  Put(&bmp, 2835, 4);
  Put(&bmp, 0, 4);
  Put(&bmp, 0, 4);
  // Fills the padding along with the pixels, so the length matches the sizes written above.
  bmp.append(pixels, '\x7f');
  return bmp;
}

grpc::Status CallSample(pb::DeviceManagment::Stub* stub, int index) {
  if (index < 0 || index >= kMethodCount)
    return grpc::Status(grpc::StatusCode::INTERNAL, "no sample for this index");
  return kCalls[static_cast<std::size_t>(index)](stub);
}

}  // namespace tessadon_test
