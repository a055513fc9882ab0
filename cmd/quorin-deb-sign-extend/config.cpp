#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "cmd/quorin-deb-sign-extend/sign.h"
#include "pkg/binding/binding.h"
#include "pkg/properties/properties.h"

namespace quorin::sign {
namespace {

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

RequestOptions& options() {
  static RequestOptions o;
  return o;
}

}  // namespace

Result<SignConfig> parseSignConfig(std::string_view yaml) {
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
      std::string* field = key == "host"     ? &cfg.Host
                           : key == "cert"   ? &cfg.Cert
                           : key == "appid"  ? &cfg.Appid
                           : key == "secret" ? &cfg.Secret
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

void setRequestOptions(RequestOptions o) { options() = std::move(o); }
const RequestOptions& requestOptions() { return options(); }

Status checkExtend(std::string_view extend, std::vector<std::string>* warnings) {
  if (extend.empty()) return okStatus();
  const std::string notObject =
      "--extend: the security properties must be a JSON object whose values are strings";
  auto read = properties::read(extend);
  if (!read) {
    // The binding is the tool's own member.
    if (read.error().is(properties::kMalformedBinding)) return binding::bind(extend, "").error();
    const std::string& why = read.error().message();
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
  const std::string& h = cfg.Host;
  if (h.starts_with("http://") || h.starts_with("https://")) {
    if (h.find_first_not_of('/', h.find("//") + 2) != std::string::npos) return okStatus();
  }
  return Error(file + ": host: " + (h.empty() ? std::string("empty") : "\"" + h + "\"") +
               " is not an http or https URL");
}

Result<std::string> boundProperties(std::string_view bindingValue) {
  return binding::bind(options().extend, bindingValue);
}

int tsaType(std::int64_t tsa) {
  return tsa == -1 || tsa == 0 || tsa == 1 ? static_cast<int>(tsa) : 0;
}

}  // namespace quorin::sign
