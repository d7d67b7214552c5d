// Builds a complete plate report with two plates (one with a speed record),
// encodes it, decodes it again and prints both sides and the byte count.
#include <cstdio>
#include <string>

#include "gens/devmgt.pb.h"

namespace hisi = com::quorvel::tessadon::hisi;

namespace {

// Called once for the built report and once for the decoded one, so a field lost on the way shows
// as a difference between the two listings.
void Print(const char* title, const hisi::PlateInfoRequest& report) {
  std::printf("%s: image of %zu bytes, %d plate(s)\n", title,
              report.imagebuffer().size(), report.plateinfos_size());
  for (const hisi::BasicPlateInfo& plate : report.plateinfos()) {
    std::printf("  plate %-10s colour %-7s box (%.1f,%.1f)-(%.1f,%.1f) confidence %.2f",
                plate.plateno().c_str(), plate.platecolorname().c_str(), plate.xmin(),
                plate.ymin(), plate.xmax(), plate.ymax(), plate.confidence());
    // Speed is a submessage with its own presence. Without this test, a plate that has none would
    // print default values as if they had been measured.
    if (plate.has_speed()) {
      std::printf(" speed %d/%d (status %d)", plate.speed().value(),
                  plate.speed().limitation(), plate.speed().status());
    }
    std::printf(" direction %d seq %d\n", plate.direction(), plate.seq());
  }
}

// Appends a plate and fills the fields both examples share. The box is always 120 wide and 40
// high: x 100 and y 220 give (100,220)-(220,260). The report owns the returned plate, so the
// pointer is valid only while the report lives and must not be deleted.
hisi::BasicPlateInfo* AddPlate(hisi::PlateInfoRequest* report, const std::string& text,
                               const char* colour, float x, float y, float confidence,
                               int seq) {
  hisi::BasicPlateInfo* plate = report->add_plateinfos();
  plate->set_plateno(text);
  plate->set_platenobytes(text);
  plate->set_platecolorname(colour);
  plate->set_xmin(x);
  plate->set_ymin(y);
  plate->set_xmax(x + 120.0f);
  plate->set_ymax(y + 40.0f);
  plate->set_confidence(confidence);
  plate->set_seq(seq);
  return plate;
}

}  // namespace

int main(int argc, char** argv) {
  // Stops the program if the linked protobuf library does not fit the headers the generated code
  // was compiled with, so it comes before any message is used.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  if (argc > 1) {
    const std::string arg = argv[1];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: plate_report_roundtrip\n"
          "Builds a plate report with two plates, encodes it, decodes it again and\n"
          "prints both sides and the byte count. Exit status 0 when the decoded\n"
          "report encodes to the same bytes, 1 otherwise, 2 on bad usage.\n");
      return 0;
    }
    if (arg == "--version") {
      std::printf("plate_report_roundtrip %s\n", TESSADON_VERSION);
      return 0;
    }
    std::fprintf(stderr, "plate_report_roundtrip: unknown argument '%s' (try --help)\n",
                 arg.c_str());
    return 2;
  }

  hisi::PlateInfoRequest report;
  // The explicit length is 4 escaped bytes plus 14 characters of text and must change with the
  // literal. The space after \xE0 ends the escape; otherwise the "e" of "example" would be read as
  // another hex digit.
  report.set_imagebuffer(std::string("\xFF\xD8\xFF\xE0 example frame", 18));
  AddPlate(&report, "AB123CD", "blue", 100.0f, 220.0f, 0.97f, 1);
  hisi::BasicPlateInfo* fast = AddPlate(&report, "XY987ZW", "yellow", 640.0f, 300.0f, 0.88f, 2);
  fast->set_direction(1);
  // mutable_speed() creates the submessage, which makes has_speed() true for this plate only.
  hisi::Speed* speed = fast->mutable_speed();
  speed->set_value(92);
  speed->set_limitation(80);
  speed->set_status(1);

  // Checks for unset required fields first, so that this case gets its own message instead of
  // surfacing during encoding.
  if (!report.IsInitialized()) {
    std::fprintf(stderr, "plate_report_roundtrip: the report is incomplete\n");
    return 1;
  }
  std::string wire;
  if (!report.SerializeToString(&wire)) {
    std::fprintf(stderr, "plate_report_roundtrip: encoding failed\n");
    return 1;
  }
  Print("sent", report);
  std::printf("encoded: %zu bytes\n", wire.size());

  hisi::PlateInfoRequest decoded;
  if (!decoded.ParseFromString(wire)) {
    std::fprintf(stderr, "plate_report_roundtrip: decoding failed\n");
    return 1;
  }
  Print("received", decoded);
  // Encodes the decoded report again and compares bytes, which covers every encoded field,
  // including those Print leaves out.
  const bool same = decoded.SerializeAsString() == wire;
  std::printf("round trip: %s\n", same ? "identical" : "DIFFERENT");
  google::protobuf::ShutdownProtobufLibrary();
  return same ? 0 : 1;
}
