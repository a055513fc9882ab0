// The development signing service as a test fixture: makes a development
// PKI in a private directory (the service's own pki subcommand), starts the
// built service on a free loopback port, waits until it answers, and stops
// it when destroyed. A service that crashed or exited uncleanly fails the
// test that owned it.
//
//   test::DevSigningService svc;
//   auto cfg = svc.clientConfig();
//   auto s = client::newSignService(cfg, svc.clientEnvironment());
//   s.pkcs7Sign("", {}, {.certNumber = svc.certNumber(devsign::KeyType::kRsa, 2), ...});
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "devsign.h"
#include "pkg/client/sign.h"
#include "test_util.h"

namespace quorin::test {

class DevSigningService {
 public:
  struct Options {
    bool https = false;
    std::string machine = "quorin-dev-machine";  // named by the type 1 certificates
    // A fixed loopback port, written into the PKI's settings and sign.yaml
    // as well; 0 takes any free port (and the settings name another).
    int port = 0;
  };

  DevSigningService();
  explicit DevSigningService(Options opts);
  ~DevSigningService();
  DevSigningService(const DevSigningService&) = delete;
  DevSigningService& operator=(const DevSigningService&) = delete;

  // "http://127.0.0.1:PORT" (or https).
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& appid() const { return appid_; }
  const std::string& secret() const { return secret_; }
  const std::string& machine() const { return opts_.machine; }

  // Certificate numbers of the generated leaves, by key type and
  // certificate type (0 to 5).
  static std::string certNumber(devsign::KeyType type, int certType);

  const std::string& pkiDir() const { return dir_.path(); }
  std::string configPath() const;
  std::string rsaRootCert() const;
  std::string sm2RootCert() const;
  std::string tsaCert() const;
  std::string leafCert(devsign::KeyType type, int certType) const;
  std::string leafKey(devsign::KeyType type, int certType) const;
  // What the service wrote on standard error so far.
  std::string log() const;

  // A client configuration for this service (Host, AppID, Secret).
  client::Config clientConfig(int retry = 0, int reqTimeoutMs = 0) const;
  // The default client environment; for HTTPS it trusts the development root.
  client::Environment clientEnvironment() const;

  // Stops the service now (the destructor does it otherwise). Returns its
  // exit status, or -1 if it had to be killed.
  int stop();
  // Starts a stopped service again, on the same port with the same PKI.
  void start();

 private:
  Options opts_;
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_, appid_, secret_;
};

// A loopback port that was free a moment ago.
int freeLoopbackPort();

// Checks a signature value over an attribute block with the openssl command
// line, independently of our code: RSA PKCS#1 v1.5 over SHA-256(block);
// SM2 over e = SM3(block) with no Z value (and the same value must fail as
// an SM2 signature with the standard Z value). Returns "" when it verifies,
// otherwise what went wrong.
std::string opensslVerifyBlock(const std::string& certPath, devsign::KeyType type, ByteSpan block,
                               ByteSpan sig);

}  // namespace quorin::test
