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
constexpr int kPackageTimeoutMs = 15000;

void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

// dpkg-deb run alone unpacks as whoever runs it and "fakeroot dpkg-deb -b"
// then records every file as root's: a root:shadow set-group-ID program
// would come out root:root. Keeping both steps in one fakeroot session,
// whose state lives in a directory only this run can reach, carries every
// owner, group and mode across; the ELF signing in between rewrites files
// in place, so the session's records (keyed by inode) stay valid.
struct PackageWorkflow::State {
  sys::TempDir dir;
  std::string file() const { return dir / "state"; }
};

PackageWorkflow::PackageWorkflow() = default;
PackageWorkflow::PackageWorkflow(PackageWorkflow&&) noexcept = default;
PackageWorkflow& PackageWorkflow::operator=(PackageWorkflow&&) noexcept = default;
PackageWorkflow::~PackageWorkflow() = default;

Result<PackageWorkflow> PackageWorkflow::create() {
  auto dir = sys::TempDir::create("quorin-fakeroot-");
  if (!dir) return dir.error();
  PackageWorkflow w;
  w.state_ = std::make_unique<State>();
  w.state_->dir = std::move(*dir);
  return w;
}

Status PackageWorkflow::unpack(const std::string& deb, const std::string& workdir) const {
  return sys::runChecked({"fakeroot", "-s", state_->file(), "--", "dpkg-deb", "-R", deb, workdir});
}

void PackageWorkflow::discard() {
  if (state_) state_->dir.remove();
}

Status PackageWorkflow::rebuild(const std::string& workdir, const std::string& out) const {
  return sys::runChecked({"fakeroot", "-i", state_->file(), "--", "dpkg-deb", "-b", workdir, out});
}

Status debSign(const std::string& debFile, const SignConfig& cfg) {
  auto deb = deb::NewDebController(debFile);
  auto dir = sys::TempDir::create("arDeb_");
  if (!dir) return dir.error();

  auto text = deb.CalcHashByAr(0, dir->path());
  if (!text) return text.error();
  auto digest = sha256::Sha256(*text);
  if (!digest) return digest.error();

  client::Config ccfg;
  ccfg.Retry = kPackageRetry;
  ccfg.ReqTimeout = kPackageTimeoutMs;
  ccfg.AppID = cfg.Appid;
  ccfg.Secret = cfg.Secret;
  auto service = client::NewSignService(ccfg);
  client::PKCS7Req req;
  auto properties = boundProperties(binding::forPackage(asText(*text)));
  if (!properties) return properties.error();
  req.PackageInfo = std::move(*properties);
  req.CertNumber = cfg.Cert;
  req.Data = ossl::base64Encode(*digest);
  req.TsaType = tsaType(requestOptions().tsa);
  auto signData = service.APIPKCS7Sign(cfg.Host, {}, req);
  if (!signData) {
    say(signData.error().message());
    return signData.error();
  }

  auto pem = ossl::base64Decode(*signData);
  if (!pem) return pem.error();

  const std::string signFile = *dir / deb::kSignMember;
  if (auto w = sys::writeFile(signFile, *pem, 0666); !w) {
    say(w.error().message());
    return w.error();
  }
  if (auto a = deb.Attach(signFile); !a) return a.error();
  return okStatus();
}

}  // namespace quorin::sign
