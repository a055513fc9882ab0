// The member list of an ar archive, and the one header field the signing
// tool rewrites in place: a member's date.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/deb/ar_cursor.h"

namespace quorin::deb {

struct ArMember {
  std::string name;  // trailing blanks and one trailing "/" removed
  std::uint64_t headerOffset = 0;
  std::int64_t date = 0;  // seconds since 1970, as the header says
  std::uint64_t size = 0;
};

// Every member of the table in order. An archive without the ar magic, a
// header that cannot be read or is not in the form archivers write (dates
// and sizes may carry a "-"), bytes behind the last member too few for a
// header, or a member that runs past the end of the file, is an error.
Result<std::vector<ArMember>> listMembers(const ArTable& table);

// Writes date into the date field of the member header at headerOffset.
Status setMemberDate(int fd, std::uint64_t headerOffset, std::int64_t date);

// Adds data to the archive as the new last member `name`, giving exactly
// the bytes "ar -r ARCHIVE FILE" gives with Debian's ar (deterministic
// archives): the existing members' names take the form "name/", the new
// member is dated 0, owned by 0 and 0, mode 644, and padded to an even
// length. Returns false, having changed nothing, for an archive whose
// rewrite by ar this does not reproduce (a member of that name already,
// a name longer than 15 characters, a symbol or name table, bytes behind
// the last member, an archive it cannot read), which is then left to ar.
// table is fd's, read before.
Result<bool> appendMember(int fd, const ArTable& table, const std::string& name, ByteSpan data);

}  // namespace quorin::deb
