// --check-service: one small exchange with the signing service, so that a
// run over many packages can learn before the first one whether the
// service, the credentials and the certificate number work.
#include <iostream>

#include "cmd/quorin-deb-sign-extend/sign.h"
#include "pkg/client/sign.h"
#include "pkg/elf/elf.h"
#include "pkg/ossl/ossl.h"
#include "pkg/sha256/sha256.h"

namespace quorin::sign {
namespace {

// As many retries as the package signature has: the trial stands for it.
constexpr int kCheckRetry = 5;
// What the trial signature is over: a fixed text, so that the request says
// nothing about any package.
constexpr std::string_view kTrialText = "quorin-security-sign trial signature";

}  // namespace

int checkService(const std::string& confPath) {
  auto cfg = loadSignConfig(confPath);
  if (!cfg) {
    printConfigError(cfg.error(), confPath);
    return kExitFailed;
  }
  auto digest = sha256::digest(asBytes(kTrialText));
  if (!digest) {
    std::cerr << "quorin-security-sign: " << digest.error().message() << std::endl;
    return kExitFailed;
  }
  client::PKCS7Req req;
  req.certNumber = cfg->certNumber;
  req.data = ossl::base64Encode(*digest);
  req.tsaType = tsaType(requestOptions().tsa);
  auto service = client::newSignService(serviceConfig(*cfg, kCheckRetry), serviceEnvironment());
  auto signData = service.pkcs7Sign(cfg->host, {}, req);
  const std::string url = service.shownURL();
  if (signData) {
    // A reply that carries no PKCS#7 block is no signing service's, however
    // well formed.
    auto pem = ossl::base64Decode(*signData);
    if (pem && asText(*pem).find(elf::kPemBegin) != std::string_view::npos) {
      std::cout << "the signing service at " << url << " accepted a trial signature" << std::endl;
      return 0;
    }
    client::ServiceFailure f;
    f.kind = client::ServiceFailure::Kind::kNotTheService;
    f.service = url;
    f.cause = signData->empty() ? "the reply carries no signature"
                                : "the reply's sign_data is not a PKCS#7 signature";
    std::cerr << serviceFailureLine(f) << std::endl;
    return kExitService;
  }
  if (const auto& f = service.serviceFailure()) {
    std::cerr << serviceFailureLine(*f) << std::endl;
    return kExitService;
  }
  // Refused for another reason (the time-stamp authority, say): the
  // service works, but no package would be signed either.
  std::cerr << "quorin-security-sign: the signing service at " << url
            << " refused the trial signature: " << signData.error().message() << std::endl;
  return kExitService;
}

}  // namespace quorin::sign
