/*
 * Turns the decoded parameters of a request into typed queries, or into a reason for refusing
 * them. Each parser first runs CheckNames, which makes the later lookups by ValueOf unambiguous,
 * then fills a local query and hands it over only when every value has passed, so a failed call
 * leaves the caller's query as it was. SearchQueryString goes the other way and writes a query
 * that ParseSearch reads back.
 */
#include "cli/web/web_params.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "cli/web/web_escape.h"
#include "common/text/utc_time.h"

namespace tessadon::cli::web {

namespace {

// Every name once, each known, each value bounded.
bool CheckNames(const QueryParams& params, const std::set<std::string>& known,
                std::string* error) {
  // Comes first, so that the loop runs over a bounded number of entries.
  if (params.size() > kMostParams) {
    *error = "too many query parameters (at most " + std::to_string(kMostParams) + ")";
    return false;
  }
  for (const auto& [name, value] : params) {
    // An unknown name can hold any bytes. It is cut to 64, which may split a character, and then
    // made valid UTF-8. The messages below use names that have passed this test and need neither.
    if (known.count(name) == 0) {
      *error = "unknown query parameter '" + ValidUtf8(name.substr(0, 64)) + "'";
      return false;
    }
    if (params.count(name) > 1) {
      *error = "the query parameter '" + name + "' is given more than once";
      return false;
    }
    if (value.size() > kMostValueBytes) {
      *error = "the query parameter '" + name + "' is longer than " +
               std::to_string(kMostValueBytes) + " bytes";
      return false;
    }
  }
  return true;
}

// A missing parameter and an empty one look the same to the callers, which is how an empty form
// field counts as not given.
std::string ValueOf(const QueryParams& params, const std::string& name) {
  const auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// Writes *value only on success, so a default put there beforehand survives a refusal.
bool WholeNumber(const std::string& name, const std::string& text, std::int64_t least,
                 std::int64_t most, std::int64_t* value, std::string* error) {
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old error would otherwise refuse a
  // good number.
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  // strtoll by itself would take leading spaces and a sign; asking for digits alone refuses " 5",
  // "+5" and "-1".
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || errno != 0 || *end != '\0' || parsed < least || parsed > most) {
    *error = "'" + name + "' must be a whole number from " + std::to_string(least) + " to " +
             std::to_string(most);
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace

bool IsSha256Hex(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool ParseSearch(const QueryParams& params, std::int64_t default_limit, SearchQuery* query,
                 std::string* error) {
  static const std::set<std::string> kKnown = {"plate",          "since", "until", "camera",
                                               "min_confidence", "limit", "page"};
  if (!CheckNames(params, kKnown, error)) return false;
  SearchQuery parsed;
  parsed.filter.limit = default_limit;
  parsed.filter.plate = ValueOf(params, "plate");
  parsed.filter.camera = ValueOf(params, "camera");
  parsed.since_text = ValueOf(params, "since");
  parsed.until_text = ValueOf(params, "until");
  parsed.min_confidence_text = ValueOf(params, "min_confidence");
  // The loop writes through pointers into `parsed`. An empty text is skipped and leaves that end
  // of the time range unset.
  for (const auto& [text, field, name] :
       {std::make_tuple(&parsed.since_text, &parsed.filter.since, "since"),
        std::make_tuple(&parsed.until_text, &parsed.filter.until, "until")}) {
    if (text->empty()) continue;
    *field = tools::ParseUtcTime(*text);
    if (!*field) {
      *error = std::string("'") + name + "' must be a UTC time such as 2026-12-20T20:18:39Z";
      return false;
    }
  }
  if (!parsed.min_confidence_text.empty()) {
    char* end = nullptr;
    // strtod also reads "nan" and "inf" and turns "1e999" into infinity, which isfinite refuses;
    // the end test refuses "0.8x". The blank test is needed as strtod skips leading spaces.
    const double value = std::strtod(parsed.min_confidence_text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value) ||
        parsed.min_confidence_text.find_first_of(" \t\n") != std::string::npos) {
      *error = "'min_confidence' must be a finite number";
      return false;
    }
    parsed.filter.min_confidence = value;
  }
  const std::string limit = ValueOf(params, "limit");
  if (!limit.empty() && !WholeNumber("limit", limit, 1, kMostLimit, &parsed.filter.limit, error)) {
    return false;
  }
  const std::string page = ValueOf(params, "page");
  if (!page.empty() && !WholeNumber("page", page, 0, kMostPage, &parsed.page, error)) {
    return false;
  }
  // Must follow the parsing of both values. Page 2 with a limit of 50 starts at row 100; the
  // largest values allowed give 100000 * 500 = 50,000,000, far from overflow.
  parsed.filter.offset = parsed.page * parsed.filter.limit;
  *query = std::move(parsed);
  return true;
}

// Uses the texts as given, so times and confidence reach the next page unchanged. Plate "AB*" with
// limit 50 on page 2 gives "plate=AB%2A&limit=50&page=2"; page 0 is left out, being the default.
std::string SearchQueryString(const SearchQuery& query, std::int64_t page) {
  std::vector<std::pair<const char*, std::string>> pairs = {
      {"plate", query.filter.plate},
      {"since", query.since_text},
      {"until", query.until_text},
      {"camera", query.filter.camera},
      {"min_confidence", query.min_confidence_text},
      {"limit", std::to_string(query.filter.limit)},
      {"page", page > 0 ? std::to_string(page) : ""}};
  std::string text;
  for (const auto& [name, value] : pairs) {
    if (value.empty()) continue;
    if (!text.empty()) text += '&';
    text += std::string(name) + "=" + EscapeUrlComponent(value);
  }
  return text;
}

bool ParseCamera(const QueryParams& params, CameraQuery* query, std::string* error) {
  if (!CheckNames(params, {"name", "days"}, error)) return false;
  CameraQuery parsed;
  parsed.name = ValueOf(params, "name");
  // Refuses a missing name and an empty one alike, since ValueOf gives "" for both.
  if (parsed.name.empty()) {
    *error = "the camera page needs 'name'";
    return false;
  }
  const std::string days = ValueOf(params, "days");
  if (!days.empty() && !WholeNumber("days", days, 1, kMostDays, &parsed.days, error)) {
    return false;
  }
  *query = std::move(parsed);
  return true;
}

bool ParseNone(const QueryParams& params, std::string* error) {
  // With an empty set of known names, the first parameter found is refused as unknown.
  return CheckNames(params, {}, error);
}

}  // namespace tessadon::cli::web
