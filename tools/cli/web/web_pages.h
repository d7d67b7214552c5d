// The pages of `reports serve`, rendered on the server: HTML without any
// script or inline style (the stylesheet is a file of its own), the chart
// as inline SVG, and the JSON of the API behind them. Every value from the
// store is escaped where it lands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/store/sql/sql_store.h"
#include "cli/web/image_size.h"
#include "cli/web/web_params.h"

namespace tessadon::cli::web {

const std::string& Stylesheet();

// The URL of a stored image ("/images/<sha256>"), "" for none or a digest
// that is not one.
std::string ImageUrl(const std::string& sha256);

// `more`: a next page exists.
std::string SearchPage(const SearchQuery& query, const std::vector<PlateMatch>& rows, bool more);

std::string ReportPage(const ReportView& report, const ImageInfo& picture);

// Plate reads per hour of the `hours` hours ending with the one that holds
// `now`, one bar each (hours without reads at zero).
std::string HourChartSvg(const std::string& camera, const std::vector<HourCount>& counts,
                         std::int64_t now, std::int64_t hours);

std::string CameraPage(const CameraQuery& query, const std::vector<HourCount>& counts,
                       std::int64_t now, const std::vector<PlateMatch>& latest);

// A page that says what went wrong, for 4xx and 5xx answers.
std::string ErrorPage(int status, const std::string& message);

// The API: the fields of `tessadon reports --json`, "image" the image's URL.
std::string MatchesJson(const std::vector<PlateMatch>& rows, bool more);
std::string ReportJson(const ReportView& report);
std::string HoursJson(const std::string& camera, const std::vector<HourCount>& counts,
                      std::int64_t now, std::int64_t hours);

}  // namespace tessadon::cli::web
