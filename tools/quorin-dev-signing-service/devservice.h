// The development signing service's parts that do not touch the network:
// its settings, the development PKI generator, and the request handler that
// authenticates a request exactly as the client signs it and answers it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "devsign.h"
#include "pkg/base/result.h"
#include "pkg/client/sign.h"

namespace quorin::devsign {

// Settings of one service (a YAML file). Relative paths in the file are
// taken from the file's directory.
struct ServiceConfig {
  std::string listen = "127.0.0.1:0";  // host:port; port 0 picks a free one
  std::string appid;
  std::string secret;           // a setting like any other; never logged
  std::string tlsCert, tlsKey;  // HTTPS when both are set
  std::string tsaCert, tsaKey;  // the time-stamping authority
  struct Entry {
    std::string key, cert;
  };
  std::map<std::string, Entry> certs;  // cert_number to key and certificate
};

Result<ServiceConfig> loadServiceConfig(const std::string& path);

// ---- Development PKI ----

// Certificate numbers of the generated leaves: RSA 1100 + type, SM2 2100 + type.
std::string certNumber(KeyType type, int certType);
// File names (in the PKI directory) of a generated leaf.
std::string leafName(KeyType type, int certType);
inline constexpr const char* kServiceConfigName = "service.yaml";

struct PkiOptions {
  std::string dir;                             // created if missing
  std::string machine = "quorin-dev-machine";  // named by the type 1 leaves
  std::string listen = "127.0.0.1:8700";
  std::string appid = "quorin-dev";
  bool https = false;  // the settings ask for HTTPS with the generated server certificate
  bool force = false;  // replace a PKI already in dir
};

// The signing tool's configuration that pki writes beside the service's.
inline constexpr const char* kSignerConfigName = "sign.yaml";
// A trust store holding the two roots, laid out as the verifier's
// (certs/*.crt), for quorin-security-inspect --trust-store.
inline constexpr const char* kTrustStoreName = "trust-store";

// Writes root-rsa, root-sm2 (self-signed), the leaves of every certificate
// type under each root, tsa (RSA, under the RSA root), server (for HTTPS,
// names localhost and 127.0.0.1), each as NAME.key and NAME.crt, and the
// service settings with a fresh random secret, and a signing tool
// configuration for this service (RSA certificate of type 2), and the
// roots again under trust-store/certs. A directory
// that already holds a PKI is refused unless force is set: its root keys
// and secret would be lost.
Status generatePki(const PkiOptions& opts);

// ---- Requests ----

struct Answer {
  int status = 200;  // HTTP status
  client::PKCS7Resp resp;
  std::string certNumber;  // the request's, once its body could be read
};

// Refusal codes of the replies.
enum Code : int {
  kBadAppid = 1001,
  kBadSignature = 1002,
  kBadBody = 1003,
  kUnknownCert = 1004,
  kBadData = 1005,
  kBadTsaType = 1006,
  kSignFailed = 1500,
};

class RequestHandler {
 public:
  static Result<std::unique_ptr<RequestHandler>> create(const ServiceConfig& cfg);

  // One request: the three authentication headers (empty when missing) and
  // the body. Never fails: every refusal is an answer with a non-zero code.
  Answer handle(std::string_view appid, std::string_view timestamp, std::string_view signature,
                std::string_view body) const;

 private:
  Answer answer(const client::PKCS7Req& req, std::string_view appid, std::string_view timestamp,
                std::string_view signature) const;
  RequestHandler() = default;
  std::string appid_;
  std::string secret_;
  std::map<std::string, Identity> ids_;
  std::unique_ptr<Tsa> tsa_;
};

}  // namespace quorin::devsign
