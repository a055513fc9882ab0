#include <yaml-cpp/yaml.h>

#include "cmd/quorin-deb-sign-extend/sign.h"
#include "pkg/binding/binding.h"

namespace quorin::sign {
namespace {

const char* kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    default: return "!!str";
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

Result<std::string> boundProperties(std::string_view bindingValue) {
  return binding::bind(options().extend, bindingValue);
}

int tsaType(std::int64_t tsa) { return tsa == -1 || tsa == 0 || tsa == 1 ? static_cast<int>(tsa) : 0; }

}  // namespace quorin::sign
