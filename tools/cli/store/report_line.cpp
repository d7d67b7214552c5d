#include "cli/store/report_line.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "cli/schema/json_codec.h"
#include "cli/schema/schema.h"

namespace tessadon::cli {

namespace {

namespace gpb = google::protobuf;
namespace hisi = com::quorvel::tessadon::hisi;
using nlohmann::ordered_json;

std::string Dump(const ordered_json& json) {
  return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json PathOrNull(const std::string& path) {
  return path.empty() ? ordered_json(nullptr) : ordered_json(path);
}

// The plate in the JSON mapping, without its image. Stored lines keep the
// mapping of the schema built into the tool, whatever schema the commands
// are given.
ordered_json PlateJson(const hisi::BasicPlateInfo& plate) {
  static const Schema* const schema = Schema::BuiltIn().release();
  static const gpb::Descriptor* const type = schema->FindMessage("BasicPlateInfo");
  std::unique_ptr<gpb::Message> message = schema->NewMessage(type);
  if (plate.has_imagebuffer()) {
    // One plate's image copied at a time, and dropped.
    hisi::BasicPlateInfo stripped = plate;
    stripped.clear_imagebuffer();
    message->ParsePartialFromString(stripped.SerializePartialAsString());
  } else {
    message->ParsePartialFromString(plate.SerializePartialAsString());
  }
  // The printer drops bytes that are not UTF-8: its text parses.
  ordered_json json = ordered_json::parse(MessageToJson(*message), nullptr, false);
  return json.is_discarded() ? ordered_json::object() : json;
}

}  // namespace

std::string ReportLine(const hisi::PlateInfoRequest& report, std::uint64_t sequence,
                       const ReportDigest& digest, const std::string& received,
                       const std::string& peer, const ReportImages& images) {
  // seq and sha256 first: the log is scanned for them by their place.
  ordered_json head{{"seq", sequence}, {"sha256", digest.sha256_hex}};
  if (digest.repeat_of != 0) {
    head["repeat"] = true;
    head["repeat_of"] = digest.repeat_of;
  }
  head["received"] = received;
  head["peer"] = peer;
  head["image"] = PathOrNull(images.report);
  head["image_bytes"] = report.imagebuffer().size();
  std::string line = Dump(head);
  line.pop_back();  // the closing brace; the plates follow
  line += ",\"plateinfos\":[";
  for (int i = 0; i < report.plateinfos_size(); ++i) {
    const hisi::BasicPlateInfo& plate = report.plateinfos(i);
    ordered_json json = PlateJson(plate);
    if (plate.has_imagebuffer()) {
      const std::size_t index = static_cast<std::size_t>(i);
      json["image"] = PathOrNull(index < images.plates.size() ? images.plates[index] : "");
    }
    if (i > 0) line += ',';
    line += Dump(json);
  }
  line += "]}";
  return line;
}

}  // namespace tessadon::cli
