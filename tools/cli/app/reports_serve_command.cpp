// reports serve: the web pages over the report store until SIGINT or
// SIGTERM; reports serve-password: the file of its one user's password hash.
#include <sys/stat.h>

#include <iostream>
#include <memory>

#include "cli/app/commands.h"
#include "cli/app/option_helpers.h"
#include "cli/core/exit_codes.h"
#include "cli/core/output.h"
#include "cli/web/web_server.h"
#include "common/crypto/secret_input.h"
#include "common/fs/file_io.h"
#include "common/serve/serve_lifetime.h"
#include "common/text/terminal_text.h"

namespace tessadon::cli {

namespace {

struct ServeOptions {
  std::string store = "sqlite:tessadon-reports/reports.db";
  std::string address = "127.0.0.1:8080";
  std::string ready_file;
  std::string cert, key;
  std::string password_file;
  bool insecure_no_auth = false;
};

struct PasswordOptions {
  std::string file;
  std::string user;
  bool password_stdin = false;
  int iterations = tools::kDefaultPasswordIterations;
};

// HOST:PORT or [IPV6]:PORT.
bool SplitAddress(const std::string& address, std::string* host, int* port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = address.substr(0, colon);
  if (host->find(':') != std::string::npos && host->front() != '[') return false;
  const std::string digits = address.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *port = std::stoi(digits);
  return *port <= 65535;
}

int Serve(const CommandRun& run, const ServeOptions& options) {
  const Output& out = run.out;
  web::WebServerOptions web_options;
  if (!SplitAddress(options.address, &web_options.host, &web_options.port)) {
    return out.Fail(kExitUsage, "--listen '" + tools::EscapeForTerminal(options.address) +
                                "' is not HOST:PORT or [IPV6]:PORT");
  }
  web_options.cert = options.cert;
  web_options.key = options.key;
  web_options.insecure_no_auth = options.insecure_no_auth;
  if (!options.password_file.empty()) {
    std::string text, error;
    tools::Credentials credentials;
    if (!tools::ReadFile(options.password_file, &text, &error)) return out.Fail(kExitLocalError, error);
    if (!tools::CredentialsFromText(text, &credentials)) {
      return out.Fail(kExitLocalError, "the password file " + options.password_file +
                                       " is not one that `tessadon reports serve-password` wrote");
    }
    web_options.credentials = std::move(credentials);
  }
  std::string error;
  // Refused before the store is opened: a wrong address exposes nothing.
  if (!web::CheckAccess(web_options, &error)) return out.Fail(kExitUsage, error);
  if (options.insecure_no_auth && !web::IsLoopbackHost(web_options.host)) {
    out.PrintWarning("serving plate reports without a password on " + options.address);
  }
  ReportDbOptions db_options;
  db_options.create = false;
  std::unique_ptr<ReportDb> db = ReportDb::Open(options.store, db_options, &error);
  if (db == nullptr) return out.Fail(kExitLocalError, error);

  tools::StopSignals signals;
  web::WebServer server(db.get(), web_options);
  if (!server.Start(&error)) return out.Fail(kExitLocalError, error);
  const std::string bound = web_options.host + ":" + std::to_string(server.port());
  tools::ReadyFile ready(options.ready_file);
  if (!ready.Write(bound, &error)) {
    server.Stop();
    return out.Fail(kExitLocalError, error);
  }
  out.WriteErrorLine("serving " + tools::EscapeForTerminal(db->Destination()) + " on " +
                 (options.cert.empty() ? "http://" : "https://") +
                 tools::EscapeForTerminal(bound) + "/\n");
  const int signal = signals.Wait();
  out.WriteErrorLine("tessadon: stopping (signal " + std::to_string(signal) + ")\n");
  server.Stop();
  return kExitOk;
}

int MakePassword(const CommandRun& run, const PasswordOptions& options) {
  const Output& out = run.out;
  std::string password, again, error;
  bool ok = options.password_stdin ? tools::ReadSecretLine(std::cin, &password, &error)
                                   : tools::PromptSecret("Password: ", &password, &error) &&
                                         tools::PromptSecret("Again: ", &again, &error);
  if (ok && !options.password_stdin && password != again) {
    ok = false;
    error = "the two passwords differ";
  }
  tools::WipeSecret(&again);
  if (ok && password.empty()) {
    tools::WipeSecret(&password);
    return out.Fail(kExitUsage, "the password is empty");
  }
  tools::Credentials credentials;
  std::string text;
  ok = ok && tools::MakeCredentials(options.user, password, options.iterations, &credentials, &error) &&
       tools::CredentialsToText(credentials, &text, &error) &&
       tools::WriteFileDurably(options.file, text, 0600, &error);
  tools::WipeSecret(&password);
  return ok ? kExitOk : out.Fail(kExitLocalError, error);
}

}  // namespace

void AddReportsServeCommands(CLI::App* reports, CommandContext* context) {
  auto options = std::make_shared<ServeOptions>();
  CLI::App* serve = reports->add_subcommand(
      "serve", "Serves the report store as web pages and a JSON API, read-only, until SIGINT "
               "or SIGTERM");
  serve->add_option("--store", options->store,
                    "the report database: sqlite:PATH or postgresql://[USER@]HOST[:PORT]/DATABASE")
      ->capture_default_str();
  serve->add_option("--listen", options->address,
                    "HOST:PORT to serve on (port 0: any free port); any address but loopback "
                    "needs --password-file and --tls-cert/--tls-key, or --insecure-no-auth")
      ->capture_default_str();
  serve->add_option("--ready-file", options->ready_file,
                    "write the bound HOST:PORT here once serving");
  CLI::Option* cert = serve->add_option("--tls-cert,--cert", options->cert,
                                        "serve HTTPS with this certificate chain (PEM)")
                          ->check(tools::ExistingFile());
  CLI::Option* key = serve->add_option("--tls-key,--key", options->key, "its private key (PEM)")
                         ->check(tools::ExistingFile());
  cert->needs(key);
  key->needs(cert);
  serve->add_option("--password-file", options->password_file,
                    "ask for this user and password (a file of `reports serve-password`)")
      ->check(tools::ExistingFile());
  serve->add_flag("--insecure-no-auth", options->insecure_no_auth,
                  "serve a non-loopback address without password or TLS: anyone who reaches the "
                  "port sees every plate");
  serve->callback([=] {
    context->local_command = true;
    context->action = [=](const CommandRun& run) { return Serve(run, *options); };
  });

  auto password = std::make_shared<PasswordOptions>();
  CLI::App* make = reports->add_subcommand(
      "serve-password", "Writes the password file of `reports serve` (a salted PBKDF2 hash)");
  make->add_option("FILE", password->file, "the file to write (mode 0600)")->required();
  make->add_option("--user", password->user, "the user name")->required();
  make->add_flag("--password-stdin", password->password_stdin,
                 "read the password from the first line of standard input");
  make->add_option("--iterations", password->iterations, "PBKDF2 iterations")
      ->check(WholeNumber(1, 100000000))
      ->capture_default_str();
  make->callback([=] {
    context->local_command = true;
    context->action = [=](const CommandRun& run) { return MakePassword(run, *password); };
  });
}

}  // namespace tessadon::cli
