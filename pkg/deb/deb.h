// The package signature container: the package digest over a .deb's control
// and data members, and the "sign" member that carries the package's PKCS#7
// signature (PEM text) as the archive's last member.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/deb/ar_cursor.h"
#include "pkg/deb/ar_members.h"
#include "pkg/sys/sys.h"

namespace quorin::deb {

inline constexpr ErrorTag kDecompressError{"decompress deb file error"};
inline constexpr ErrorTag kInsertError{"insert sign file to deb error"};
inline constexpr ErrorTag kOpenError{"open deb error"};
inline constexpr ErrorTag kNotFoundError{"the extracted file was not found in the deb package"};
// The package file claims far more than it stores (sys::checkStored); the
// message says how.
inline constexpr ErrorTag kMostlyHoles{"the file is mostly holes"};

// Starts the error of Package::checkInstallerLayout; the reason follows.
inline constexpr const char* kLayoutError =
    "[ERR] deb: the package installer would not read the signed members: ";

inline constexpr const char* kSignMember = "sign";
inline constexpr const char* kLegacySignMember = "sign.tar.gz";

struct SignMembers {
  // Content of "sign.tar.gz" / "sign"; nullopt when the member is absent.
  std::optional<Bytes> legacy;
  std::optional<Bytes> sign;
};

// A Debian package (an ar archive) opened once: its descriptor, its size
// and the table of its member headers, read by the one ar cursor
// (ar_cursor.h). Every reader below takes its members from that table.
class Package {
 public:
  enum class Access {
    kRead,    // what verifying and signing read
    kUpdate,  // also for rewriting member dates in place
  };

  // Fails with kOpenError ("open PATH: reason") when the file cannot be
  // opened or is not a regular file.
  static Result<Package> open(const std::string& path, Access access = Access::kRead);

  const std::string& path() const { return path_; }
  // The member headers as the ar cursor read them.
  const ArTable& table() const { return table_; }

  // The package digest text: hex SHA-256 of the control member followed by
  // hex SHA-256 of the data member (128 characters; a missing kind adds
  // nothing). The members chosen and the bytes hashed are those that
  // `ar -x` would leave in an empty directory: for a repeated name the last
  // member of that name, and among several names beginning "control" (or
  // "data") the greatest in byte order. Where `ar -x` would fail, the digest
  // fails with kDecompressError. Well-formed archives are read in place;
  // only an archive in one of the rare forms that are not worth mirroring is
  // unpacked with /usr/bin/ar into dir, which must be new, empty and private
  // to the caller (the caller removes it).
  // A package that is mostly holes fails with kMostlyHoles before any
  // member is read.
  Result<Bytes> packageDigest(const std::string& dir) const;

  // Fails with kMostlyHoles when the package file claims far more than it
  // stores, so that reading its members would cost out of all proportion
  // to its room on the disk (sys::checkStored).
  Status checkStored() const;

  // Fails (kLayoutError and the reason) unless the package installer would
  // take exactly the control and data members the digest covers and
  // nothing else: "debian-binary" first, members beginning "_" anywhere,
  // then one known "control.tar*", one known "data.tar*", and behind them
  // no other name beginning "control" or "data"; every member header in the
  // plain form. Packages as dpkg-deb writes them, signed or not, pass.
  Status checkInstallerLayout() const;

  // Reads "sign.tar.gz" and "sign".
  SignMembers signMembers() const;

  // The content of the first member called name (one trailing "/" of a
  // member name is ignored); kNotFoundError when there is none.
  Result<Bytes> extract(std::string_view name) const;

  // Every member in order, as the signer notes and rewrites them; an error
  // for an archive whose headers are not all in the form archivers write.
  Result<std::vector<ArMember>> members() const;

  // Writes date into the header of member (one of members()); the package
  // must be open for kUpdate.
  Status setMemberDate(const ArMember& member, std::int64_t date);

  // Adds file to the archive under its base name ("ar -r"), replacing a
  // member of that name or else as the new last member, and reads the
  // package again: what it serves afterwards is the changed file.
  Status attach(const std::string& file);

  // Closes the package, reporting what closing reports ("close PATH: reason").
  Status close();

 private:
  Package() = default;

  std::string path_;
  Access access_ = Access::kRead;
  sys::UniqueFd fd_;
  struct stat opened_ {};  // the file as it was when the table was read
  ArTable table_;
};

}  // namespace quorin::deb
