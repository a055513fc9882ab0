// The readers of an ar archive in place, each over the one header table
// (ar_cursor.h) with its own rules: the package digest, the lookup of a
// member by name and the installer-layout check. Internal to pkg/deb;
// exposed for the fuzz targets and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/result.h"
#include "pkg/deb/ar_cursor.h"

namespace quorin::deb {

struct MemberRange {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// What unpacking the archive with `ar -x` into an empty directory and
// listing it would give, found without writing anything.
struct DigestPlan {
  enum Kind {
    kMembers,  // ar would succeed; control/data say where the chosen contents lie
    kFails,    // ar would exit non-zero
    kUnpack,   // a form this reader does not mirror: run ar itself
  } kind = kUnpack;
  std::optional<MemberRange> control;
  std::optional<MemberRange> data;
  std::string reason;  // why kFails or kUnpack, for tests
};

// fd is the file the table was read from; it is read with pread only, for
// the GNU long-name table and BSD names.
DigestPlan planPackageDigest(int fd, const ArTable& table);

// The first member whose name, with trailing blanks and then one trailing
// "/" removed, equals name; nullopt when there is none before the end or
// before a header whose size is not in the plain form. The range always lies
// inside the file.
std::optional<MemberRange> findMember(const ArTable& table, std::string_view name);

// The control and data members as the package installer reads them, when
// the archive is laid out so that the installer and the package digest
// cannot disagree; otherwise why not, as a short text.
struct InstallerLayout {
  MemberRange control;
  MemberRange data;
};
Result<InstallerLayout> checkInstallerLayout(const ArTable& table);

}  // namespace quorin::deb
