// The package signature container: the package digest over a .deb's control
// and data members, and the "sign" member that carries the package's PKCS#7
// signature (PEM text) as the archive's last member.
#pragma once

#include <optional>
#include <string>

#include "pkg/base/result.h"

namespace quorin::deb {

inline constexpr ErrorTag kDecompressError{"decompress deb file error"};
inline constexpr ErrorTag kInsertError{"insert sign file to deb error"};
inline constexpr ErrorTag kOpenError{"open deb error"};
inline constexpr ErrorTag kNotFoundError{"the extracted file was not found in the deb package"};
// The package file claims far more than it stores (sys::checkStored); the
// message says how.
inline constexpr ErrorTag kMostlyHoles{"the file is mostly holes"};

// Starts the error of CheckInstallerLayout; the reason follows.
inline constexpr const char* kLayoutError =
    "[ERR] deb: the package installer would not read the signed members: ";

inline constexpr const char* kSignMember = "sign";
inline constexpr const char* kLegacySignMember = "sign.tar.gz";

// Sign version results of CheckSignVersion.
inline constexpr int kSignFound = 0;
inline constexpr int kSignMissing = 2;

struct SignMembers {
  // Content of "sign.tar.gz" / "sign"; nullopt when the member is absent.
  std::optional<Bytes> legacy;
  std::optional<Bytes> sign;
  int version = kSignMissing;
};

class DebController {
 public:
  explicit DebController(std::string debfile) : debfile_(std::move(debfile)) {}
  const std::string& debfile() const { return debfile_; }

  // The package digest text: hex SHA-256 of the control member followed by
  // hex SHA-256 of the data member (128 characters; a missing kind adds
  // nothing). The members chosen and the bytes hashed are those that
  // `ar -x` would leave in an empty directory: for a repeated name the last
  // member of that name, and among several names beginning "control" (or
  // "data") the greatest in byte order. Where `ar -x` would fail, the digest
  // fails with kDecompressError. Well-formed archives are read in place;
  // only an archive in one of the rare forms that are not worth mirroring is
  // unpacked with /usr/bin/ar into dir, which must be new, empty and private
  // to the caller (the caller removes it). form must be 0.
  // A package that is mostly holes fails with kMostlyHoles before any
  // member is read.
  Result<Bytes> CalcHashByAr(int form, const std::string& dir) const;

  // Fails with kMostlyHoles when the package file claims far more than it
  // stores, so that reading its members would cost out of all proportion
  // to its room on the disk (sys::checkStored); a file that cannot be
  // opened passes here and fails where it is read.
  Status CheckStored() const;

  // Fails (kLayoutError and the reason) unless the package installer would
  // take exactly the control and data members the digest covers and
  // nothing else: "debian-binary" first, members beginning "_" anywhere,
  // then one known "control.tar*", one known "data.tar*", and behind them
  // no other name beginning "control" or "data"; every member header in the
  // plain form. Packages as dpkg-deb writes them, signed or not, pass.
  Status CheckInstallerLayout() const;

  // Adds file to the archive under its base name ("ar -r"), replacing a
  // member of that name or else as the new last member.
  Status Attach(const std::string& file) const;

  // Reads "sign.tar.gz" and "sign". version is kSignFound when at least one
  // of them exists.
  SignMembers CheckSignVersion() const;

  // The content of the first member called name (one trailing "/" of a
  // member name is ignored).
  Result<Bytes> ExtractFile(const std::string& name) const;

 private:
  std::string debfile_;
};

DebController NewDebController(const std::string& path);

}  // namespace quorin::deb
