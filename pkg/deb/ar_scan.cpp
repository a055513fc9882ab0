#include "pkg/deb/ar_scan.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "pkg/sys/sys.h"

namespace quorin::deb {
namespace {

// Longest file name `ar -x` could create in a directory.
constexpr std::size_t kNameMax = 255;
// The GNU long-name table is read whole; real ones are a few kilobytes.
constexpr std::uint64_t kMaxNameTable = 1 << 20;

bool readAt(int fd, void* buf, std::size_t n, std::uint64_t off) {
  return sys::preadFull(fd, buf, n, static_cast<off_t>(off)).ok();
}

// A numeric field in the form every archiver writes: one or more digits
// below base, then blanks to the end of the field.
bool canonicalNumber(std::string_view field, int base, std::uint64_t* value = nullptr) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  while (i < field.size() && field[i] >= '0' && field[i] < '0' + base) {
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(field[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  for (std::size_t j = i; j < field.size(); ++j) {
    if (field[j] != ' ') return false;
  }
  if (value) *value = v;
  return true;
}

// A name `ar -x` turns into exactly one new file of that name in an empty
// directory, whoever runs it.
bool plainFileName(std::string_view n) {
  return !n.empty() && n.size() <= kNameMax && n != "." && n != ".." &&
         n.find('/') == std::string_view::npos && n.find('\0') == std::string_view::npos;
}

DigestPlan unpack(std::string why) {
  DigestPlan p;
  p.kind = DigestPlan::kUnpack;
  p.reason = std::move(why);
  return p;
}

DigestPlan fails(std::string why) {
  DigestPlan p;
  p.kind = DigestPlan::kFails;
  p.reason = std::move(why);
  return p;
}

}  // namespace

// Mirrors how GNU ar reads an archive for `ar -x`: it first reads every
// member header (a header that is cut short ends the list quietly, one with
// a bad terminator makes the whole run fail before anything is written),
// then writes each member in order into a file named after it, so a later
// member of the same name replaces an earlier one, and a member whose
// content runs past the end of the file fails the run. Names follow the
// archiver conventions: a name field ends at its first "/" (else its first
// blank), "/N" refers into the GNU long-name table "//" at the front, and
// "#1/N" puts the N-byte name in front of the content. Anything outside
// these well-trodden forms (symbol tables, thin archives, odd numeric
// fields, names that would not become one plain file, modes that would
// make the unpacked file unreadable or unwritable for some users) is left
// to ar itself.
DigestPlan planPackageDigest(int fd, const ArTable& table) {
  if (!table.magic) return unpack("not a plain ar archive");
  const std::uint64_t fileSize = table.fileSize;
  std::string nameTable;
  bool haveTable = false;
  std::map<std::string, MemberRange> members;  // later members replace earlier ones
  bool first = true;

  // What one header makes of the plan: nullopt to go on to the next one.
  auto take = [&](const ArHeader& h) -> std::optional<DigestPlan> {
    if (!h.terminated()) return fails("malformed member header");
    std::uint64_t size = 0;
    if (!canonicalNumber(h.sizeField(), 10, &size)) return unpack("unusual size field");
    std::uint64_t mode = 0;
    if (!canonicalNumber(h.dateField(), 10) || !canonicalNumber(h.uidField(), 10) ||
        !canonicalNumber(h.gidField(), 10) || !canonicalNumber(h.modeField(), 8, &mode)) {
      return unpack("unusual numeric field");
    }
    if ((mode & 0600) != 0600) return unpack("member mode without owner read and write");

    const std::string_view field = h.nameField();
    const std::uint64_t contentStart = h.dataOffset();
    std::uint64_t dataStart = contentStart;
    std::uint64_t dataSize = size;
    std::string name;

    if (first && field == "//              ") {
      if (size > kMaxNameTable || size > fileSize - contentStart) return unpack("long-name table");
      nameTable.resize(size);
      if (size && !readAt(fd, nameTable.data(), size, contentStart)) return unpack("read error");
      // Entries end in "/\n" (or "\n"); the name ends where they do.
      for (std::size_t i = 0; i < nameTable.size(); ++i) {
        if (nameTable[i] == '\n') {
          nameTable[i > 0 && nameTable[i - 1] == '/' ? i - 1 : i] = '\0';
        } else if (nameTable[i] == '\\') {
          nameTable[i] = '/';
        }
      }
      haveTable = true;
      first = false;
      return std::nullopt;
    }
    if (first && (field.starts_with("__.SYMDEF") || field.starts_with("ARFILENAMES/"))) {
      return unpack("symbol table or special first member");
    }
    const bool firstMember = first;
    first = false;

    if (field[0] == '/') {
      std::uint64_t index = 0;
      if (!haveTable || !canonicalNumber(field.substr(1), 10, &index) ||
          index >= nameTable.size()) {
        return unpack("unusual long-name reference");
      }
      name = std::string(nameTable.c_str() + index);
    } else if (field.starts_with("#1/")) {
      std::uint64_t len = 0;
      if (!canonicalNumber(field.substr(3), 10, &len) || len > size || len > kNameMax ||
          len > fileSize - contentStart) {
        return unpack("unusual BSD long name");
      }
      name.resize(len);
      if (len && !readAt(fd, name.data(), len, contentStart)) return unpack("read error");
      if (firstMember && name.starts_with("__.SYMDEF")) return unpack("symbol table");
      dataStart += len;
      dataSize -= len;
    } else if (field[0] == ' ' || field.find('\0') != std::string_view::npos) {
      return unpack("unusual name field");
    } else {
      auto end = field.find('/');
      if (end == std::string_view::npos) end = field.find(' ');
      name = std::string(field.substr(0, end));
    }
    if (!plainFileName(name)) return unpack("name is not a plain file name");
    if (dataSize > 0 && dataSize > fileSize - std::min(dataStart, fileSize)) {
      return fails("member content runs past the end of the file");
    }
    members[name] = MemberRange{name, dataStart, dataSize};
    return std::nullopt;
  };

  for (const auto& h : table.members) {
    if (auto done = take(h)) return *done;
  }
  // The header that ended the walk decides the plan on every path through
  // take(): a size that is no number, or content past the end, is refused.
  if (table.stoppedAt) {
    if (auto done = take(*table.stoppedAt)) return *done;
  }
  if (table.end == ArEnd::kUnreadableHeader) return unpack("read error");

  // ar examines the first name field for a symbol table or a name table and
  // has rules of its own for a first header that is cut short.
  if (first && table.end == ArEnd::kTrailingBytes) return unpack("first header cut short");

  DigestPlan plan;
  plan.kind = DigestPlan::kMembers;
  // The unpacked directory is listed in byte order and a later match wins.
  for (const auto& [name, range] : members) {
    if (name.starts_with("control")) {
      plan.control = range;
    } else if (name.starts_with("data")) {
      plan.data = range;
    }
  }
  return plan;
}

std::optional<MemberRange> findMember(const ArTable& table, std::string_view want) {
  // The global header is not examined.
  for (const auto& h : table.members) {
    std::string_view name = h.nameField();
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (!canonicalNumber(h.sizeField(), 10)) return std::nullopt;
    if (name == want) return MemberRange{std::string(name), h.dataOffset(), h.size};
  }
  return std::nullopt;
}

}  // namespace quorin::deb

namespace quorin::deb {
namespace {

constexpr std::string_view kControlPrefix = "control.tar";
constexpr std::string_view kDataPrefix = "data.tar";
// The compressions the installer knows for each member.
constexpr std::string_view kControlSuffixes[] = {"", ".gz", ".xz", ".zst"};
constexpr std::string_view kDataSuffixes[] = {"", ".gz", ".xz", ".zst", ".bz2", ".lzma"};

template <std::size_t N>
bool oneOf(std::string_view suffix, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), suffix) != std::end(set);
}

// The name of a member header in the one form every reader agrees on:
// printable characters without "/" or blanks, then at most one "/", then
// blanks. Empty when the field has any other form (a symbol table, a
// long-name reference, embedded blanks or control bytes).
std::string plainName(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] > ' ' && field[i] < 0x7f && field[i] != '/') ++i;
  std::size_t end = i;
  if (i < field.size() && field[i] == '/') ++i;
  for (; i < field.size(); ++i) {
    if (field[i] != ' ') return {};
  }
  return std::string(field.substr(0, end));
}

}  // namespace

// The installer reads "debian-binary" first, skips members whose names
// begin with "_", takes the first "control.tar*", skips "_" members again,
// takes the first "data.tar*" and never looks further; any other member on
// the way makes it give up. The package digest instead takes whatever the
// archiver would unpack under names beginning "control" and "data". Both
// read the same two members only when there is exactly one of each kind,
// in that order, every header is in the plain form, and nothing behind the
// data member carries one of those names.
Result<InstallerLayout> checkInstallerLayout(const ArTable& table) {
  if (!table.magic) return Error("not an ar archive");
  enum { kWantVersion, kWantControl, kWantData, kDone } state = kWantVersion;
  InstallerLayout layout;
  std::size_t index = 0;
  // Why one header makes the installer and the digest disagree, or nullopt.
  auto take = [&](const ArHeader& h) -> std::optional<Error> {
    ++index;
    std::uint64_t size = 0;
    if (!h.terminated() || !canonicalNumber(h.sizeField(), 10, &size)) {
      return Error("member " + std::to_string(index) + " has a damaged header");
    }
    const std::uint64_t start = h.dataOffset();
    if (size > table.fileSize - start) {
      return Error("member " + std::to_string(index) + " runs past the end of the file");
    }
    const std::string name = plainName(h.nameField());
    if (name.empty()) {
      return Error("member " + std::to_string(index) + " has a name in an unusual form");
    }
    const bool controlName = name.starts_with("control");
    const bool dataName = name.starts_with("data");
    const MemberRange range{name, start, size};
    switch (state) {
      case kWantVersion:
        if (name != "debian-binary")
          return Error("the first member is " + name + ", not debian-binary");
        state = kWantControl;
        break;
      case kWantControl:
        if (name.starts_with("_")) break;
        if (!name.starts_with(kControlPrefix) ||
            !oneOf(std::string_view(name).substr(kControlPrefix.size()), kControlSuffixes)) {
          return Error("member " + name + " stands where the control member belongs");
        }
        layout.control = range;
        state = kWantData;
        break;
      case kWantData:
        if (name.starts_with("_")) break;
        if (!name.starts_with(kDataPrefix) ||
            !oneOf(std::string_view(name).substr(kDataPrefix.size()), kDataSuffixes)) {
          return Error("member " + name + " stands where the data member belongs");
        }
        layout.data = range;
        state = kDone;
        break;
      case kDone:
        if (controlName || dataName) {
          return Error("member " + name + " follows the data member");
        }
        break;
    }
    return std::nullopt;
  };
  for (const auto& h : table.members) {
    if (auto refused = take(h)) return *refused;
  }
  // A size that is no number, or content past the end, is refused here.
  if (table.stoppedAt) {
    if (auto refused = take(*table.stoppedAt)) return *refused;
  }
  if (table.end == ArEnd::kUnreadableHeader) {
    return Error("cannot read member " + std::to_string(index + 1));
  }
  if (state != kDone) return Error(state == kWantData ? "no data member" : "no control member");
  return layout;
}

}  // namespace quorin::deb
