// The package steps around the ELF signing: unpack, rebuild, and the
// signature of the rebuilt package as a whole.
#include <iostream>

#include "cmd/quorin-deb-sign-extend/sign.h"
#include "pkg/binding/binding.h"
#include "pkg/client/sign.h"
#include "pkg/deb/deb.h"
#include "pkg/ossl/ossl.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"

namespace quorin::sign {
namespace {

constexpr int kPackageRetry = 5;

void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

Status debSign(const std::string& debFile, const SignConfig& cfg, const std::string& scratchBase) {
  auto dir = sys::TempDir::create("arDeb_", scratchBase);
  if (!dir) return dir.error();
  // A package that cannot be opened is one ar could not unpack either.
  auto package = deb::Package::open(debFile);
  if (!package) return Error(deb::kDecompressError);

  auto text = package->packageDigest(dir->path());
  if (!text) return text.error();
  auto digest = sha256::digest(*text);
  if (!digest) return digest.error();

  auto service = client::newSignService(serviceConfig(cfg, kPackageRetry), serviceEnvironment());
  client::PKCS7Req req;
  auto properties = boundProperties(binding::forPackage(asText(*text)));
  if (!properties) return properties.error();
  req.packageInfo = std::move(*properties);
  req.certNumber = cfg.certNumber;
  req.data = ossl::base64Encode(*digest);
  req.tsaType = tsaType(requestOptions().tsa);
  auto signData = service.pkcs7Sign(cfg.host, {}, req);
  if (!signData) {
    noteServiceFailure(service);
    if (sys::interrupted()) return Error(kInterrupted);
    say(signData.error().message());
    return signData.error();
  }

  auto pem = ossl::base64Decode(*signData);
  if (!pem) return pem.error();
  // A success that carries no signature would attach an empty one.
  if (!holdsSignature(*pem)) {
    say(kNoSignature);
    return Error(kNoSignature);
  }

  const std::string signFile = *dir / deb::kSignMember;
  if (auto w = sys::writeFile(signFile, *pem, 0666); !w) {
    say(w.error().message());
    return w.error();
  }
  if (auto a = package->attach(signFile); !a) return a.error();
  return okStatus();
}

}  // namespace quorin::sign
