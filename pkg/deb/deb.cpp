#include "pkg/deb/deb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/deb/ar_members.h"
#include "pkg/deb/ar_scan.h"
#include "pkg/ossl/ossl.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"

namespace quorin::deb {
namespace {

struct OpenArchive {
  sys::UniqueFd fd;
  std::uint64_t size = 0;
};

std::optional<OpenArchive> openArchive(const std::string& path) {
  OpenArchive a;
  a.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!a.fd) return std::nullopt;
  struct stat st {};
  if (::fstat(a.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  a.size = static_cast<std::uint64_t>(st.st_size);
  return a;
}

// Hex SHA-256 of one member's content, streamed from the archive.
Result<std::string> hashRange(int fd, const MemberRange& r) {
  auto stream = sha256::Stream::create();
  if (!stream) return stream.error();
  if (auto s = stream->updateFromFile(fd, r.offset, r.size); !s) return s.error();
  auto digest = stream->finish();
  if (!digest) return digest.error();
  return ossl::hexLower(*digest);
}

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The digest as the unpack-and-list procedure computes it, with ar itself.
Result<Bytes> digestByUnpacking(const std::string& debfile, const std::string& dir) {
  // ar runs inside dir, so a relative package path must not be read from there.
  auto abs = sys::absPath(debfile);
  if (!abs) return Error(kDecompressError);
  auto st = sys::spawnWait({"/usr/bin/ar", "-x", *abs}, dir);
  if (!st || *st != 0) return Error(kDecompressError);
  auto names = sys::listDir(dir);
  std::string control, data;
  if (names) {
    for (const auto& name : *names) {
      std::string* slot = name.starts_with("control") ? &control
                          : name.starts_with("data")  ? &data
                                                      : nullptr;
      if (!slot) continue;
      auto h = sha256::Sha256FileToString(dir + "/" + name);
      if (!h) return h.error();
      *slot = std::move(*h);
    }
  }
  return textBytes(control + data);
}

Status checkStoredArchive(int fd) {
  if (auto stored = sys::checkStored(fd); !stored) {
    return Error(kMostlyHoles, stored.error().message());
  }
  return okStatus();
}

}  // namespace

DebController NewDebController(const std::string& path) { return DebController(path); }

Result<Bytes> DebController::CalcHashByAr(int form, const std::string& dir) const {
  if (form != 0) return Error("unsupported package digest form " + std::to_string(form));
  auto archive = openArchive(debfile_);
  // A file that cannot be opened here is one ar cannot unpack either.
  if (!archive) return Error(kDecompressError);
  RETURN_IF_ERROR(checkStoredArchive(archive->fd.get()));
  DigestPlan plan = planPackageDigest(archive->fd.get(), archive->size);
  switch (plan.kind) {
    case DigestPlan::kFails:
      return Error(kDecompressError);
    case DigestPlan::kUnpack:
      return digestByUnpacking(debfile_, dir);
    case DigestPlan::kMembers:
      break;
  }
  std::string text;
  for (const auto& m : {plan.control, plan.data}) {
    if (!m) continue;
    auto h = hashRange(archive->fd.get(), *m);
    if (!h) return h.error();
    text += *h;
  }
  return textBytes(text);
}

Status DebController::CheckStored() const {
  auto archive = openArchive(debfile_);
  if (!archive) return okStatus();
  return checkStoredArchive(archive->fd.get());
}

Status DebController::CheckInstallerLayout() const {
  auto archive = openArchive(debfile_);
  if (!archive) return Error(std::string(kLayoutError) + "cannot read the package");
  auto layout = checkInstallerLayout(archive->fd.get(), archive->size);
  if (!layout) return Error(kLayoutError + layout.error().message());
  return okStatus();
}

Status DebController::Attach(const std::string& file) const {
  // Written here when the result is known to be ar's own: starting ar costs
  // more than signing a small package (it loads every linker plugin
  // installed).
  {
    auto data = sys::readFile(file);
    sys::UniqueFd fd(::open(debfile_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (data && fd) {
      auto appended = appendMember(fd.get(), file.substr(file.rfind('/') + 1), *data);
      if (!appended) return Error(kInsertError);
      if (*appended) {
        if (::close(fd.release()) != 0) return Error(kInsertError);
        return okStatus();
      }
    }
  }
  auto st = sys::spawnWait({"ar", "-r", debfile_, file});
  if (!st || *st != 0) return Error(kInsertError);
  return okStatus();
}

Result<Bytes> DebController::ExtractFile(const std::string& name) const {
  sys::UniqueFd fd(::open(debfile_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Error(kOpenError);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error(kNotFoundError);
  auto member = findMember(fd.get(), static_cast<std::uint64_t>(st.st_size), name);
  if (!member) return Error(kNotFoundError);
  // findMember only returns ranges that lie inside the file.
  Bytes out(static_cast<std::size_t>(member->size));
  if (!out.empty() &&
      !sys::preadFull(fd.get(), out.data(), out.size(), static_cast<off_t>(member->offset))) {
    return Error(kNotFoundError);
  }
  return out;
}

SignMembers DebController::CheckSignVersion() const {
  SignMembers m;
  if (auto legacy = ExtractFile(kLegacySignMember)) m.legacy = std::move(*legacy);
  if (auto sign = ExtractFile(kSignMember)) m.sign = std::move(*sign);
  m.version = (m.legacy || m.sign) ? kSignFound : kSignMissing;
  return m;
}

}  // namespace quorin::deb
