// Whether every reader of a package takes its members from the one header
// table the ar cursor reads: the ranges each reader chooses are members of
// the table, at the table's offsets. Header-only, so that the fuzz targets
// assert what the unit tests assert.
#pragma once

#include <string>
#include <string_view>

#include "pkg/deb/ar_cursor.h"
#include "pkg/deb/ar_members.h"
#include "pkg/deb/ar_scan.h"

namespace quorin::test {

// What is wrong with the readers' view of fd against table (read from fd),
// or "" when they all agree with it.
inline std::string readersDisagree(int fd, const deb::ArTable& table) {
  using deb::ArHeader;
  const auto nameOf = [](const ArHeader& h) {
    std::string_view n = h.nameField();
    while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
    if (!n.empty() && n.back() == '/') n.remove_suffix(1);
    return n;
  };
  const auto end = [](const ArHeader& h) { return h.dataOffset() + h.size; };
  // The member whose content is exactly [offset, offset + size), if any.
  const auto exact = [&](std::uint64_t offset, std::uint64_t size) -> const ArHeader* {
    for (const auto& h : table.members) {
      if (h.dataOffset() == offset && h.size == size) return &h;
    }
    return nullptr;
  };

  // The cursor: members one behind the other from the global header on,
  // each inside the file, and the walk's end behind the last.
  std::uint64_t at = deb::kArMagic.size();
  for (const auto& h : table.members) {
    if (h.headerOffset != at) return "cursor: a member is not where the previous one ends";
    if (end(h) > table.fileSize) return "cursor: a member runs past the end of the file";
    at = h.next();
  }
  if (table.endOffset != at) return "cursor: the walk ends elsewhere than behind the last member";
  if (table.stoppedAt.has_value() !=
      (table.end == deb::ArEnd::kBadSize || table.end == deb::ArEnd::kPastEnd)) {
    return "cursor: a stopping header without its reason";
  }

  // The digest plan: the content of a member, or a BSD member's content
  // behind its name.
  auto plan = deb::planPackageDigest(fd, table);
  for (const auto& m : {plan.control, plan.data}) {
    if (!m) continue;
    bool found = false;
    for (const auto& h : table.members) {
      const bool bsd = h.nameField().starts_with("#1/");
      if (m->offset + m->size == end(h) &&
          (bsd ? m->offset >= h.dataOffset() : m->offset == h.dataOffset())) {
        found = true;
      }
    }
    if (!found) return "digest plan: " + m->name + " is no member of the table";
  }

  // The lookup by name: the table's first member of that name.
  for (const auto& h : table.members) {
    const std::string_view name = nameOf(h);
    auto found = deb::findMember(table, name);
    if (!found) continue;
    const ArHeader* first = nullptr;
    for (const auto& g : table.members) {
      if (nameOf(g) == name) {
        first = &g;
        break;
      }
    }
    if (!first || first->dataOffset() != found->offset || first->size != found->size) {
      return "lookup: " + std::string(name) + " is not the table's first member of that name";
    }
  }

  // The installer layout: two members of the table, control first.
  if (auto layout = deb::checkInstallerLayout(table)) {
    const ArHeader* control = exact(layout->control.offset, layout->control.size);
    const ArHeader* data = exact(layout->data.offset, layout->data.size);
    if (!control || !data) return "layout: a member that is not in the table";
    if (control->headerOffset >= data->headerOffset) return "layout: data before control";
  }

  // The member list: the table itself, member for member.
  if (auto list = deb::listMembers(table)) {
    if (list->size() != table.members.size()) return "member list: not the table's members";
    for (std::size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].headerOffset != table.members[i].headerOffset ||
          (*list)[i].size != table.members[i].size) {
        return "member list: member " + std::to_string(i) + " differs from the table";
      }
    }
  }
  return "";
}

}  // namespace quorin::test
