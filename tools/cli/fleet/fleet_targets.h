// The targets of a fleet run and the credentials they log in with.
//
// A targets file has one target per line: its address, then optionally its
// name and KEY=VALUE settings (tls=yes|no, ca=, cert=, key=, server-name=,
// credentials=REF). Blank lines and lines starting with '#' are skipped.
//
//   10.0.0.17:50051 gate-17 credentials=site-a
//   [fd00::9]:50051 gate-18 tls=yes ca=/etc/tessadon/ca.pem
//
// A credentials file holds "REF USER PASSWORD" per line (the password is the
// rest of the line). It must be a regular file of the user running the tool
// that nobody else may read or write; a target without credentials= takes the
// entry "default", if there is one.
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessadon::cli {

struct FleetTarget {
  std::size_t line = 0;
  std::string address;
  std::string name;  // the address when none is given
  std::optional<bool> tls;
  std::optional<std::string> ca_file;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<std::string> server_name;
  std::string credentials;  // a reference into the credentials file, or ""
};

struct FleetCredential {
  std::string user;
  // Shared by the targets that use it; wiped when the last one lets go.
  std::shared_ptr<const std::string> password;
};

using FleetCredentials = std::map<std::string, FleetCredential>;

// Reads targets from `in` ("where" names it in errors). False with *error
// naming the line for a bad address, setting or name, a repeated name, or
// no target at all.
bool ReadFleetTargets(std::istream& in, const std::string& where,
                      std::vector<FleetTarget>* targets, std::string* error);

// Reads the credentials file after checking who may read it.
bool ReadFleetCredentials(const std::string& path, FleetCredentials* credentials,
                          std::string* error);

}  // namespace tessadon::cli
