/*
 * Converts Settings to JSON and back. Reading fills a fresh Settings whose defaults stand for
 * missing keys: a Reader per object picks out typed fields and remembers the first bad key, nested
 * Readers hand theirs to the top one, and SettingsFromJson looks at the result once at the end.
 * Range tests follow for the plain device values; the network, anchor box and management server
 * are read for type here and judged by CheckLoadedSettings.
 */
#include "sim/settings/settings.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "sim/settings/setting_checks.h"

namespace tessadon::sim {
namespace {

using nlohmann::json;

// SettingsFromJson refuses a file with another number, so raising this shuts out files already
// written unless the reader learns both.
constexpr int kFormat = 1;

json Optional(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

// Reads with type checks; a missing key keeps the default in place.
class Reader {
 public:
  // Keeps a reference, so the JSON must outlive the Reader.
  explicit Reader(const json& object) : object_(object) {}
  bool ok() const { return ok_; }
  const std::string& bad_key() const { return bad_key_; }

  void Text(const char* key, std::string* out) {
    // Has() must come first: operator[] on a const json is undefined for a key that is absent.
    if (!Has(key)) return;
    if (!object_[key].is_string()) return Fail(key);
    *out = object_[key].get<std::string>();
  }
  void OptionalText(const char* key, std::optional<std::string>* out) {
    if (!Has(key)) return;
    if (object_[key].is_null()) {
      out->reset();
    } else if (object_[key].is_string()) {
      *out = object_[key].get<std::string>();
    } else {
      Fail(key);
    }
  }
  template <typename Int>
  void Integer(const char* key, Int* out) {
    if (!Has(key)) return;
    if (!object_[key].is_number_integer()) return Fail(key);
    *out = object_[key].get<Int>();
  }
  void Real(const char* key, float* out) {
    if (!Has(key)) return;
    if (!object_[key].is_number()) return Fail(key);
    double value = object_[key].get<double>();
    // 1e39 is a finite double but beyond the largest float, about 3.4e38, and casting it would be
    // undefined.
    if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max())
      return Fail(key);
    *out = static_cast<float>(value);
  }
  void IntegerList(const char* key, std::vector<int>* out) {
    if (!Has(key)) return;
    if (!object_[key].is_array()) return Fail(key);
    // Collected aside so that a bad element leaves *out as it was.
    std::vector<int> values;
    for (const json& v : object_[key]) {
      if (!v.is_number_integer()) return Fail(key);
      values.push_back(v.get<int>());
    }
    *out = std::move(values);
  }
  // The object under `key`, or null when absent or null.
  const json* Object(const char* key) {
    // A null result does not tell absent from wrong type; the latter shows in ok(). The pointer
    // leads into the JSON that this Reader refers to.
    if (!Has(key) || object_[key].is_null()) return nullptr;
    if (!object_[key].is_object()) {
      Fail(key);
      return nullptr;
    }
    return &object_[key];
  }
  void Merge(const Reader& inner) {
    // An earlier failure in the outer Reader wins. The key arrives without its parent, so a bad
    // port is reported as "port".
    if (!inner.ok() && ok_) {
      ok_ = false;
      bad_key_ = inner.bad_key_;
    }
  }

 private:
  bool Has(const char* key) const { return object_.contains(key); }
  void Fail(const char* key) {
    if (ok_) bad_key_ = key;
    ok_ = false;
  }
  const json& object_;
  bool ok_ = true;
  std::string bad_key_;
};

}  // namespace

json SettingsToJson(const Settings& s) {
  json j;
  j["format"] = kFormat;
  j["identity"] = {{"devicename", s.identity.devicename},
                   {"firmware", s.identity.firmware},
                   {"version", s.identity.version},
                   {"productno", s.identity.productno},
                   {"minversion", s.identity.minversion}};
  j["network"] = {{"netdev", s.network.netdev},      {"ip", s.network.ip},
                  {"netmask", s.network.netmask},    {"gateway", Optional(s.network.gateway)},
                  {"hostname", Optional(s.network.hostname)},
                  {"dns", Optional(s.network.dns)}, {"bootp", Optional(s.network.bootp)}};
  if (s.anchor_box) {
    j["anchor_box"] = {{"xmin", s.anchor_box->xmin},
                       {"ymin", s.anchor_box->ymin},
                       {"xmax", s.anchor_box->xmax},
                       {"ymax", s.anchor_box->ymax}};
  } else {
    j["anchor_box"] = nullptr;
  }
  if (s.management_server) {
    j["management_server"] = {{"ip", s.management_server->ip},
                              {"port", s.management_server->port}};
    // Left out when unset, since ReadManagementServer takes the key's presence to mean a value,
    // and a null there would fail as a wrong type.
    if (s.management_server->timestamp)
      j["management_server"]["timestamp"] = *s.management_server->timestamp;
  } else {
    j["management_server"] = nullptr;
  }
  j["wdr_mode"] = s.wdr_mode;
  j["rotation"] = s.rotation;
  j["rtc_offset_seconds"] = s.rtc_offset_seconds;
  j["gpio"] = s.gpio;
  j["alarm"] = s.alarm;
  j["boots"] = s.boots;
  return j;
}

namespace {

// Each part of the file, read when present; a field of the wrong type
// marks `top`.
void ReadIdentity(Reader* top, Identity* identity) {
  const json* object = top->Object("identity");
  if (object == nullptr) return;
  Reader r(*object);
  r.Text("devicename", &identity->devicename);
  r.Text("firmware", &identity->firmware);
  r.Text("version", &identity->version);
  r.Text("productno", &identity->productno);
  r.Integer("minversion", &identity->minversion);
  top->Merge(r);
}

void ReadNetwork(Reader* top, Network* network) {
  const json* object = top->Object("network");
  if (object == nullptr) return;
  Reader r(*object);
  r.Text("netdev", &network->netdev);
  r.Text("ip", &network->ip);
  r.Text("netmask", &network->netmask);
  r.OptionalText("gateway", &network->gateway);
  r.OptionalText("hostname", &network->hostname);
  r.OptionalText("dns", &network->dns);
  r.OptionalText("bootp", &network->bootp);
  top->Merge(r);
}

void ReadAnchorBox(Reader* top, std::optional<AnchorBox>* anchor_box) {
  const json* object = top->Object("anchor_box");
  if (object == nullptr) return;
  Reader r(*object);
  AnchorBox b;
  r.Real("xmin", &b.xmin);
  r.Real("ymin", &b.ymin);
  r.Real("xmax", &b.xmax);
  r.Real("ymax", &b.ymax);
  // A coordinate missing from the object stays 0. The box is stored even after a failure, which
  // does no harm because SettingsFromJson then throws the whole result away.
  top->Merge(r);
  *anchor_box = b;
}

void ReadManagementServer(Reader* top, std::optional<ManagementServer>* server) {
  const json* object = top->Object("management_server");
  if (object == nullptr) return;
  Reader r(*object);
  ManagementServer m;
  r.Text("ip", &m.ip);
  r.Integer("port", &m.port);
  // The test for the key keeps an unset timestamp apart from a stored 0.
  if (object->contains("timestamp")) {
    std::int64_t t = 0;
    r.Integer("timestamp", &t);
    m.timestamp = t;
  }
  top->Merge(r);
  *server = m;
}

void ReadDeviceValues(Reader* top, Settings* s) {
  top->Integer("wdr_mode", &s->wdr_mode);
  top->Integer("rotation", &s->rotation);
  top->Integer("rtc_offset_seconds", &s->rtc_offset_seconds);
  top->IntegerList("gpio", &s->gpio);
  top->IntegerList("alarm", &s->alarm);
  top->Integer("boots", &s->boots);
}

// The last field that holds a value a device never stores (the file was
// edited or damaged); nullptr when all are in range.
const char* OutOfRangeField(const Settings& s) {
  // An empty list passes, as it has no element to refuse.
  auto levels = [](const std::vector<int>& v) {
    for (int x : v)
      if (x != 0 && x != 1) return false;
    return true;
  };
  // Later tests overwrite earlier ones: with wdr_mode 5 and an alarm value of 2, "alarm" is
  // returned.
  const char* bad = nullptr;
  if (s.wdr_mode < 0 || s.wdr_mode > 1) bad = "wdr_mode";
  if (s.rotation < 0 || s.rotation > 3) bad = "rotation";
  if (!CheckClockOffset(s.rtc_offset_seconds).empty()) bad = "rtc_offset_seconds";
  if (!levels(s.gpio)) bad = "gpio";
  if (!levels(s.alarm)) bad = "alarm";
  // The largest value is refused too, because adding one more boot to it would overflow.
  if (s.boots < 0 || s.boots == std::numeric_limits<std::int64_t>::max()) bad = "boots";
  return bad;
}

}  // namespace

bool SettingsFromJson(const json& j, Settings* settings, std::string* error) {
  // The tests run left to right, so "format" is looked up only in an object that has it.
  if (!j.is_object() || !j.contains("format") || j["format"] != kFormat) {
    *error = "not a settings file of format " + std::to_string(kFormat);
    return false;
  }
  // Filled aside and moved to *settings at the end, so a failure leaves the caller's settings
  // untouched.
  Settings s;
  Reader top(j);
  ReadIdentity(&top, &s.identity);
  ReadNetwork(&top, &s.network);
  ReadAnchorBox(&top, &s.anchor_box);
  ReadManagementServer(&top, &s.management_server);
  ReadDeviceValues(&top, &s);
  // Types must be settled before ranges: a field of the wrong type keeps its default and would
  // pass the range test.
  if (!top.ok()) {
    *error = "settings field \"" + top.bad_key() + "\" has the wrong type";
    return false;
  }
  if (const char* bad = OutOfRangeField(s)) {
    *error = std::string("settings field \"") + bad + "\" is out of range";
    return false;
  }
  *settings = std::move(s);
  return true;
}

}  // namespace tessadon::sim
