// Reading ar archives in place, shared by the package digest and the member
// extraction. Internal to pkg/deb; exposed for the fuzz target and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/result.h"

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

// fd is read with pread only; fileSize is its size.
DigestPlan planPackageDigest(int fd, std::uint64_t fileSize);

// The first member whose name, with trailing blanks and then one trailing
// "/" removed, equals name; nullopt when there is none before the end or
// before a header that cannot be read. The range always lies inside the file.
std::optional<MemberRange> findMember(int fd, std::uint64_t fileSize, std::string_view name);

// The control and data members as the package installer reads them, when
// the archive is laid out so that the installer and the package digest
// cannot disagree; otherwise why not, as a short text.
struct InstallerLayout {
  MemberRange control;
  MemberRange data;
};
Result<InstallerLayout> checkInstallerLayout(int fd, std::uint64_t fileSize);

}  // namespace quorin::deb
