// The layout list used while a section is inserted: the output file modelled
// as blocks in file-offset order (ELF header, program header table, section
// contents, one block per section header entry, the new blocks).
//
// Blocks that are passed through unchanged are not held in memory: they name
// a range of the input file, which is copied straight into the output when
// the list is written. Only headers, the new section and the rebuilt name
// table carry their own bytes.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/base/result.h"

namespace quorin::elf {

enum class BlockKind {
  Ehdr,
  Section,
  NewSection,  // asked for on creation, stored as Section
  Shdr,
  Phdr,
};

// Offset of a block that has not been placed yet. Compared like any other
// offset, so unplaced blocks sort behind every placed block below 4 GiB.
inline constexpr std::uint64_t kOffsetUndef = 0xffffffff;

struct Block;
using BlockNode = std::list<Block>::iterator;

struct SectionLink {
  int index = 0;                      // section header block: index of the section it describes
  std::string name;                   // section block: the section's name
  std::optional<BlockNode> shdrNode;  // section block: its section header block
};

struct Block {
  Bytes bytes;  // the block's own bytes, when it has any (see sourceOffset)
  // When set, the block's bytes are the input's bytes at sourceOffset, size
  // of them, known to lie inside the input; bytes is then empty.
  std::optional<std::uint64_t> sourceOffset;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  int index = 0;
  BlockKind kind = BlockKind::Section;
  bool added = false;  // a section header entry the copy adds
  SectionLink section;
};

// An ordered list of blocks. Behind the first element (the ELF header, never
// compared) the list is kept in ascending offset order by insertList; an
// index of the distinct offsets makes each insertion logarithmic, so files
// with tens of thousands of sections build quickly. Moving blocks out of
// offset order (placing the section header table) ends the use of that
// index: insertList must not be called afterwards.
struct BlockList {
 public:
  bool empty() const { return items_.empty(); }
  BlockNode begin() { return items_.begin(); }
  BlockNode end() { return items_.end(); }
  std::size_t size() const { return items_.size(); }

  // Appends the first element (the ELF header block).
  BlockNode pushFront(Block b);

  // Puts a block into the list in offset order behind the first element:
  // in front of the first element with a higher offset, or with an equal
  // offset when the block is empty. So empty blocks go in front of others at
  // their offset, and non-empty ones behind, in insertion order.
  BlockNode insertList(Block b);

  // Takes an element out of the list; it stays valid for reinsertList.
  void remove(BlockNode n);
  // Puts an element taken out by remove() back in offset order.
  void reinsertList(BlockNode n);

  // Moves n directly behind anchor (no-op if it already is there). Ends the
  // offset order.
  void moveBehind(BlockNode anchor, BlockNode n);

  // Section header block of a given entry index, if any.
  std::optional<BlockNode> findShdrNode(int index) const;

 private:
  struct Group {
    BlockNode first, last;
  };

  std::list<Block> items_;
  std::list<Block> parked_;  // elements taken out by remove()
  std::map<std::uint64_t, Group> groups_;
  std::unordered_map<int, BlockNode> shdrs_;
  bool ordered_ = true;
};

}  // namespace quorin::elf
