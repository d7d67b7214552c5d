/*
 * Builds a fixed list of protobuf messages with extreme values, and writes and reads the file that
 * carries their encodings between builds. Each message is stored with its name and a function that
 * renders its fields as text, so a reader can compare values as well as bytes. The list is built
 * on first use and then shared by the writer and the tests. A file is a magic line, a writer line,
 * then for each message a header line with name and size, the raw bytes and a newline, and last an
 * end line. Reader and writer must change together.
 */
#include "peer_vectors.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "gens/devmgt.pb.h"
#include "wire32_support.h"

namespace wire32 {
namespace {

namespace pb = ::com::quorvel::tessadon::hisi;
using google::protobuf::MessageLite;

// The reader compares the whole first line with this text, so changing it makes files written with
// the old text unreadable.
constexpr char kMagic[] = "tessadon wire32 vectors v1";

// One field: name, then '=' when present or '~' when absent, then the value
// the accessor returns either way.
void Put(std::string* out, const char* name, bool has, const std::string& value) {
  *out += name;
  *out += has ? '=' : '~';
  *out += value;
  *out += ' ';
}
// Taking int64_t lets one function print 32-bit and 64-bit integers, enums and bools without
// losing a sign.
std::string Num(std::int64_t v) { return std::to_string(v); }
// Printing the bits keeps -0.0 apart from 0.0 and one NaN payload from another, which decimal text
// would blur.
std::string Flt(float f) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIX32, FloatBits(f));
  return buf;
}
// Length and FNV-1a digest: images of several MiB stay readable in a diff;
// the bytes themselves are compared separately.
std::string Blob(const std::string& s) {
  std::uint64_t h = 1469598103934665603ULL;
  // The unsigned char matters: plain char is signed on some targets and not on others, and a
  // sign-extended byte would change the upper bits of h and so the digest.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  char buf[48];
  std::snprintf(buf, sizeof buf, "len%zu/%016" PRIX64, s.size(), h);
  return buf;
}

// The Describe overloads list declared fields only. A field added to a message needs its own Put
// here, or a difference in it will not show in the text; unknown fields show only when bytes are
// compared.
std::string Describe(const pb::StatusResponse& m) {
  std::string out;
  Put(&out, "status", m.has_status(), Num(m.status()));
  return out;
}
std::string Describe(const pb::Speed& m) {
  std::string out;
  Put(&out, "value", m.has_value(), Num(m.value()));
  Put(&out, "limitation", m.has_limitation(), Num(m.limitation()));
  Put(&out, "status", m.has_status(), Num(m.status()));
  return out;
}
std::string Describe(const pb::DeviceAttrs& m) {
  std::string out;
  Put(&out, "deviceattrtype", m.has_deviceattrtype(), Num(m.deviceattrtype()));
  Put(&out, "channel", m.has_channel(), Num(m.channel()));
  Put(&out, "attrbytes", m.has_attrbytes(), Blob(m.attrbytes()));
  return out;
}
std::string Describe(const pb::ManagementServerRequest& m) {
  std::string out;
  Put(&out, "ip", m.has_ip(), Blob(m.ip()));
  Put(&out, "port", m.has_port(), Num(m.port()));
  Put(&out, "timestamp", m.has_timestamp(), Num(m.timestamp()));
  return out;
}
std::string Describe(const pb::DeviceInfoResponse& m) {
  std::string out;
  Put(&out, "status", m.has_status(), Num(m.status()));
  Put(&out, "devicename", m.has_devicename(), Blob(m.devicename()));
  Put(&out, "ip", m.has_ip(), Blob(m.ip()));
  Put(&out, "firmware", m.has_firmware(), Blob(m.firmware()));
  Put(&out, "version", m.has_version(), Blob(m.version()));
  Put(&out, "productno", m.has_productno(), Blob(m.productno()));
  Put(&out, "minversion", m.has_minversion(), Num(m.minversion()));
  Put(&out, "startup", m.has_startup(), Num(m.startup()));
  Put(&out, "attr0", m.has_attr0(), Blob(m.attr0()));
  return out;
}
std::string Describe(const pb::AnchorBoxMessage& m) {
  std::string out;
  Put(&out, "xmin", m.has_xmin(), Flt(m.xmin()));
  Put(&out, "ymin", m.has_ymin(), Flt(m.ymin()));
  Put(&out, "xmax", m.has_xmax(), Flt(m.xmax()));
  Put(&out, "ymax", m.has_ymax(), Flt(m.ymax()));
  return out;
}
std::string Describe(const pb::BasicPlateInfo& m) {
  std::string out;
  Put(&out, "plateno", m.has_plateno(), Blob(m.plateno()));
  Put(&out, "platenobytes", m.has_platenobytes(), Blob(m.platenobytes()));
  Put(&out, "platecolorname", m.has_platecolorname(), Blob(m.platecolorname()));
  Put(&out, "xmin", m.has_xmin(), Flt(m.xmin()));
  Put(&out, "ymin", m.has_ymin(), Flt(m.ymin()));
  Put(&out, "xmax", m.has_xmax(), Flt(m.xmax()));
  Put(&out, "ymax", m.has_ymax(), Flt(m.ymax()));
  Put(&out, "confidence", m.has_confidence(), Flt(m.confidence()));
  // An unset speed still prints, from the default instance: the outer mark is '~' and so is each
  // inner one. A set but empty speed differs from it only in the outer mark.
  Put(&out, "speed", m.has_speed(), "{ " + Describe(m.speed()) + "}");
  Put(&out, "direction", m.has_direction(), Num(m.direction()));
  Put(&out, "platetype", m.has_platetype(), Num(m.platetype()));
  Put(&out, "anchorboxno", m.has_anchorboxno(), Num(m.anchorboxno()));
  Put(&out, "imagebuffer", m.has_imagebuffer(), Blob(m.imagebuffer()));
  Put(&out, "peernum", m.has_peernum(), Num(m.peernum()));
  Put(&out, "seq", m.has_seq(), Num(m.seq()));
  return out;
}
std::string Describe(const pb::PlateInfoRequest& m) {
  std::string out;
  Put(&out, "imagebuffer", m.has_imagebuffer(), Blob(m.imagebuffer()));
  // A repeated field has no presence flag, so each element prints one entry in list order and an
  // empty list prints nothing.
  for (const pb::BasicPlateInfo& plate : m.plateinfos()) {
    Put(&out, "plateinfos[]", true, "{ " + Describe(plate) + "}");
  }
  return out;
}
std::string Describe(const pb::UpgradeRequest& m) {
  std::string out;
  Put(&out, "filename", m.has_filename(), Blob(m.filename()));
  Put(&out, "binarycontent", m.has_binarycontent(), Blob(m.binarycontent()));
  Put(&out, "sha256", m.has_sha256(), Blob(m.sha256()));
  Put(&out, "fileop", m.has_fileop(), Num(m.fileop()));
  Put(&out, "modelresource", m.has_modelresource(), Num(m.modelresource()));
  return out;
}
std::string Describe(const pb::UpgradeFile& m) {
  std::string out;
  for (const pb::UpgradeRequest& r : m.upgraderequests()) {
    Put(&out, "upgraderequests[]", true, "{ " + Describe(r) + "}");
  }
  return out;
}
std::string Describe(const pb::RecogPref& m) {
  std::string out;
  Put(&out, "mode", m.has_mode(), Num(m.mode()));
  Put(&out, "maxsameinterval", m.has_maxsameinterval(), Num(m.maxsameinterval()));
  return out;
}
std::string Describe(const pb::AlarmMessage& m) {
  std::string out;
  Put(&out, "alarmnum", m.has_alarmnum(), Num(m.alarmnum()));
  Put(&out, "alarmval", m.has_alarmval(), Num(m.alarmval()));
  return out;
}
std::string Describe(const pb::NetworkMessage& m) {
  std::string out;
  Put(&out, "netdev", m.has_netdev(), Blob(m.netdev()));
  Put(&out, "ip", m.has_ip(), Blob(m.ip()));
  Put(&out, "netmask", m.has_netmask(), Blob(m.netmask()));
  Put(&out, "gateway", m.has_gateway(), Blob(m.gateway()));
  Put(&out, "hostname", m.has_hostname(), Blob(m.hostname()));
  Put(&out, "dns", m.has_dns(), Blob(m.dns()));
  Put(&out, "bootp", m.has_bootp(), Blob(m.bootp()));
  return out;
}

// T has to be named by the caller, because it cannot be deduced from a lambda through
// std::function. The Describe overload for T must be declared above this template: the message
// types live in another namespace, so argument-dependent lookup would not find one added below.
template <class T>
PeerVector Vector(std::string name, const std::function<void(T*)>& fill) {
  auto m = std::make_shared<T>();
  fill(m.get());
  return {std::move(name), m,
          [](const MessageLite& x) { return Describe(static_cast<const T&>(x)); }};
}

constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Only startup differs between the two vectors built from this, so a mismatch in just one of them
// points at that 64-bit field.
void FillDeviceInfo(pb::DeviceInfoResponse* m, std::int64_t startup) {
  m->set_status(pb::SUCCESS);
  // The literal is split because a hex escape takes every hex digit that follows, and the 7 would
  // otherwise become part of \x96.
  m->set_devicename("gate-\xE2\x84\x96" "7");
  m->set_ip("192.168.100.23");
  m->set_firmware("hisi-3516");
  m->set_version("2.4.1");
  m->set_productno("TS-32");
  m->set_minversion(kInt32Min);
  m->set_startup(startup);
  // The length is given because the first byte is NUL; built from the pointer alone, the string
  // would be empty.
  m->set_attr0(std::string("\x00\x00\xFF\x00", 4));
}

void FillPlate(pb::BasicPlateInfo* p, int seq) {
  // The numbers 1, 2 and 3 give AB111, AB222 and AB333, so plates that change places in a report
  // show up.
  p->set_plateno("AB" + std::to_string(seq * 111));
  p->set_platenobytes(std::string("\xBE\xA9\x00\x41", 4));
  p->set_platecolorname("blue");
  p->set_xmin(BitsFloat(0x80000000u));  // -0.0
  p->set_ymin(BitsFloat(0x00000001u));  // smallest denormal
  p->set_xmax(1919.75f);
  p->set_ymax(BitsFloat(0x7F7FFFFFu));  // largest finite
  p->set_confidence(BitsFloat(0x7FC0BEEFu));  // NaN with a payload
  p->set_seq(seq);
}

// Order and names are part of what the builds compare, so both must be built from the same list. A
// name also becomes a test name and a space-separated word in the file: keep it unique, and use
// only letters, digits and underscores.
std::vector<PeerVector> Build() {
  std::vector<PeerVector> v;
  v.push_back(Vector<pb::StatusResponse>("status_failure",
                                         [](auto* m) { m->set_status(pb::FAILURE); }));
  v.push_back(Vector<pb::StatusResponse>("status_with_unknown_fields", [](auto* m) {
    // Field 2 as a ten-byte varint, field 3 as fixed32, field 4 as bytes,
    // field 5 as fixed64: none is declared, all travel unchanged.
    if (!m->ParseFromString(Hex("08 00 10 FF FF FF FF FF FF FF FF FF 01 1D 01 00 80 7F "
                                "22 03 00 FF 00 29 00 00 00 00 00 00 00 80"))) {
      // The callback cannot report failure, so it stops the program rather than let a half-parsed
      // message enter the list.
      std::abort();
    }
  }));
  v.push_back(Vector<pb::Speed>("speed_int32_limits", [](auto* m) {
    m->set_value(-1);
    m->set_limitation(kInt32Min);
    m->set_status(kInt32Max);
  }));
  v.push_back(Vector<pb::DeviceAttrs>("device_attrs_negative_channel", [](auto* m) {
    m->set_deviceattrtype(pb::DeviceAttrs::ISP_Expose_Attr);
    m->set_channel(-123456);
    m->set_attrbytes(Pattern(256, 7));
  }));
  v.push_back(Vector<pb::ManagementServerRequest>("management_server_int64_min", [](auto* m) {
    m->set_ip("10.0.0.1");
    m->set_port(-1);
    m->set_timestamp(kInt64Min);
  }));
  v.push_back(Vector<pb::ManagementServerRequest>("management_server_int64_max", [](auto* m) {
    m->set_ip("10.0.0.1");
    m->set_port(kInt32Max);
    m->set_timestamp(kInt64Max);
  }));
  v.push_back(Vector<pb::ManagementServerRequest>("management_server_above_uint32", [](auto* m) {
    // An empty string and a zero that are set explicitly count as present, so they print with '='
    // and must not be confused with unset fields.
    m->set_ip("");
    m->set_port(0);
    // The value is 4294967296007, whose low 32 bits are just 7, so any cut to 32 bits is plain to
    // see. The LL suffix keeps the product 64 bits wide where long has 32.
    m->set_timestamp(4294967296LL * 1000 + 7);  // needs more than 32 bits
  }));
  v.push_back(Vector<pb::DeviceInfoResponse>("device_info_startup_int64_min",
                                             [](auto* m) { FillDeviceInfo(m, kInt64Min); }));
  v.push_back(Vector<pb::DeviceInfoResponse>("device_info_startup_int64_max",
                                             [](auto* m) { FillDeviceInfo(m, kInt64Max); }));
  v.push_back(Vector<pb::AnchorBoxMessage>("anchor_box_signed_zero_and_denormals", [](auto* m) {
    m->set_xmin(BitsFloat(0x80000000u));
    m->set_ymin(BitsFloat(0x00000001u));
    // The largest denormal, followed by the negative normal number of smallest magnitude: the two
    // sides of the denormal boundary.
    m->set_xmax(BitsFloat(0x007FFFFFu));
    m->set_ymax(BitsFloat(0x80800000u));
  }));
  v.push_back(Vector<pb::AnchorBoxMessage>("anchor_box_nans_and_infinities", [](auto* m) {
    m->set_xmin(BitsFloat(0x7FC12345u));  // quiet NaN with payload
    m->set_ymin(BitsFloat(0xFFFFFFFFu));  // negative NaN, all payload bits
    m->set_xmax(BitsFloat(0x7F800001u));  // signalling NaN
    m->set_ymax(BitsFloat(0xFF800000u));  // -inf
  }));
  v.push_back(Vector<pb::RecogPref>("recog_pref_negative_interval", [](auto* m) {
    m->set_mode(pb::RecogPref::FINE);
    m->set_maxsameinterval(-300);
  }));
  v.push_back(Vector<pb::AlarmMessage>("alarm_negative_output", [](auto* m) {
    m->set_alarmnum(-1);
    m->set_alarmval(pb::AlarmMessage::ALARM_OFF);
  }));
  v.push_back(Vector<pb::NetworkMessage>("network_partly_set", [](auto* m) {
    m->set_netdev("eth0");
    m->set_ip("fe80::1");
    // Set but empty, while gateway, dns and bootp stay unset, so one message holds both kinds of
    // blank field.
    m->set_netmask("");
    m->set_hostname("kamera-\xC3\xBC");
  }));
  v.push_back(Vector<pb::PlateInfoRequest>("plate_report_6mib_image", [](auto* m) {
    m->set_imagebuffer(Pattern(6 * kMiB + 3, 1));
    FillPlate(m->add_plateinfos(), 1);
    pb::BasicPlateInfo* second = m->add_plateinfos();
    FillPlate(second, 2);
    // Only the middle plate gets a speed, the optional numbers and its own image, so the three
    // nested length prefixes differ and a size carried over from a neighbour would show.
    second->mutable_speed()->set_value(-5);
    second->mutable_speed()->set_limitation(kInt32Max);
    second->mutable_speed()->set_status(kInt32Min);
    second->set_direction(-1);
    second->set_anchorboxno(kInt32Min);
    second->set_peernum(-2);
    second->set_imagebuffer(Pattern(kMiB, 2));
    FillPlate(m->add_plateinfos(), 3);
  }));
  v.push_back(Vector<pb::UpgradeRequest>("upgrade_3mib_content", [](auto* m) {
    m->set_filename("model/recog.bin");
    m->set_binarycontent(Pattern(3 * kMiB + 1, 3));
    m->set_sha256(Pattern(32, 4));
    m->set_fileop(pb::UpgradeRequest::APPEND);
    m->set_modelresource(true);
  }));
  v.push_back(Vector<pb::UpgradeFile>("upgrade_file_two_parts", [](auto* m) {
    for (int i = 0; i < 2; ++i) {
      pb::UpgradeRequest* r = m->add_upgraderequests();
      r->set_filename("part" + std::to_string(i));
      // The sizes are 2097151 and 2097152 bytes. The first is the largest length that fits a
      // three-byte varint, and the second needs four.
      r->set_binarycontent(Pattern(2 * kMiB - 1 + i, 5 + i));
      r->set_sha256(Pattern(32, 9 + i));
      r->set_fileop(i == 0 ? pb::UpgradeRequest::NEW : pb::UpgradeRequest::APPEND);
      r->set_modelresource(i == 1);
    }
  }));
  return v;
}

}  // namespace

const std::vector<PeerVector>& PeerVectors() {
  // Built once, on the first call, and kept until exit, so references into the list stay valid and
  // the images of several MiB are not generated again.
  static const std::vector<PeerVector> vectors = Build();
  return vectors;
}

// Pointer size describes the build, not the processor: a 32-bit program on a 64-bit machine gives
// 4 * 8 = 32.
int WordBits() { return static_cast<int>(sizeof(void*) * 8); }

// Chosen by the compiler's target macros. Each name must stay a single word, since the reader
// takes what follows the last space of the writer line.
const char* MachineName() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "i386";
#else
  return "unknown";
#endif
}

bool WriteVectorFile(const std::string& path, std::string* error) {
  std::string out = std::string(kMagic) + "\n";
  out += "writer " + std::to_string(WordBits()) + " " + MachineName() + "\n";
  for (const PeerVector& v : PeerVectors()) {
    std::string bytes;
    if (!v.message->SerializeToString(&bytes)) {
      *error = "vector " + v.name + " does not serialise";
      return false;
    }
    // The size goes before the bytes because an encoding may itself contain newlines. For
    // status_with_unknown_fields the header ends in 32, and 33 bytes follow, counting the closing
    // newline.
    out += "vector " + v.name + " " + std::to_string(bytes.size()) + "\n";
    out += bytes;
    out += "\n";
  }
  out += "end\n";
  // Written beside the target and renamed, so a reader never sees half a file.
  const std::string partial = path + ".partial";
  {
    // Binary mode prevents newline translation, which would make the recorded sizes wrong on some
    // platforms.
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    // A failed open or write leaves the stream in an error state, so this one test covers opening,
    // writing and flushing. The target has not been touched at this point.
    if (!file.flush()) {
      *error = "cannot write " + partial;
      return false;
    }
  }
  // The inner block has closed the stream by now, so the complete file is what gets renamed.
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + partial + " to " + path;
    return false;
  }
  return true;
}

// Records are appended as they are read, so pass a fresh VectorFile, and do not use its contents
// after a false return: it may hold the records read before the error.
bool ReadVectorFile(const std::string& path, VectorFile* file, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  // Reads the line at pos and steps past its newline. Text without a closing newline does not
  // count as a line, so a file that lost only its last byte, ending in a bare "end", is reported
  // as truncated.
  auto line = [&](std::string* text) {
    const std::size_t end = data.find('\n', pos);
    if (end == std::string::npos) return false;
    *text = data.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  std::string text;
  if (!line(&text) || text != kMagic) {
    *error = path + " is not a vector file (first line \"" + text + "\")";
    return false;
  }
  if (!line(&text) || std::sscanf(text.c_str(), "writer %d", &file->writer_bits) != 1) {
    *error = path + ": bad writer line \"" + text + "\"";
    return false;
  }
  // "writer 32 arm" gives 32 and "arm". With no space in the line, rfind returns npos, and npos +
  // 1 wraps to 0, so the whole line is taken.
  file->writer_machine = text.substr(text.rfind(' ') + 1);
  while (true) {
    if (!line(&text)) {
      *error = path + " is truncated (no end line)";
      return false;
    }
    // The only successful way out. It is tested before the record parse, which would reject a line
    // of one word.
    if (text == "end") return true;
    std::istringstream fields(text);
    std::string keyword, name;
    std::size_t size = 0;
    if (!(fields >> keyword >> name >> size) || keyword != "vector") {
      *error = path + ": bad record line \"" + text + "\"";
      return false;
    }
    // The length test comes first so that the index is not evaluated when too few bytes remain.
    // The newline after the payload then confirms that the recorded size matches the data.
    if (data.size() - pos < size + 1 || data[pos + size] != '\n') {
      *error = path + ": record " + name + " is truncated";
      return false;
    }
    file->records.emplace_back(name, data.substr(pos, size));
    // Steps over the payload and its newline, leaving pos at the next header or the end line.
    pos += size + 1;
  }
}

}  // namespace wire32
