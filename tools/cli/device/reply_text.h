// Human-readable form of a message: one "field  value" line per present
// field, names aligned, nested fields as dotted paths.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <utility>
#include <vector>

namespace tessadon::cli {

// (path, value) of every present field, in field-number order.
std::vector<std::pair<std::string, std::string>> MessageRows(
    const google::protobuf::Message& message);

// The rows as aligned text, each line ending in '\n'; "(empty)\n" when there
// is none.
std::string RowsToText(const std::vector<std::pair<std::string, std::string>>& rows);

// RowsToText of the message's rows.
std::string MessageToText(const google::protobuf::Message& message);

// Lower-case hex of short byte strings, a size for longer ones.
std::string BytesForDisplay(const std::string& bytes);

}  // namespace tessadon::cli
