/*
 * Gives each message type one fixed set of values through overloads of Fill, which the Sample and
 * SampleBytes templates select by type. The values do not change between calls, so both ends of a
 * call can build the same message independently and compare. Fill writes into a message owned by
 * the caller, and add_plateinfos appends, so filling the same plate report twice would leave two
 * plates.
 */
#include "samples.h"

namespace tessadon_test {

// Nothing is set here, but the overload has to exist for Sample and AnswerWithSample to compile
// for this type.
void Fill(hisi::EmptyMessage* /*m*/) {}

void Fill(hisi::StatusResponse* m) { m->set_status(hisi::SUCCESS); }

void Fill(hisi::UserMessage* m) {
  m->set_username("admin");
  m->set_password("s3cret");
}

void Fill(hisi::DeviceInfoResponse* m) {
  m->set_status(hisi::SUCCESS);
  m->set_devicename("gate-camera-7");
  m->set_ip("192.0.2.17");
  m->set_firmware("fw-2.4.1");
  m->set_version("1.9.0");
  m->set_productno("QV-LPR-330");
  m->set_minversion(3);
  m->set_startup(1700000000);
  // The length is needed: built from the bare literal, the string would end at its leading zero
  // byte and be empty instead of 3 bytes long.
  m->set_attr0(std::string("\x00\x01\xfe", 3));
}

void Fill(hisi::NetworkMessage* m) {
  m->set_netdev("eth1");
  m->set_ip("192.0.2.17");
  m->set_netmask("255.255.255.0");
  m->set_gateway("192.0.2.1");
}

// These are sums of powers of two, for example 0.875 = 1/2 + 1/4 + 1/8, so a float holds them
// exactly.
void Fill(hisi::AnchorBoxMessage* m) {
  m->set_xmin(0.125f);
  m->set_ymin(0.25f);
  m->set_xmax(0.75f);
  m->set_ymax(0.875f);
}

void Fill(hisi::ManagementServerRequest* m) {
  m->set_ip("198.51.100.4");
  m->set_port(9443);
  // A negative value, so a loss of the sign on the way would show.
  m->set_timestamp(-5);
}

void Fill(hisi::UpgradeRequest* m) {
  m->set_filename("rootfs.img");
  // At 300 bytes the length prefix no longer fits in a single varint byte, which ends at 127.
  m->set_binarycontent(std::string(300, '\x5a'));
  m->set_sha256(std::string(32, '\x11'));
  m->set_fileop(hisi::UpgradeRequest::APPEND);
  m->set_modelresource(true);
}

void Fill(hisi::UpgradeResponse* m) {
  m->set_code(hisi::UpgradeResponse::SHA_ERROR);
}

// The explicit length keeps the leading zero byte. The bytes 0x80 and 0xff are not valid UTF-8
// text, so the field has to travel as raw bytes.
void Fill(hisi::RawData* m) { m->set_data(std::string("\x00\x7f\x80\xff", 4)); }

void Fill(hisi::DeviceAttrs* m) {
  m->set_deviceattrtype(hisi::DeviceAttrs::ISP_CSC_attr);
  m->set_channel(2);
  m->set_attrbytes("csc");
}

void Fill(hisi::OSDMessage* m) {
  m->set_position(hisi::OSDMessage::RIGHT_BOTTOM);
  m->set_bmpfilebytes("BM" + std::string(2048, '\x42'));
}

void Fill(hisi::AppPref* m) {
  m->set_preftype(hisi::AppPref::KRTA_NTP_CONF);
  m->set_prefbytes("pool.ntp.example");
}

void Fill(hisi::AlarmMessage* m) {
  m->set_alarmnum(2);
  m->set_alarmval(hisi::AlarmMessage::ALARM_OFF);
}

void Fill(hisi::TimeRequest* m) { m->set_timeutc("2026-12-20T21:37:47Z"); }

void Fill(hisi::WdrSwitchMessage* m) {
  m->set_wdrmode(hisi::WdrSwitchMessage::WDR_ON);
}

void Fill(hisi::RotationMessage* m) {
  m->set_rotatione(hisi::RotationMessage::ROTATION_270);
}

void Fill(hisi::PlateInfoRequest* m) {
  m->set_imagebuffer(std::string(4096, '\xd8'));
  hisi::BasicPlateInfo* plate = m->add_plateinfos();
  plate->set_plateno("KX 4521");
  // Differs from plateno by the missing space, so a mix-up of the two fields is visible.
  plate->set_platenobytes("KX4521");
  plate->set_platecolorname("blue");
  plate->set_xmin(10);
  plate->set_ymin(20);
  plate->set_xmax(110);
  plate->set_ymax(50);
  plate->set_confidence(0.97f);
  hisi::Speed* speed = plate->mutable_speed();
  speed->set_value(63);
  speed->set_limitation(50);
  speed->set_status(1);
}

}  // namespace tessadon_test
