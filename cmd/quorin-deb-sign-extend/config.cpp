/*
 * Turns the signing tool's YAML configuration and its --extend text into checked settings for the
 * signing client. loadSignConfig reads the file, has parseSignConfig fill a SignConfig, and
 * refuses an unusable host or missing credentials; serviceConfig later maps the result to client
 * settings. The request options, the properties read from them and the first service failure sit
 * in function-local statics shared by the process, with no locking here. setRequestOptions
 * therefore has to run before boundProperties is to reflect the command line.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

#include "cmd/quorin-deb-sign-extend/options.h"
#include "cmd/quorin-deb-sign-extend/sign.h"
#include "pkg/binding/binding.h"
#include "pkg/properties/properties.h"
#include "pkg/sys/sys.h"

namespace quorin::sign {
namespace {

// Names a node's kind by its YAML tag for error messages; whatever is neither a sequence nor a map
// is called a string.
const char* kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "!!str";
  }
}

// A whole number of seconds in range; text such as "30s", "1.5" or "-1"
// is refused rather than read as far as it goes.
std::optional<int> seconds(const std::string& text) {
  // Nine digits at most keep std::stoi within int, since 999999999 is below 2147483647. Leading
  // zeros pass, so "030" is 30, while "0" fails the range check below.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int n = std::stoi(text);
  if (n < 1 || n > kMaxTimeoutSeconds) return std::nullopt;
  return n;
}

RequestOptions& options() {
  static RequestOptions o;
  return o;
}

// The extend option's properties as read, for the binding of every file.
Result<properties::Properties>& extendRead() {
  static Result<properties::Properties> read = properties::read("");
  return read;
}

}  // namespace

// An empty document gives the defaults, and unknown keys are skipped. Missing values are not an
// error here; loadSignConfig looks for those.
Result<SignConfig> parseSignConfig(std::string_view yaml, std::string_view file) {
  SignConfig cfg;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (!root || root.IsNull()) return cfg;
    if (!root.IsMap()) {
      return Error(std::string("yaml: cannot unmarshal ") + kindName(root) +
                   " into the configuration");
    }
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      // The pointer picks the field to fill; null means the key is no time limit and is tried as a
      // text field below.
      int* limit = key == "connect_timeout" ? &cfg.timeouts.connect
                   : key == "stall_timeout" ? &cfg.timeouts.stall
                   : key == "deadline"      ? &cfg.timeouts.deadline
                                            : nullptr;
      if (limit) {
        const YAML::Node& v = kv.second;
        // A limit without a value keeps its default, whereas a text field without one is cleared.
        if (!v || v.IsNull()) continue;
        auto n = v.IsScalar() ? seconds(v.Scalar()) : std::nullopt;
        if (!n) {
          return Error(std::string(file) + ": line " + std::to_string(v.Mark().line + 1) + ": " +
                       key + ": " + (v.IsScalar() ? "\"" + v.Scalar() + "\"" : kindName(v)) +
                       " is not a whole number of seconds from 1 to " +
                       std::to_string(kMaxTimeoutSeconds));
        }
        *limit = *n;
        continue;
      }
      std::string* field = key == "host"     ? &cfg.host
                           : key == "cert"   ? &cfg.certNumber
                           : key == "appid"  ? &cfg.appId
                           : key == "secret" ? &cfg.secret
                                             : nullptr;
      if (!field) continue;
      const YAML::Node& v = kv.second;
      if (!v || v.IsNull()) {
        field->clear();
      } else if (v.IsScalar()) {
        *field = v.Scalar();
      } else {
        return Error("yaml: line " + std::to_string(v.Mark().line + 1) + ": cannot unmarshal " +
                     kindName(v) + " into a text value (key \"" + key + "\")");
      }
    }
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  return cfg;
}

Result<SignConfig> loadSignConfig(const std::string& path) {
  // Made absolute first, so that the messages name the full path and the permission check can walk
  // up its directories.
  auto abs = sys::absPath(path);
  if (!abs) return abs.error();
  auto text = sys::readFile(*abs, std::size_t(1) << 24);
  if (!text) return text.error();
  auto cfg = parseSignConfig(asText(*text), *abs);
  if (!cfg) return cfg.error();
  // A host that is no URL would only be retried as if the network failed.
  if (auto host = checkHost(*cfg, *abs); !host) return host.error();
  // Without these every request is refused, or sent with no certificate to
  // sign with: said before the first one goes out.
  std::vector<std::string> missing;
  for (auto [key, value] :
       {std::pair{"appid", &cfg->appId}, {"cert", &cfg->certNumber}, {"secret", &cfg->secret}}) {
    if (value->empty()) missing.push_back(key);
  }
  if (!missing.empty()) {
    std::string keys = missing[0];
    // Joins the keys as a sentence would: two give "appid and secret", three give "appid, cert and
    // secret".
    for (std::size_t i = 1; i < missing.size(); ++i) {
      keys += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
    }
    return Error(kConfigIncomplete, "quorin-security-sign: " + *abs + ": " + keys +
                                        (missing.size() == 1 ? " is" : " are") +
                                        " missing or empty");
  }
  // A warning does not stop the load; the configuration is still returned.
  if (auto w = exposedSecretWarning(*abs, *cfg)) std::cerr << *w << std::endl;
  return cfg;
}

// Empty or blank text counts as no signature.
bool holdsSignature(ByteSpan signature) {
  return asText(signature).find_first_not_of(" \t\r\n") != std::string_view::npos;
}

// Warns only if the secret is set, others may read the file, and each directory above it short of
// the root lets them through. A failed stat ends the check without a warning.
std::optional<std::string> exposedSecretWarning(const std::string& absPath, const SignConfig& cfg) {
  if (cfg.secret.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(absPath.c_str(), &st) != 0 || !(st.st_mode & S_IROTH)) return std::nullopt;
  // Others read the file only if they can reach it: a private directory
  // anywhere above keeps the secret to its owner.
  for (std::string dir = sys::dirPart(absPath); dir.size() > 1;) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // For a directory the execute bit grants passage. For /etc/q/sign.yaml this tests /etc/q and
    // then /etc; the loop stops at "/".
    if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return std::nullopt;
    dir = sys::dirPart(dir);
  }
  return "quorin-security-sign: warning: " + absPath +
         " holds the signing service's secret and every user can read it; make it readable by "
         "its owner only (chmod 600 " +
         absPath + ")";
}

void printConfigError(const Error& e, const std::string& path, const std::string& input) {
  // This message already carries the tool's name and the path, so it goes to standard error alone.
  if (e.is(kConfigIncomplete)) {
    std::cerr << e.message() << std::endl;
    return;
  }
  // The reader's own line stays where it has always been; the line on
  // standard error names the file it is about.
  std::cout << e.message() << std::endl;
  if (sys::interrupted()) return;
  std::cerr << "quorin-security-sign: " << (input.empty() ? "" : input + ": ")
            << "reading the configuration " << path << ": " << e.message() << std::endl;
}

// A non-empty environment variable wins, even if its file does not exist. The default path is
// tested for existence only, so an unreadable file is still chosen and its error shows on loading.
// Empty means no configuration was found.
std::string defaultConfigPath() {
  const char* fromEnv = std::getenv(kConfigEnv);
  if (fromEnv && *fromEnv) return fromEnv;
  if (::access(kDefaultConfig, F_OK) == 0) return kDefaultConfig;
  return "";
}

namespace {
std::optional<client::ServiceFailure>& firstServiceFailure() {
  static std::optional<client::ServiceFailure> failure;
  return failure;
}
}  // namespace

void noteServiceFailure(const client::SignService& service) {
  // The first failure is kept and later ones are ignored. After an interrupt nothing is recorded,
  // so a request cut short by the user is not put down to the service.
  if (sys::interrupted() || firstServiceFailure() || !service.serviceFailure()) return;
  firstServiceFailure() = service.serviceFailure();
}

const std::optional<client::ServiceFailure>& serviceFailure() { return firstServiceFailure(); }

std::string serviceFailureLine(const client::ServiceFailure& f) {
  return "quorin-security-sign: " + f.text();
}

// Limits are whole seconds in SignConfig and are multiplied as int, so kMaxTimeoutSeconds must not
// exceed 2147483. The host is not carried over; the caller has to supply it.
client::Config serviceConfig(const SignConfig& cfg, int retry) {
  client::Config c;
  c.retries = retry;
  c.appId = cfg.appId;
  c.secret = cfg.secret;
  c.connectTimeout = cfg.timeouts.connect * 1000;
  c.stallTimeout = cfg.timeouts.stall * 1000;
  c.deadline = cfg.timeouts.deadline * 1000;
  // No attempt needs a limit of its own: the stall limit ends a silent one,
  // the deadline a trickling one.
  c.requestTimeout = c.deadline;
  return c;
}

void setRequestOptions(RequestOptions o) {
  // The options are stored before they are read, because o is empty-handed after the move. A
  // failed read is kept as well and reaches binding::bind with each file.
  options() = std::move(o);
  extendRead() = properties::read(options().extend);
}
const RequestOptions& requestOptions() { return options(); }

// Errors refuse the option; absent recommended members only add warnings, so the warnings pointer
// must not be null.
Status checkExtend(std::string_view extend, std::vector<std::string>* warnings) {
  if (extend.empty()) return okStatus();
  const std::string notObject =
      "--extend: the security properties must be a JSON object whose values are strings";
  auto read = properties::read(extend);
  // bind is called here just for its error, so the refusal has the same wording as when a file is
  // bound.
  if (!read) {
    // The binding is the tool's own member.
    if (read.error().is(properties::kMalformedBinding)) return binding::bind(extend, "").error();
    const std::string& why = read.error().message();
    // Only a message with the known prefix says where the text is malformed; the prefix is then
    // swapped for "--extend: ". Other failures get the general line.
    if (!why.starts_with(properties::kMalformedPrefix)) return Error(notObject);
    return Error("--extend: " + why.substr(properties::kMalformedPrefix.size()));
  }
  if (!read->onlyStrings) return Error(notObject);
  if (read->contentBinding) return binding::bind(extend, "").error();
  auto has = [&](std::string_view name) {
    return std::ranges::find(read->names, name) != read->names.end();
  };
  if (!has(properties::kPackage))
    warnings->push_back("warning: --extend has no \"package\" member");
  if (!has(properties::kSafetyPriority)) {
    warnings->push_back(std::string("warning: --extend has no \"safety_priority\" member") +
                        (has("safetypriority") ? " (it has \"safetyPriority\")" : ""));
  }
  return okStatus();
}

Status checkHost(const SignConfig& cfg, const std::string& file) {
  const std::string& h = cfg.host;
  if (h.starts_with("http://") || h.starts_with("https://")) {
    if (h.find_first_not_of('/', h.find("//") + 2) != std::string::npos) return okStatus();
  }
  return Error(file + ": host: " + (h.empty() ? std::string("empty") : "\"" + h + "\"") +
               " is not an http or https URL");
}

// Passes on the reading made by setRequestOptions, so the extend text is not read anew here for
// each file.
Result<std::string> boundProperties(std::string_view bindingValue) {
  return binding::bind(options().extend, extendRead(), bindingValue);
}

client::TsaKind tsaType(std::int64_t tsa) {
  // The range is checked before the cast, so a number outside -1, 0 and 1 becomes kDefault instead
  // of an enum value without a name.
  return tsa == -1 || tsa == 0 || tsa == 1 ? static_cast<client::TsaKind>(tsa)
                                           : client::TsaKind::kDefault;
}

}  // namespace quorin::sign
