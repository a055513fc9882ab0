/*
 * Keeps file blocks sorted by offset while they are added, taken out and put back. Blocks pass
 * through a side list, and splicing moves the nodes themselves, so iterators held by callers and
 * both indexes stay valid. A map from offset to the first and last block there yields the
 * insertion point until a manual move drops it.
 */
#include "pkg/elf/layout.h"

#include <iterator>

namespace quorin::elf {

BlockNode BlockList::pushFront(Block b) {
  items_.push_back(std::move(b));
  return items_.begin();
}

BlockNode BlockList::insertList(Block b) {
  parked_.push_back(std::move(b));
  auto n = std::prev(parked_.end());
  reinsertList(n);
  // The first block with a given index keeps the entry; a later duplicate does not replace it.
  if (n->kind == BlockKind::Shdr) shdrs_.try_emplace(n->section.index, n);
  return n;
}

void BlockList::reinsertList(BlockNode n) {
  BlockNode pos = items_.end();
  if (!ordered_) {
    items_.splice(pos, parked_, n);
    return;
  }
  auto g = groups_.find(n->offset);
  if (g != groups_.end()) {
    pos = n->size == 0 ? g->second.first : std::next(g->second.last);
    items_.splice(pos, parked_, n);
    if (n->size == 0) {
      g->second.first = n;
    } else {
      g->second.last = n;
    }
    return;
  }
  auto next = groups_.upper_bound(n->offset);
  if (next != groups_.end()) pos = next->second.first;
  items_.splice(pos, parked_, n);
  groups_.emplace(n->offset, Group{n, n});
}

// The group is looked up by n's current offset, so change that only between this call and
// reinsertList.
void BlockList::remove(BlockNode n) {
  if (ordered_) {
    auto g = groups_.find(n->offset);
    if (g != groups_.end()) {
      if (g->second.first == n && g->second.last == n) {
        groups_.erase(g);
      } else if (g->second.first == n) {
        g->second.first = std::next(n);
      } else if (g->second.last == n) {
        g->second.last = std::prev(n);
      }
    }
  }
  parked_.splice(parked_.end(), items_, n);
}

void BlockList::moveBehind(BlockNode anchor, BlockNode n) {
  ordered_ = false;
  groups_.clear();
  auto pos = std::next(anchor);
  if (pos == n) return;
  items_.splice(pos, items_, n);
}

std::optional<BlockNode> BlockList::findShdrNode(int index) const {
  auto it = shdrs_.find(index);
  if (it == shdrs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorin::elf
