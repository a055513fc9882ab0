/*
 * Opens a package once, keeps its descriptor, its stat data and its header table, and answers
 * digests, layout checks, member lists and extraction from them. The digest is computed in place
 * where the plan allows it, and otherwise by running ar in a directory the caller supplies. A
 * change to the file makes the table stale, so setMemberDate reads the changed header again and
 * attach reopens the whole package.
 */
#include "pkg/deb/deb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/deb/ar_members.h"
#include "pkg/deb/ar_scan.h"
#include "pkg/ossl/ossl.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"

namespace quorin::deb {
namespace {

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
      // A later name of the same kind overwrites the earlier one; planPackageDigest follows the
      // same rule.
      std::string* slot = name.starts_with("control") ? &control
                          : name.starts_with("data")  ? &data
                                                      : nullptr;
      if (!slot) continue;
      auto h = sha256::fileSha256Text(dir + "/" + name);
      if (!h) return h.error();
      *slot = std::move(*h);
    }
  }
  // Control comes first whatever the listing order, and a kind that was not found adds nothing.
  return textBytes(control + data);
}

Status checkStoredArchive(int fd) {
  if (auto stored = sys::checkStored(fd); !stored) {
    return Error(kMostlyHoles, stored.error().message());
  }
  return okStatus();
}

}  // namespace

Result<Package> Package::open(const std::string& path, Access access) {
  Package p;
  p.path_ = path;
  p.access_ = access;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, so that the regular-file
  // check below is reached. O_CLOEXEC keeps the descriptor out of the ar processes started later.
  const int flags = (access == Access::kUpdate ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK;
  p.fd_.reset(::open(path.c_str(), flags));
  if (!p.fd_) return Error(kOpenError, "open " + path + ": " + sys::errnoText(errno));
  // opened_ gives the walk its file size and later tells attach whether the path still names the
  // same, unchanged file.
  if (::fstat(p.fd_.get(), &p.opened_) != 0) {
    return Error(kOpenError, "stat " + path + ": " + sys::errnoText(errno));
  }
  if (!S_ISREG(p.opened_.st_mode)) return Error(kOpenError, path + ": not a regular file");
  // A regular file that is no ar archive still opens; table_.magic is then false, and the digest
  // plan, the layout check and the member list each test it.
  p.table_ = readArTable(p.fd_.get(), static_cast<std::uint64_t>(p.opened_.st_size));
  return p;
}

// The storage check comes before any content is hashed. dir is used only when the plan is kUnpack.
Result<Bytes> Package::packageDigest(const std::string& dir) const {
  RETURN_IF_ERROR(checkStoredArchive(fd_.get()));
  DigestPlan plan = planPackageDigest(fd_.get(), table_);
  switch (plan.kind) {
    case DigestPlan::kFails:
      // The same error digestByUnpacking gives when ar exits non-zero, so the caller sees one
      // result for both ways.
      return Error(kDecompressError);
    case DigestPlan::kUnpack:
      return digestByUnpacking(path_, dir);
    case DigestPlan::kMembers:
      break;
  }
  std::string text;
  // The order has to match digestByUnpacking: control, then data. Each member found adds 64 hex
  // characters, so both give 128 bytes and an archive with neither gives an empty digest.
  for (const auto& m : {plan.control, plan.data}) {
    if (!m) continue;
    auto h = hashRange(fd_.get(), *m);
    if (!h) return h.error();
    text += *h;
  }
  return textBytes(text);
}

Status Package::checkStored() const { return checkStoredArchive(fd_.get()); }

Status Package::checkInstallerLayout() const {
  auto layout = deb::checkInstallerLayout(table_);
  // Only the verdict is passed on; the member ranges are dropped.
  if (!layout) return Error(kLayoutError + layout.error().message());
  return okStatus();
}

Result<Bytes> Package::extract(std::string_view name) const {
  auto member = findMember(table_, name);
  if (!member) return Error(kNotFoundError);
  // The table only holds members that lie inside the file.
  Bytes out(static_cast<std::size_t>(member->size));
  // An empty member needs no read. A read that fails gives the same error as a member that is not
  // there.
  if (!out.empty() &&
      !sys::preadFull(fd_.get(), out.data(), out.size(), static_cast<off_t>(member->offset))) {
    return Error(kNotFoundError);
  }
  return out;
}

SignMembers Package::signMembers() const {
  SignMembers m;
  // A member that cannot be extracted is no error here; its field just keeps its initial value.
  if (auto legacy = extract(kLegacySignMember)) m.legacy = std::move(*legacy);
  if (auto sign = extract(kSignMember)) m.sign = std::move(*sign);
  return m;
}

Result<std::vector<ArMember>> Package::members() const { return listMembers(table_); }

Status Package::setMemberDate(const ArMember& member, std::int64_t date) {
  // This needs a package opened with Access::kUpdate, since otherwise fd_ is read-only and the
  // write fails.
  RETURN_IF_ERROR(deb::setMemberDate(fd_.get(), member.headerOffset, date));
  // The table keeps serving what the file now holds.
  for (auto& h : table_.members) {
    // The header offset identifies the member, because names may repeat.
    if (h.headerOffset != member.headerOffset) continue;
    RETURN_IF_ERROR(
        sys::preadFull(fd_.get(), h.raw.data(), h.raw.size(), static_cast<off_t>(h.headerOffset)));
  }
  return okStatus();
}

Status Package::attach(const std::string& file) {
  // Written here when the result is known to be ar's own: starting ar costs
  // more than signing a small package (it loads every linker plugin
  // installed).
  bool written = false;
  {
    auto data = sys::readFile(file);
    // A descriptor of its own is needed because fd_ may be read-only and path_ may name another
    // file by now. With O_NOFOLLOW a symbolic link does not open, and the work falls to ar below.
    sys::UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (data && fd && ::fstat(fd.get(), &st) == 0) {
      // The table read at open serves while the file is the one it was read from.
      const bool same = st.st_dev == opened_.st_dev && st.st_ino == opened_.st_ino &&
                        st.st_size == opened_.st_size &&
                        st.st_mtim.tv_sec == opened_.st_mtim.tv_sec &&
                        st.st_mtim.tv_nsec == opened_.st_mtim.tv_nsec &&
                        st.st_ctim.tv_sec == opened_.st_ctim.tv_sec &&
                        st.st_ctim.tv_nsec == opened_.st_ctim.tv_nsec;
      const ArTable table =
          same ? table_ : readArTable(fd.get(), static_cast<std::uint64_t>(st.st_size));
      // For a path without "/", rfind gives npos, and npos + 1 wraps to 0, so the whole string is
      // the name.
      auto appended = appendMember(fd.get(), table, file.substr(file.rfind('/') + 1), *data);
      // An error may come after some bytes were written, so ar is not tried on the file. Only a
      // false result, which means nothing was changed, leads there.
      if (!appended) return Error(kInsertError);
      if (*appended) {
        // close can report a write error that came late, so its result counts. release() first
        // gives up ownership, which keeps fd from closing the descriptor again.
        if (::close(fd.release()) != 0) return Error(kInsertError);
        written = true;
      }
    }
  }
  if (!written) {
    auto st = sys::spawnWait({"ar", "-r", path_, file});
    if (!st || *st != 0) return Error(kInsertError);
  }
  // ar replaces the file; either way the table no longer describes it.
  auto reopened = open(path_, access_);
  // The new Package has the same access mode, with opened_ and table_ taken from the changed file,
  // so that a further attach can compare against them.
  if (!reopened) return Error(kInsertError);
  *this = std::move(*reopened);
  return okStatus();
}

Status Package::close() {
  // Ownership is given up before the call, so the descriptor is not closed a second time when the
  // Package is destroyed, even if close fails.
  if (::close(fd_.release()) != 0) {
    return Error("close " + path_ + ": " + sys::errnoText(errno));
  }
  return okStatus();
}

}  // namespace quorin::deb
