// Text from the store (plate numbers, colours, camera names) put into a
// page: escaped for the context it lands in, so that no value can open a
// tag, leave an attribute or change a link.
#pragma once

#include <string>
#include <string_view>

namespace tessadon::cli::web {

// For HTML text, a quoted attribute value and SVG text alike: & < > " '
// become character references; control characters (but tab and line feed)
// and bytes that are not UTF-8 become U+FFFD.
std::string EscapeHtml(std::string_view text);

// For a component of a URL (a query value, a path segment): every byte but
// the unreserved ones (A-Z a-z 0-9 - . _ ~) percent-encoded.
std::string EscapeUrlComponent(std::string_view text);

// Valid UTF-8 of `text`: bytes that are not UTF-8 become U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace tessadon::cli::web
