/*
 * Builds complete HTML pages, an SVG chart and JSON bodies as strings from rows that the caller
 * has already read; nothing here touches the store. A page starts with Head, which opens the main
 * element, and ends with kTail, which closes it, with tables, fields and pictures appended
 * between. Text goes through EscapeHtml as it is appended, while numbers and the output of
 * ImageUrl go in as they are. The JSON builders share ImageUrl and RoundedJson and leave the
 * quoting to the library.
 */
#include "cli/web/web_pages.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "cli/web/web_escape.h"
#include "common/text/utc_time.h"

namespace tessadon::cli::web {

namespace {

using nlohmann::ordered_json;

constexpr std::int64_t kHour = 3600;

// The result has at most 63 characters: snprintf cuts a longer one to fit the buffer.
std::string Number(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// An SVG coordinate: finite, two decimals.
std::string Coordinate(double value) { return Number(std::isfinite(value) ? value : 0, "%.2f"); }

// Four significant digits, so 0.987654 shows as 0.9877; NaN and infinity show as a dash.
std::string Confidence(double value) {
  return std::isfinite(value) ? Number(value, "%.4g") : "-";
}

// Six digits say all of a float, as `tessadon reports --json` prints them.
ordered_json RoundedJson(double value) {
  // JSON has no NaN or infinity, so both become null.
  if (!std::isfinite(value)) return nullptr;
  // Goes through text and back to drop the digits that widening a float adds: 0.9f widened is
  // 0.89999997..., prints as "0.9" and is parsed as the double that dumps as 0.9.
  return std::strtod(Number(value, "%.6g").c_str(), nullptr);
}

// Callers pass the title raw, as it is escaped here; escaping it before the call would show the
// references as text.
std::string Head(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         EscapeHtml(title) +
         "</title><link rel=\"stylesheet\" href=\"/static/style.css\"></head><body>"
         "<header><a class=\"home\" href=\"/\">Plate reports</a></header><main>";
}

// Closes what Head opened, so the two must change together.
const char* kTail = "</main></body></html>\n";

std::string ReportLink(std::int64_t id) { return "/report/" + std::to_string(id); }

// The name is percent-encoded for the query, so a camera called "a&b" gives name=a%26b and not a
// second parameter. Callers still pass the result through EscapeHtml, as for any attribute value.
std::string CameraLink(const std::string& camera) {
  return "/camera?name=" + EscapeUrlComponent(camera);
}

// The URL goes into the attribute unescaped: ImageUrl gives either "" or a fixed prefix with 64
// hex digits, and neither holds a character that HTML treats specially.
std::string Thumbnail(const std::string& sha256) {
  const std::string url = ImageUrl(sha256);
  if (url.empty()) return "<span class=\"none\">-</span>";
  return "<img class=\"thumb\" src=\"" + url + "\" alt=\"\" loading=\"lazy\">";
}

// One row of a results table: thumbnail, time, camera, plate, colour,
// confidence.
std::string MatchRow(const PlateMatch& match) {
  // The camera link leads to that camera's page and the plate number to the whole report, so two
  // rows from one report share the same plate link target.
  return "<tr class=\"match\"><td>" + Thumbnail(match.image_sha256) + "</td><td class=\"when\">" +
         EscapeHtml(tools::FormatUtcTime(match.received_at)) + "</td><td><a href=\"" +
         EscapeHtml(CameraLink(match.camera)) + "\">" + EscapeHtml(match.camera) +
         "</a></td><td><a class=\"plate\" href=\"" + ReportLink(match.report_id) + "\">" +
         EscapeHtml(match.plate_no) + "</a></td><td>" + EscapeHtml(match.colour) + "</td><td>" +
         Confidence(match.confidence) + "</td></tr>";
}

std::string MatchTable(const std::vector<PlateMatch>& rows) {
  if (rows.empty()) return "<p class=\"empty\">No plate matches.</p>";
  std::string html =
      "<table class=\"results\"><thead><tr><th>Picture</th><th>Received (UTC)</th>"
      "<th>Camera</th><th>Plate</th><th>Colour</th><th>Confidence</th></tr></thead><tbody>";
  for (const PlateMatch& match : rows) html += MatchRow(match);
  return html + "</tbody></table>";
}

// Only `value` is escaped. The label, name and placeholder go in as they are and must be literals
// that are already valid HTML.
std::string Field(const char* label, const char* name, const std::string& value,
                  const char* placeholder) {
  return std::string("<label>") + label + " <input type=\"text\" name=\"" + name +
         "\" maxlength=\"256\" value=\"" + EscapeHtml(value) + "\" placeholder=\"" +
         placeholder + "\"></label>";
}

// Rounds down to the start of the hour, before 1970 too. In C++ the remainder of a negative number
// is negative, so an hour is added and the remainder taken again: 7325 gives 7200, and -1 gives -1
// - 3599 = -3600.
std::int64_t HourOf(std::int64_t seconds) { return seconds - ((seconds % kHour) + kHour) % kHour; }

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// selectors name classes that the functions below write into the markup; renaming one means
// changing both.
const std::string& Stylesheet() {
  static const std::string css = R"(body { font-family: sans-serif; margin: 0; color: #222; }
header { background: #234; padding: 8px 16px; }
header a.home { color: #fff; text-decoration: none; font-weight: bold; }
main { padding: 12px 16px; }
form.search { display: flex; flex-wrap: wrap; gap: 8px 16px; align-items: end; margin-bottom: 12px; }
form.search label { display: flex; flex-direction: column; font-size: 12px; }
table { border-collapse: collapse; }
th, td { border-bottom: 1px solid #ddd; padding: 4px 8px; text-align: left; vertical-align: middle; }
td a.plate { font-family: monospace; font-size: 15px; word-break: break-all; }
img.thumb { width: 120px; height: auto; display: block; }
td.when { white-space: nowrap; }
nav.pages a { margin-right: 12px; }
svg.picture { display: block; max-width: 100%; height: auto; }
svg.picture rect.box { fill: none; stroke: #f30; stroke-width: 3; }
svg.picture text.label { fill: #ff0; font-size: 24px; font-family: monospace; }
svg.chart { display: block; max-width: 100%; height: auto; background: #fafafa; }
svg.chart rect.bar { fill: #36c; }
svg.chart text { font-size: 11px; fill: #444; }
dl.fields { display: grid; grid-template-columns: max-content auto; gap: 2px 12px; }
dl.fields dt { font-weight: bold; }
dl.fields dd { margin: 0; font-family: monospace; word-break: break-all; }
section.plate { margin: 8px 0 16px; }
.empty, .none { color: #888; }
)";
  return css;
}

// An empty result is the callers' sign for "no picture": they then show a dash or a sentence, or
// put null in the JSON.
std::string ImageUrl(const std::string& sha256) {
  return IsSha256Hex(sha256) ? "/images/" + sha256 : "";
}

// The form sends a GET, so a search is a link that can be kept. Its fields are filled from the
// texts as given, not from the parsed values, so the user sees what was typed. It has no page
// field: a new search starts at the first page.
std::string SearchPage(const SearchQuery& query, const std::vector<PlateMatch>& rows, bool more) {
  std::string html = Head("Plate reports");
  html += "<h1>Find plates</h1><form class=\"search\" method=\"get\" action=\"/\">";
  html += Field("Plate (exact, or PREFIX*)", "plate", query.filter.plate, "AB123*");
  html += Field("Since (UTC)", "since", query.since_text, "2026-12-20T00:00:00Z");
  html += Field("Until (UTC)", "until", query.until_text, "2026-12-21T00:00:00Z");
  html += Field("Camera", "camera", query.filter.camera, "192.0.2.10");
  html += Field("Minimum confidence", "min_confidence", query.min_confidence_text, "0.8");
  // Keeps a limit given in the URL when the form is sent again; without it the next search would
  // fall back to the default.
  html += "<input type=\"hidden\" name=\"limit\" value=\"" +
          std::to_string(query.filter.limit) + "\"><button type=\"submit\">Search</button></form>";
  html += MatchTable(rows);
  html += "<nav class=\"pages\">";
  // Pages count from 0 in the query and from 1 on screen. The query string joins its pairs with
  // '&', which has to be written as &amp; inside the attribute, hence EscapeHtml around text that
  // is already percent-encoded.
  if (query.page > 0) {
    html += "<a rel=\"prev\" href=\"/?" + EscapeHtml(SearchQueryString(query, query.page - 1)) +
            "\">Previous page</a>";
  }
  html += "<span>Page " + std::to_string(query.page + 1) + "</span> ";
  if (more) {
    html += "<a rel=\"next\" href=\"/?" + EscapeHtml(SearchQueryString(query, query.page + 1)) +
            "\">Next page</a>";
  }
  return html + "</nav>" + kTail;
}

// The picture part has three cases: no image digest, an image of unknown size (width 0), shown
// plain, and an image of known size, shown inside an SVG with the boxes on top. The list of plates
// follows in all three.
std::string ReportPage(const ReportView& report, const ImageInfo& picture) {
  std::string html = Head("Report " + std::to_string(report.id));
  html += "<h1>Report " + std::to_string(report.id) + "</h1><dl class=\"fields\">";
  html += "<dt>Received (UTC)</dt><dd>" + EscapeHtml(tools::FormatUtcTime(report.received_at)) +
          "</dd><dt>Camera</dt><dd><a href=\"" + EscapeHtml(CameraLink(report.camera)) + "\">" +
          EscapeHtml(report.camera) + "</a></dd><dt>Digest</dt><dd class=\"digest\">" +
          EscapeHtml(report.digest) + "</dd></dl>";
  const std::string url = ImageUrl(report.image_sha256);
  if (url.empty()) {
    html += "<p class=\"none\">The report has no picture.</p>";
  } else if (picture.width == 0) {
    html += "<p class=\"none\">The picture's size is unknown: its boxes are not drawn.</p>"
            "<img class=\"whole\" src=\"" + url + "\" alt=\"the report's picture\">";
  } else {
    // The viewBox is the picture's size in pixels, so box coordinates go in without scaling, and
    // the boxes stay in place when the stylesheet shrinks the whole SVG.
    const std::string w = std::to_string(picture.width), h = std::to_string(picture.height);
    html += "<svg class=\"picture\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + w +
            " " + h + "\" width=\"" + w + "\" height=\"" + h + "\" role=\"img\"><image href=\"" +
            url + "\" x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h +
            "\" preserveAspectRatio=\"none\"/>";
    for (const PlateView& plate : report.plates) {
      // Cuts the box to the picture: with a width of 640, an xmin of -5 and an xmax of 700 become
      // 0 and 640. A NaN passes through clamp unchanged and then fails the test below, which is
      // written as "not greater" because "x1 <= x0" would be false for NaN and let the box
      // through.
      const double x0 = std::clamp(plate.xmin, 0.0, double(picture.width));
      const double y0 = std::clamp(plate.ymin, 0.0, double(picture.height));
      const double x1 = std::clamp(plate.xmax, 0.0, double(picture.width));
      const double y1 = std::clamp(plate.ymax, 0.0, double(picture.height));
      // A box that is not given (NaN) or empty is not drawn.
      if (!(x1 > x0 && y1 > y0)) continue;
      // The label stands 6 units above the box but never higher than y = 20, so that it stays in
      // the picture: a box at y0 = 100 has its label at 94, one at y0 = 10 has it at 20.
      html += "<rect class=\"box\" data-plate=\"" + std::to_string(plate.position) + "\" x=\"" +
              Coordinate(x0) + "\" y=\"" + Coordinate(y0) + "\" width=\"" + Coordinate(x1 - x0) +
              "\" height=\"" + Coordinate(y1 - y0) + "\"><title>" + EscapeHtml(plate.plate_no) +
              "</title></rect><text class=\"label\" x=\"" + Coordinate(x0) + "\" y=\"" +
              Coordinate(std::max(y0 - 6, 20.0)) + "\">" + EscapeHtml(plate.plate_no) +
              "</text>";
    }
    html += "</svg>";
  }
  html += "<h2>Plates</h2>";
  // Lists each plate, also those whose box was not drawn above, and with the coordinates as
  // stored, not cut to the picture. A plate without an image of its own gets no thumbnail and no
  // dash.
  for (const PlateView& plate : report.plates) {
    html += "<section class=\"plate\"><dl class=\"fields\"><dt>Plate</dt><dd class=\"plateno\">" +
            EscapeHtml(plate.plate_no) + "</dd><dt>Colour</dt><dd>" + EscapeHtml(plate.colour) +
            "</dd><dt>Confidence</dt><dd>" + Confidence(plate.confidence) +
            "</dd><dt>Box</dt><dd>" + Coordinate(plate.xmin) + ", " + Coordinate(plate.ymin) +
            " to " + Coordinate(plate.xmax) + ", " + Coordinate(plate.ymax) + "</dd></dl>" +
            (ImageUrl(plate.image_sha256).empty() ? "" : Thumbnail(plate.image_sha256)) +
            "</section>";
  }
  return html + kTail;
}

// Needs `hours` to be at least 1, as the bar width is divided by it. The counts may come in any
// order, have gaps or reach beyond the window.
std::string HourChartSvg(const std::string& camera, const std::vector<HourCount>& counts,
                         std::int64_t now, std::int64_t hours) {
  const std::int64_t last = HourOf(now);
  // The window includes the current hour, hence the minus one: with now = 7325 and hours = 2 it
  // runs from 3600 to 7200, two bars.
  const std::int64_t first = last - (hours - 1) * kHour;
  // Adds up entries for the same hour. The bars look hours up by their exact start, so a count
  // whose hour is not a multiple of 3600 would not be drawn.
  std::map<std::int64_t, std::int64_t> by_hour;
  for (const HourCount& count : counts) by_hour[count.hour] += count.plates;
  // Starts at 1 so that a window without reads divides by 1 and not by 0 below. Hours outside the
  // window are left out, or a busy hour that is not shown would flatten the visible bars.
  std::int64_t most = 1;
  for (const auto& [hour, plates] : by_hour) {
    if (hour >= first && hour <= last) most = std::max(most, plates);
  }
  constexpr double kLeft = 40, kTop = 24, kPlotWidth = 720, kPlotHeight = 200, kBottom = 24;
  // 24 hours give bars 30 wide, 48 give 15, and 744 (31 days) about 0.97.
  const double bar = kPlotWidth / static_cast<double>(hours);
  std::string svg = "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    Coordinate(kLeft + kPlotWidth + 8) + " " +
                    Coordinate(kTop + kPlotHeight + kBottom) + "\" width=\"" +
                    Coordinate(kLeft + kPlotWidth + 8) + "\" height=\"" +
                    Coordinate(kTop + kPlotHeight + kBottom) + "\" role=\"img\">";
  svg += "<text class=\"caption\" x=\"" + Coordinate(kLeft) + "\" y=\"14\">Plate reads per hour, " +
         EscapeHtml(camera) + "</text>";
  svg += "<text x=\"" + Coordinate(kLeft - 4) + "\" y=\"" + Coordinate(kTop + 4) +
         "\" text-anchor=\"end\">" + std::to_string(most) + "</text><text x=\"" +
         Coordinate(kLeft - 4) + "\" y=\"" + Coordinate(kTop + kPlotHeight) +
         "\" text-anchor=\"end\">0</text>";
  svg += "<line x1=\"" + Coordinate(kLeft) + "\" y1=\"" + Coordinate(kTop + kPlotHeight) +
         "\" x2=\"" + Coordinate(kLeft + kPlotWidth) + "\" y2=\"" +
         Coordinate(kTop + kPlotHeight) + "\" stroke=\"#888\"/>";
  for (std::int64_t i = 0; i < hours; ++i) {
    const std::int64_t hour = first + i * kHour;
    const auto found = by_hour.find(hour);
    const std::int64_t plates = found == by_hour.end() ? 0 : found->second;
    // The busiest hour takes the full 200 units. SVG's y grows downwards, so a bar starts at the
    // base line less its height: 2 reads where the most is 8 give a height of 50 and y = 224 - 50
    // = 174.
    const double height = kPlotHeight * static_cast<double>(plates) / static_cast<double>(most);
    const std::string when = tools::FormatUtcTime(hour);
    // The half-unit shift and the width less one leave a gap between bars. At 744 hours that width
    // would be negative, so 0.5 is the least.
    svg += "<rect class=\"bar\" data-hour=\"" + when + "\" data-count=\"" +
           std::to_string(plates) + "\" x=\"" + Coordinate(kLeft + bar * double(i) + 0.5) +
           "\" y=\"" + Coordinate(kTop + kPlotHeight - height) + "\" width=\"" +
           Coordinate(std::max(bar - 1, 0.5)) + "\" height=\"" + Coordinate(height) +
           "\"><title>" + when + ": " + std::to_string(plates) + "</title></rect>";
    // True at midnight UTC, so each day gets one label, at its first bar. Of a time such as
    // 2026-12-20T00:00:00Z the substring keeps "12-20".
    if ((hour / kHour) % 24 == 0) {
      svg += "<text x=\"" + Coordinate(kLeft + bar * double(i)) + "\" y=\"" +
             Coordinate(kTop + kPlotHeight + 16) + "\">" + when.substr(5, 5) + "</text>";
    }
  }
  return svg + "</svg>";
}

// `counts` should have been read for the same `now` and number of days, as the chart works out its
// window again from these two and shows hours without an entry as zero.
std::string CameraPage(const CameraQuery& query, const std::vector<HourCount>& counts,
                       std::int64_t now, const std::vector<PlateMatch>& latest) {
  std::string html = Head("Camera " + query.name);
  html += "<h1>Camera <span class=\"camera\">" + EscapeHtml(query.name) + "</span></h1>";
  html += "<p>Plate reads per hour over the last " + std::to_string(query.days) +
          " days (UTC). <a href=\"/?camera=" + EscapeHtml(EscapeUrlComponent(query.name)) +
          "\">Search this camera</a></p>";
  html += HourChartSvg(query.name, counts, now, query.days * 24);
  html += "<h2>Latest reads</h2>" + MatchTable(latest);
  return html + kTail;
}

// The message may hold raw text, such as parts of a request: it is escaped here.
std::string ErrorPage(int status, const std::string& message) {
  return Head("Error " + std::to_string(status)) + "<h1>Error " + std::to_string(status) +
         "</h1><p class=\"error\">" + EscapeHtml(message) + "</p>" + kTail;
}

// The ordered type keeps the fields in the order written here. Times go out as text and a missing
// image as null, so each row has the same set of fields.
std::string MatchesJson(const std::vector<PlateMatch>& rows, bool more) {
  ordered_json list = ordered_json::array();
  for (const PlateMatch& match : rows) {
    const std::string url = ImageUrl(match.image_sha256);
    list.push_back({{"report", match.report_id},
                    {"received", tools::FormatUtcTime(match.received_at)},
                    {"camera", match.camera},
                    {"plateno", match.plate_no},
                    {"platecolorname", match.colour},
                    {"confidence", RoundedJson(match.confidence)},
                    {"image", url.empty() ? ordered_json(nullptr) : ordered_json(url)}});
  }
  const ordered_json body = {{"reports", list}, {"more", more}};
  // Compact output with UTF-8 left as it is. The replace handler puts U+FFFD for bytes that are
  // not UTF-8; the default one would throw, and one bad stored name would fail the whole answer.
  return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A coordinate or confidence that is NaN comes out as null, so a client can tell a missing box
// from one at 0.
std::string ReportJson(const ReportView& report) {
  ordered_json plates = ordered_json::array();
  for (const PlateView& plate : report.plates) {
    const std::string url = ImageUrl(plate.image_sha256);
    plates.push_back({{"plateno", plate.plate_no},
                      {"platecolorname", plate.colour},
                      {"confidence", RoundedJson(plate.confidence)},
                      {"xmin", RoundedJson(plate.xmin)},
                      {"ymin", RoundedJson(plate.ymin)},
                      {"xmax", RoundedJson(plate.xmax)},
                      {"ymax", RoundedJson(plate.ymax)},
                      {"image", url.empty() ? ordered_json(nullptr) : ordered_json(url)}});
  }
  const std::string url = ImageUrl(report.image_sha256);
  const ordered_json body = {{"report", report.id},
                             {"received", tools::FormatUtcTime(report.received_at)},
                             {"camera", report.camera},
                             {"sha256", report.digest},
                             {"image", url.empty() ? ordered_json(nullptr) : ordered_json(url)},
                             {"plateinfos", plates}};
  return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Gives only the hours that have an entry in `counts`, in the order given; unlike the chart it
// adds no zero hours, so a client must fill the gaps itself.
std::string HoursJson(const std::string& camera, const std::vector<HourCount>& counts,
                      std::int64_t now, std::int64_t hours) {
  // The same first hour as in HourChartSvg, so page and API cover one window; entries before it
  // are dropped.
  const std::int64_t first = HourOf(now) - (hours - 1) * kHour;
  ordered_json list = ordered_json::array();
  for (const HourCount& count : counts) {
    if (count.hour < first) continue;
    list.push_back({{"hour", tools::FormatUtcTime(count.hour)}, {"plates", count.plates}});
  }
  const ordered_json body = {{"camera", camera}, {"hours", list}};
  return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace tessadon::cli::web
