/*
 * Makes one call for a given method index, with a small fixed request, and hands back its gRPC
 * status, so that a test can loop over the method table. CallSample chooses request and stub
 * method in a switch, and Send makes the call and drops the reply. Callers therefore see how the
 * call ended but not the status inside the response. The case numbers must match the order of the
 * generated table, since tests use the same index for the method's name. MakeBmp supplies the
 * image for the logo call and writes its header through Put.
 */
#include "sample_calls.h"

#include <cstdint>

namespace tessadon_test {
namespace {

// Callers name Request and Response, while Method is deduced from the member pointer and so has to
// stay last in the list.
template <typename Request, typename Response, typename Method>
grpc::Status Send(pb::DeviceManagment::Stub* stub, Method method, const Request& request) {
  // A gRPC client context serves a single call, so each call makes its own.
  Deadline context;
  Response response;
  return (stub->*method)(&context, request, &response);
}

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

// Takes indexes 0 to 25; for another one no call is made and the status at the end is returned.
grpc::Status CallSample(pb::DeviceManagment::Stub* stub, int index) {
  using S = pb::DeviceManagment::Stub;
  pb::EmptyMessage empty;
  pb::RawData raw;
  // Shared by the three cases that send raw bytes: 12, 19 and 20.
  raw.set_data("\x01\x01", 2);
  switch (index) {
    case 0: return Send<pb::EmptyMessage, pb::StatusResponse>(stub, &S::resetPrefs, empty);
    case 1: {
      pb::UserMessage r;
      r.set_username(kSimUser);
      r.set_password(kSimPassword);
      return Send<pb::UserMessage, pb::StatusResponse>(stub, &S::login, r);
    }
    case 2: return Send<pb::EmptyMessage, pb::DeviceInfoResponse>(stub, &S::get_device_info, empty);
    case 3: {
      pb::NetworkMessage r;
      r.set_netdev("eth0");
      r.set_ip("10.0.0.2");
      r.set_netmask("255.255.255.0");
      return Send<pb::NetworkMessage, pb::StatusResponse>(stub, &S::set_device_network, r);
    }
    case 4: return Send<pb::EmptyMessage, pb::NetworkMessage>(stub, &S::get_device_network, empty);
    case 5: {
      pb::AnchorBoxMessage r;
      r.set_xmin(1);
      r.set_ymin(1);
      r.set_xmax(100);
      r.set_ymax(100);
      return Send<pb::AnchorBoxMessage, pb::StatusResponse>(stub, &S::set_anchor_box, r);
    }
    case 6: return Send<pb::EmptyMessage, pb::AnchorBoxMessage>(stub, &S::get_anchor_box, empty);
    // Setting the server and disconnecting from it take the same request, so the index picks the
    // method. Case 8 lies between them in the table but is a different call.
    case 7:
    case 9: {
      pb::ManagementServerRequest r;
      r.set_ip("127.0.0.1");
      r.set_port(9);
      return index == 7 ? Send<pb::ManagementServerRequest, pb::StatusResponse>(
                              stub, &S::set_managment_server, r)
                        : Send<pb::ManagementServerRequest, pb::StatusResponse>(
                              stub, &S::dis_connect, r);
    }
    case 8: return Send<pb::EmptyMessage, pb::StatusResponse>(stub, &S::reboot_device, empty);
    case 10: {
      pb::UpgradeRequest r;
      r.set_filename("sample.bin");
      r.set_binarycontent("");
      // The digest is sent as 32 raw bytes, not as hex text.
      r.set_sha256(std::string("\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24"
                               "\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55",
                               32));
      r.set_fileop(pb::UpgradeRequest::NEW);
      r.set_modelresource(false);
      return Send<pb::UpgradeRequest, pb::UpgradeResponse>(stub, &S::upgrade, r);
    }
    case 11: return Send<pb::EmptyMessage, pb::RawData>(stub, &S::read_iic_user_data, empty);
    case 12: return Send<pb::RawData, pb::StatusResponse>(stub, &S::write_iic_user_data, raw);
    case 13: {
      pb::RawData key;
      key.set_data(std::string(16, 'k'));
      return Send<pb::RawData, pb::StatusResponse>(stub, &S::put_3des_key, key);
    }
    // Reading and writing an attribute share the request but not the response type, so each branch
    // names its own.
    case 14:
    case 15: {
      pb::DeviceAttrs r;
      r.set_deviceattrtype(pb::DeviceAttrs::VI_Dev_Attr);
      r.set_channel(0);
      r.set_attrbytes("a");
      return index == 14 ? Send<pb::DeviceAttrs, pb::DeviceAttrs>(stub, &S::get_device_attr, r)
                         : Send<pb::DeviceAttrs, pb::StatusResponse>(stub, &S::set_device_attr, r);
    }
    case 16: {
      pb::OSDMessage r;
      r.set_position(pb::OSDMessage::RIGHT_TOP);
      // A real image of 78 bytes rather than filler, so that the call has a proper BMP to work on.
      r.set_bmpfilebytes(MakeBmp(4, 2));
      return Send<pb::OSDMessage, pb::StatusResponse>(stub, &S::set_osd_logo, r);
    }
    // Same pattern as the attributes: the write answers with a status, the read with the
    // preference itself.
    case 17:
    case 18: {
      pb::AppPref r;
      r.set_preftype(pb::AppPref::KRTA_NTP_CONF);
      r.set_prefbytes("p");
      return index == 17 ? Send<pb::AppPref, pb::StatusResponse>(stub, &S::set_app_pref, r)
                         : Send<pb::AppPref, pb::AppPref>(stub, &S::get_app_pref, r);
    }
    case 19: return Send<pb::RawData, pb::RawData>(stub, &S::write_serial_port, raw);
    case 20: return Send<pb::RawData, pb::StatusResponse>(stub, &S::write_gpio, raw);
    case 21: {
      pb::AlarmMessage r;
      r.set_alarmnum(0);
      r.set_alarmval(pb::AlarmMessage::ALARM_ON);
      return Send<pb::AlarmMessage, pb::StatusResponse>(stub, &S::alarm_out, r);
    }
    case 22: return Send<pb::EmptyMessage, pb::StatusResponse>(stub, &S::take_snapshot, empty);
    case 23: {
      pb::TimeRequest r;
      r.set_timeutc("2026-12-20T20:18:39Z");
      return Send<pb::TimeRequest, pb::StatusResponse>(stub, &S::set_rtc_time, r);
    }
    case 24: {
      pb::WdrSwitchMessage r;
      r.set_wdrmode(pb::WdrSwitchMessage::WDR_ON);
      return Send<pb::WdrSwitchMessage, pb::StatusResponse>(stub, &S::switch_wdr, r);
    }
    case 25: {
      pb::RotationMessage r;
      r.set_rotatione(pb::RotationMessage::ROTATION_90);
      return Send<pb::RotationMessage, pb::StatusResponse>(stub, &S::rotate_video, r);
    }
  }
  // Reached only when no case matched. A method added to the table needs a case above, or its call
  // ends here without reaching the simulator.
  return grpc::Status(grpc::StatusCode::INTERNAL, "no sample for this index");
}

}  // namespace tessadon_test
