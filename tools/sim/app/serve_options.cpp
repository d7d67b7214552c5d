/*
 * Binds the command-line flags and the JSON config file to one ServeOptions object.
 * AddServeOptions hands the object, or the DeviceOptions inside it, to one helper per topic, and
 * CLI11 writes the parsed values straight into its fields. The flags hold pointers and references
 * into that object, so it must stay in place until parsing is over. JsonConfig turns a JSON object
 * into the same items a CLI11 config file yields, so values from the file pass through the same
 * conversions and range checks as flags.
 */
#include "sim/app/serve_options.h"

#include <climits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/options/value_checks.h"

namespace tessadon::sim {
namespace {

// CLI11 calls from_config with the opened file and matches each returned item to an option by
// parent and name.
class JsonConfig : public CLI::Config {
 public:
  // CLI::Config declares this pure virtual, so it has to exist; it yields an empty object whatever
  // options are set.
  std::string to_config(const CLI::App*, bool, bool, std::string) const override { return "{}"; }

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    // With exceptions switched off, a syntax error comes back as a discarded value, so broken JSON
    // and a top-level array or number end in the same ConfigError below.
    nlohmann::json j = nlohmann::json::parse(input, nullptr, false);
    if (j.is_discarded() || !j.is_object())
      throw CLI::ConfigError("the config file is not a JSON object");
    std::vector<CLI::ConfigItem> items;
    for (const auto& [key, value] : j.items()) {
      CLI::ConfigItem item;
      // Keys stand at the top level of the JSON, while the options belong to the subcommand. The
      // parent makes "listen" resolve to --listen of serve; without it CLI11 would look for the
      // option on the main app.
      item.parents = {"serve"};
      item.name = key;
      // An array becomes several inputs of one item, as if a repeatable flag were given once per
      // element. A nested array, an object or null inside it is turned down by Text.
      if (value.is_array()) {
        for (const auto& element : value) item.inputs.push_back(Text(key, element));
      } else {
        item.inputs.push_back(Text(key, value));
      }
      items.push_back(std::move(item));
    }
    return items;
  }

 private:
  // CLI11 parses option values from text, so scalars go back to text: 64 becomes "64" and true
  // becomes "true". Strings are taken with get because dump would leave the JSON quotes around
  // them.
  static std::string Text(const std::string& key, const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number()) return value.dump();
    throw CLI::ConfigError("config key \"" + key + "\" must be a string, number or boolean");
  }
};

// The optional is assigned only when the flag is given. An empty one tells Device::Load to keep
// the stored value, which a plain field with a default could not express. The lambda copies the
// pointer, so the optional it points to must outlive the parse.
template <typename T>
void Optional(CLI::App* app, const char* name, std::optional<T>* target, const char* help) {
  app->add_option_function<T>(name, [target](const T& value) { *target = value; }, help)
      ->group("Identity (default: what the state folder holds)");
}

// Where and how the device is served: its state, address, TLS and limits.
void AddServerOptions(CLI::App* serve, ServeOptions* o) {
  DeviceOptions& d = o->device;
  serve->add_option("--state", d.state_dir, "State folder (created on first start, mode 0700)")
      ->required();
  // capture_default_str copies the field's present value into the help text, so defaults must be
  // in the object before the flags are added.
  serve->add_option("--listen", o->listen, "Address to serve on; port 0 picks a free port")
      ->capture_default_str();
  serve->add_option("--ready-file", o->ready_file,
                    "Write HOST:PORT here once calls are accepted");
  serve->add_option("--metrics", o->metrics,
                    "Serve Prometheus metrics at http://ADDRESS/metrics (HOST:PORT, port 0: any "
                    "free port; off by default)");
  auto* cert = serve->add_option("--tls-cert", o->tls_cert, "Server certificate (PEM): serve TLS")
                   ->check(tools::ExistingFile())
                   ->group("TLS");
  auto* key = serve->add_option("--tls-key", o->tls_key, "Private key of the certificate (PEM)")
                  ->check(tools::ExistingFile())
                  ->group("TLS");
  // Each needs the other, so a certificate without its key, or a key without its certificate, is a
  // parse error. The links are made here because both options must exist first.
  cert->needs(key);
  key->needs(cert);
  serve->add_option("--client-ca", o->client_ca,
                    "CA certificates (PEM): require and verify client certificates")
      ->check(tools::ExistingFile())
      ->needs(cert)
      ->group("TLS");
  // The upper bound is INT_MAX although the field has 64 bits, so an accepted value also fits an
  // int.
  serve->add_option("--max-request-bytes", o->max_request_bytes, "Largest request accepted")
      ->check(tools::WholeNumber(1024, INT_MAX))
      ->capture_default_str();
  serve->add_option("--max-connections", o->max_connections,
                    "Client connections open at once; more are refused (0: what the open-file "
                    "limit leaves room for)")
      ->check(tools::WholeNumber(0, INT_MAX))
      ->capture_default_str();
}

// What the device keeps and how it answers failed logins.
void AddDeviceLimitOptions(CLI::App* serve, DeviceOptions* device) {
  DeviceOptions& d = *device;
  serve->add_option("--storage-bytes", d.storage_bytes, "Quota of the uploaded files")
      ->capture_default_str();
  serve->add_option("--max-upload-files", d.max_upload_files,
                    "How many uploaded files the device keeps")
      ->check(tools::WholeNumber(1, 1 << 20))
      ->capture_default_str();
  serve->add_option("--login-free-failures", d.login_throttle.free_failures,
                    "Failed logins from one address before each attempt must wait")
      ->check(tools::WholeNumber(0, 1000000))
      ->capture_default_str();
  // The field is a duration, not a number, so a callback converts it. There is no bound variable
  // to take the default from, hence the explicit default_str. The upper limit of 300000 ms equals
  // the 5 minutes at which the help text says doubling ends.
  serve->add_option_function<long>(
           "--login-delay-ms",
           [&d](long ms) { d.login_throttle.base_delay = std::chrono::milliseconds(ms); },
           "First wait after the free failures, doubling with each failure up to 5 min "
           "(0: no wait)")
      ->check(tools::WholeNumber(0, 300000))
      ->default_str(std::to_string(d.login_throttle.base_delay.count()));
}

void AddReportOptions(CLI::App* serve, ServeOptions* o) {
  const char* reports = "Plate reports";
  serve->add_option("--report-every", o->report_every_seconds,
                    "Post a plate report every so many seconds while a server is set (0: never)")
      ->check(tools::WholeNumber(0, 86400))
      ->capture_default_str()
      ->group(reports);
  // The range runs from 64 KiB (65536) to 1 TiB. The upper bound is shifted as a 64-bit value
  // because 1 << 40 would overflow an int.
  serve->add_option("--report-queue-bytes", o->report_queue_bytes,
                    "Reports kept in the state folder until the server takes them; when full "
                    "the oldest is dropped")
      ->check(tools::WholeNumber(64 << 10, std::int64_t{1} << 40))
      ->capture_default_str()
      ->group(reports);
  serve->add_option("--report-concurrency", o->report_concurrency,
                    "Reports posted at once, each on its own connection")
      ->check(tools::WholeNumber(1, 64))
      ->capture_default_str()
      ->group(reports);
  serve->add_option("--report-deadline-ms", o->report_deadline_ms,
                    "How long one post may take before it is retried")
      ->check(tools::WholeNumber(100, 600000))
      ->capture_default_str()
      ->group(reports);
  serve->add_option("--report-max-refusals", o->report_max_refusals,
                    "Times the server may refuse one report before it is moved aside to "
                    "STATE/reports/refused/")
      ->check(tools::WholeNumber(1, 1000))
      ->capture_default_str()
      ->group(reports);
}

// Injected faults, the log and the stop.
void AddRunOptions(CLI::App* serve, ServeOptions* o) {
  // A vector option would otherwise swallow every following argument. With extra arguments off,
  // each --fault takes one value and the flag is repeated for more.
  serve->add_option("--fault", o->faults,
                    "METHOD=CODE[,delay=MS]: answer a gRPC status and/or late (repeatable; "
                    "METHOD * for all)")
      ->allow_extra_args(false);
  serve->add_option("--log-level", o->log_level, "Log level: trace, debug, info, warn, error or off")
      ->transform(tools::OneOf({"trace", "debug", "info", "warn", "error", "off"}))
      ->capture_default_str();
  serve->add_option("--grace-seconds", o->grace_seconds,
                    "How long in-flight calls may take to finish on SIGINT/SIGTERM")
      ->check(tools::WholeNumber(0, 3600))
      ->capture_default_str();
  serve->add_flag("--no-reflection", o->no_reflection,
                  "Do not serve server reflection (grpc.reflection.v1 and v1alpha)");

}

// Nothing is checked here: Device::Load lays these values over the stored settings and checks the
// network as a whole.
void AddIdentityOptions(CLI::App* serve, IdentityOverrides* identity) {
  IdentityOverrides& id = *identity;
  Optional(serve, "--devicename", &id.devicename, "Device name");
  Optional(serve, "--firmware", &id.firmware, "Firmware text");
  Optional(serve, "--device-version", &id.version, "Version text");
  Optional(serve, "--productno", &id.productno, "Product number");
  Optional(serve, "--minversion", &id.minversion, "Minimum version number");
  Optional(serve, "--netdev", &id.netdev, "Network interface name");
  Optional(serve, "--ip", &id.ip, "IPv4 address of the device");
  Optional(serve, "--netmask", &id.netmask, "Netmask");
  Optional(serve, "--gateway", &id.gateway, "Gateway");
  Optional(serve, "--hostname", &id.hostname, "Host name");
  Optional(serve, "--dns", &id.dns, "Name server");
}

// These ranges match the ones in Device::Open, which refuses the same values with its own message;
// change both together.
void AddHardwareOptions(CLI::App* serve, DeviceOptions* device) {
  DeviceOptions& d = *device;
  const char* hardware = "Simulated hardware";
  serve->add_option("--frame-width", d.frame_width, "Frame width in pixels")
      ->check(tools::WholeNumber(16, 8192))
      ->capture_default_str()
      ->group(hardware);
  serve->add_option("--frame-height", d.frame_height, "Frame height in pixels")
      ->check(tools::WholeNumber(16, 8192))
      ->capture_default_str()
      ->group(hardware);
  serve->add_option("--iic-bytes", d.iic_bytes, "Size of the I2C user memory")
      ->check(tools::WholeNumber(0, 1 << 20))
      ->capture_default_str()
      ->group(hardware);
  // 256 is the most that write_gpio can address, since it names an output with one byte, 0 to 255.
  serve->add_option("--gpio-outputs", d.gpio_outputs, "Number of GPIO outputs")
      ->check(tools::WholeNumber(0, 256))
      ->capture_default_str()
      ->group(hardware);
  serve->add_option("--alarm-outputs", d.alarm_outputs, "Number of alarm outputs")
      ->check(tools::WholeNumber(0, 256))
      ->capture_default_str()
      ->group(hardware);
  serve->add_option("--channels", d.channels, "Number of video channels")
      ->check(tools::WholeNumber(1, 256))
      ->capture_default_str()
      ->group(hardware);
  // The transform runs before the callback, so the comparison sees the text OneOf has accepted.
  // The default shown is a literal and does not follow serial_loopback; a new default there must
  // be repeated here.
  serve->add_option_function<std::string>(
           "--serial", [&d](const std::string& mode) { d.serial_loopback = mode == "loopback"; },
           "Simulated serial device: loopback (answers the same bytes) or silent")
      ->transform(tools::OneOf({"loopback", "silent"}))
      ->default_str("loopback")
      ->group(hardware);
}

}  // namespace

// CLI11 keeps its config reader as a shared pointer, hence the return type.
std::shared_ptr<CLI::Config> JsonServeConfig() { return std::make_shared<JsonConfig>(); }

void AddServeOptions(CLI::App* serve, ServeOptions* o) {
  serve->footer(
      "--config FILE reads these flags from a JSON object whose keys are the flag names\n"
      "without dashes, e.g. {\"listen\": \"0.0.0.0:50051\", \"fault\": [\"login=UNAVAILABLE\"]};\n"
      "flags on the command line win.");
  AddServerOptions(serve, o);
  AddDeviceLimitOptions(serve, &o->device);
  AddReportOptions(serve, o);
  AddRunOptions(serve, o);
  AddIdentityOptions(serve, &o->device.identity);
  AddHardwareOptions(serve, &o->device);
}

}  // namespace tessadon::sim
