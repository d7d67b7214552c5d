// The query strings of the pages and the API, checked before any lookup:
// only known names, each once, of bounded length, with values of their
// kind. Anything else is a 400 with the reason.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "cli/store/sql/sql_store.h"

namespace tessadon::cli::web {

// As httplib::Params: the decoded name=value pairs of a query string.
using QueryParams = std::multimap<std::string, std::string>;

constexpr std::size_t kMostParams = 16;
constexpr std::size_t kMostValueBytes = 256;
constexpr std::int64_t kMostLimit = 500;
constexpr std::int64_t kMostPage = 100000;
constexpr std::int64_t kMostDays = 31;

// A search as the form and /api/reports take it: plate, since, until,
// camera, min_confidence (as `tessadon reports` takes them), limit and
// page. An empty value is the same as none.
struct SearchQuery {
  ReportFilter filter;
  std::int64_t page = 0;
  // The values as given, for the form and for links to other pages.
  std::string since_text, until_text, min_confidence_text;
};

bool ParseSearch(const QueryParams& params, std::int64_t default_limit, SearchQuery* query,
                 std::string* error);

// The query string ("plate=...&page=2", no '?') of `query` on page `page`:
// empty values left out, every value percent-encoded.
std::string SearchQueryString(const SearchQuery& query, std::int64_t page);

// The camera page and /api/camera: name (required) and days (1..31).
struct CameraQuery {
  std::string name;
  std::int64_t days = 2;
};

bool ParseCamera(const QueryParams& params, CameraQuery* query, std::string* error);

// A query string with no parameter allowed (the report page, images).
bool ParseNone(const QueryParams& params, std::string* error);

// A lower-case hexadecimal SHA-256: 64 of [0-9a-f], nothing else.
bool IsSha256Hex(const std::string& text);

}  // namespace tessadon::cli::web
