#include "pkg/elf/insert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#include "pkg/overflow/overflow.h"

namespace quorin::elf {

namespace {

using overflow::add64OrPanic;
using overflow::addOrPanic;
using overflow::addU64OrPanic;
using overflow::mul64OrPanic;

constexpr std::uint64_t kMax32 = 0xffffffff;

Error sysError(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + std::strerror(errno));
}

// A table offset of the source for the signed, overflow-checked sums; File::open
// refuses offsets of 2^63 and above.
constexpr std::uint8_t kZeros[65536] = {};

// Closes the insertion's own descriptor of the source when a run ends,
// however it ends.
struct CloseOnExit {
  sys::UniqueFd& fd;
  ~CloseOnExit() { fd.reset(); }
};

std::int64_t signedOf(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Raises x to the next multiple of a power of two.
std::uint64_t padAlignUp(std::uint64_t x, std::uint64_t a) {
  if (a == 0) a = 1;
  return addU64OrPanic(x, a - 1) & ~(a - 1);
}

}  // namespace

const SectionInfo* SectionInsertion::sectionAt(std::int64_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= file_.sections().size()) return nullptr;
  return &file_.sections()[static_cast<std::size_t>(index)];
}

Result<Bytes> SectionInsertion::sectionData(std::string_view name) {
  auto data = file_.sectionData(name);
  if (!data && data.error().is(kSectionUnreadable)) notices_.push_back(kSwitchBytesText);
  return data;
}

Result<BlockNode> SectionInsertion::createEhdrNode() {
  auto b = createNode(0, file_.codec().ehdrSize(), 0, BlockKind::Ehdr);
  if (!b) return b.error();
  return blocks_.pushFront(std::move(*b));
}

Result<Block> SectionInsertion::createNode(std::optional<std::int64_t> readPos, std::uint64_t size,
                                           std::uint64_t offset, BlockKind kind) {
  Block b;
  b.offset = offset;
  b.size = size;
  b.kind = kind;
  if (kind == BlockKind::Section) {
    // Section contents are copied from the input when the list is written;
    // here they only have to lie wholly inside it. A section that claims
    // more than the file holds is refused, never padded with zeros.
    if (readPos && size != 0) {
      if (*readPos < 0 || static_cast<std::uint64_t>(*readPos) >= sourceLen_ ||
          size > sourceLen_ - static_cast<std::uint64_t>(*readPos)) {
        return Error(kReadShdrError);
      }
      b.sourceOffset = static_cast<std::uint64_t>(*readPos);
    } else {
      b.bytes.assign(size, 0);
    }
    return b;
  }
  // Header blocks: at most 64 KiB entries of at most 64 bytes each.
  b.bytes.assign(size, 0);
  if (!readPos || size == 0) return b;
  bool failed = true;
  if (*readPos >= 0 && static_cast<std::uint64_t>(*readPos) < sourceLen_) {
    // All or nothing: a header cut short by the end of the file stays zero.
    const auto at = static_cast<std::uint64_t>(*readPos);
    if (size <= sourceLen_ - at) {
      failed = !sys::preadFull(sourceFd_.get(), b.bytes.data(), size, *readPos);
    } else {
      failed = !sys::preadFull(sourceFd_.get(), b.bytes.data(), sourceLen_ - at, *readPos);
      std::fill(b.bytes.begin(), b.bytes.end(), 0);
    }
  }
  if (failed) {
    if (kind == BlockKind::Ehdr) return Error(kReadEhdrError);
    if (kind == BlockKind::Phdr) return Error(kReadPhdrError);
  }
  return b;
}

Status SectionInsertion::insertShdrList(std::optional<std::int64_t> readPos, int index) {
  auto b = createNode(readPos, file_.codec().shdrSize(), kOffsetUndef, BlockKind::Shdr);
  if (!b) return b.error();
  b->added = !readPos;
  b->section.index = index;
  blocks_.insertList(std::move(*b));
  return okStatus();
}

Status SectionInsertion::insertShdrs() {
  for (std::int64_t i = 0; i < sourceTables_.shnum; i = addOrPanic(i, 1)) {
    std::int64_t pos =
        add64OrPanic(signedOf(sourceTables_.shoff), mul64OrPanic(i, sourceTables_.shentsize));
    if (auto st = insertShdrList(pos, static_cast<int>(i)); !st) return st;
  }
  return okStatus();
}

Status SectionInsertion::insertPhdrs() {
  if (file_.programs().empty()) return okStatus();
  auto size = static_cast<std::uint64_t>(
      mul64OrPanic(static_cast<std::int64_t>(file_.codec().phdrSize()), sourceTables_.phnum));
  auto b = createNode(signedOf(sourceTables_.phoff), size,
                      static_cast<std::uint64_t>(sourceTables_.phoff), BlockKind::Phdr);
  if (!b) return b.error();
  blocks_.insertList(std::move(*b));
  return okStatus();
}

Status SectionInsertion::insertSectionList(int index, const SectionInfo& section) {
  Result<Block> b = Block{};
  if (section.offset != 0) {
    origPhoff_ = static_cast<std::uint64_t>(sourceTables_.phoff);
    origShoff_ = static_cast<std::uint64_t>(sourceTables_.shoff);
    std::optional<std::int64_t> pos;
    if (section.offset <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      pos = static_cast<std::int64_t>(section.offset);
    } else {
      pos = -1;  // beyond any file: a read there fails
    }
    b = createNode(pos, section.fileSize(), section.offset, BlockKind::Section);
  } else {
    b = createNode(std::nullopt, 0, 0, BlockKind::Section);
  }
  if (!b) return b.error();
  b->index = index;
  b->section.name = section.name;
  b->section.shdrNode = blocks_.findShdrNode(index);
  blocks_.insertList(std::move(*b));
  return okStatus();
}

Status SectionInsertion::insertSections(int skipIndex) {
  for (const auto& s : file_.sections()) {
    auto index = static_cast<std::int64_t>(s.index);
    if (index == sourceTables_.shstrndx || index == skipIndex) continue;
    if (auto st = insertSectionList(static_cast<int>(index), s); !st) return st;
  }
  return okStatus();
}

std::optional<BlockNode> SectionInsertion::findSectionNode(int index) {
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
    if (it->kind == BlockKind::Section && it->index == index) return it;
  }
  return std::nullopt;
}

std::optional<BlockNode> SectionInsertion::findSectionNodeWithName(std::string_view text) {
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
    if (it->kind == BlockKind::Section && it->section.name.find(text) != std::string::npos)
      return it;
  }
  return std::nullopt;
}

// The loaded section that comes last in the list: everything up to it keeps
// its place. Sections without file bytes (.bss) sit in the list in front of
// the others at their offset, so the last one by list order, not by offset
// or index, is taken: a loaded section behind it would be moved, and with it
// the end of what the loader image covers.
std::optional<BlockNode> SectionInsertion::findMaxOffsetNode() {
  std::optional<BlockNode> last;
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
    if (it->kind != BlockKind::Section) continue;
    const SectionInfo* s = sectionAt(it->index);
    if (s && s->loaded()) last = it;
  }
  return last ? last : findSectionNode(0);
}

std::optional<BlockNode> SectionInsertion::findUndefOffsetList(BlockNode from) {
  for (auto it = from; it != blocks_.end(); ++it) {
    if (it->offset == kOffsetUndef) return it;
  }
  return std::nullopt;
}

std::uint64_t SectionInsertion::calcShdrOffset(BlockNode node) {
  std::uint64_t maxEnd = 0;
  for (auto it = node;; --it) {
    maxEnd = std::max(maxEnd, addU64OrPanic(it->offset, it->size));
    if (it == blocks_.begin()) break;
  }
  return maxEnd;
}

Status SectionInsertion::insertNewSection(int index, ByteSpan name, ByteSpan contents) {
  if (index == 0) index = static_cast<int>(sourceTables_.shnum);
  if (contents.empty() || name.empty()) return Error(kInvalidNewSection);
  auto b = createNode(std::nullopt, contents.size(), kOffsetUndef, BlockKind::NewSection);
  if (!b) return b.error();
  b->bytes.assign(contents.begin(), contents.end());
  b->kind = BlockKind::Section;
  b->index = index;
  b->section.name = std::string(asText(name.first(name.size() - 1)));
  b->section.shdrNode = blocks_.findShdrNode(index);
  b->added = true;
  blocks_.insertList(std::move(*b));
  return okStatus();
}

Status SectionInsertion::insertNewShstrtab(ByteSpan name) {
  auto old = sectionData(".shstrtab");
  if (!old) return old.error();
  auto size =
      overflow::add(static_cast<std::int64_t>(old->size()), static_cast<std::int64_t>(name.size()));
  if (!size) return Error(overflow::kAdditionOverflow);
  Block b;
  b.bytes = std::move(*old);
  b.bytes.insert(b.bytes.end(), name.begin(), name.end());
  b.size = static_cast<std::uint64_t>(*size);
  b.offset = kOffsetUndef;
  b.kind = BlockKind::Section;
  b.section.name = ".shstrtab";
  b.section.shdrNode = blocks_.findShdrNode(static_cast<int>(sourceTables_.shstrndx));
  blocks_.insertList(std::move(b));
  return okStatus();
}

Status SectionInsertion::fixUndefOffsetNode() {
  auto m = findMaxOffsetNode();
  if (!m) return Error(kNoFixedSectionNode);
  // The section header entries are all unplaced yet, so they lie behind m.
  if (!findUndefOffsetList(*m)) return Error(kNoUndefOffList);
  auto t = moveShdrsBehind(*m);
  if (!t) return Error(kNoShdrsNode);
  fixOffsetWithAlign(*t);
  return okStatus();
}

// Moves the section header table directly behind m, the loaded section with
// the highest offset, starting at the end of everything up to m raised to a
// multiple of 4. Returns the block of the last entry.
std::optional<BlockNode> SectionInsertion::moveShdrsBehind(BlockNode m) {
  std::uint64_t t0 = padAlignUp(calcShdrOffset(m), 4);
  auto anchor = m;
  std::int64_t c = 0;
  bool found = false;
  const auto shdrsz = static_cast<std::int64_t>(file_.codec().shdrSize());
  for (std::int64_t i = 0; i <= sourceTables_.shnum; i = addOrPanic(i, 1)) {
    auto h = blocks_.findShdrNode(static_cast<int>(i));
    if (!h) continue;
    auto rel = overflow::mul(c, shdrsz);
    if (!rel) throw overflow::OverflowError(overflow::kMultiplicationOverflow);
    (*h)->offset = addU64OrPanic(t0, static_cast<std::uint64_t>(*rel));
    c = addOrPanic(c, 1);
    blocks_.moveBehind(anchor, *h);
    anchor = *h;
    found = true;
  }
  if (!found) return std::nullopt;
  return anchor;
}

void SectionInsertion::fixOffsetWithAlign(BlockNode t) {
  for (auto x = t; x != blocks_.end(); ++x) {
    if (x->kind != BlockKind::Section || x == blocks_.begin()) continue;
    std::uint64_t a = 1;
    if (x->offset != kOffsetUndef) {
      if (const auto* s = sectionAt(x->index); s && s->addralign != 0) a = s->addralign;
    }
    auto prev = std::prev(x);
    x->offset = padAlignUp(addU64OrPanic(prev->offset, prev->size), a);
  }
}

Status SectionInsertion::updateNodeData() {
  if (auto st = refreshEhdr(); !st) return st;
  return refreshShdr();
}

Status SectionInsertion::refreshEhdr() {
  std::uint64_t phoff = 0;
  std::uint64_t shoff = 0;
  std::int64_t count = 0;
  for (auto& b : blocks_) {
    if (b.kind == BlockKind::Phdr) {
      phoff = b.offset;
      if (phoff > kMax32) return Error(kPhdrOffOverflow);
    }
    if (b.kind == BlockKind::Shdr) {
      ++count;  // bounded by the list's length
      if (b.section.index == 0) {
        shoff = b.offset;
        if (shoff > kMax32) return Error(kShdrOffOverflow);
      }
    }
  }
  if (count > 0xffff) return Error(kShnumOverflow);
  auto& ehdr = blocks_.begin()->bytes;
  const Codec& c = file_.codec();
  if (ehdr.size() >= c.ehdrSize()) {
    c.set(ehdr.data(), EhdrField::Phoff, phoff);
    c.set(ehdr.data(), EhdrField::Shoff, shoff);
    c.set(ehdr.data(), EhdrField::Shnum, static_cast<std::uint64_t>(count));
  }
  return okStatus();
}

Status SectionInsertion::refreshShdr() {
  for (auto& x : blocks_) {
    if (x.kind != BlockKind::Section) continue;
    if (!x.section.shdrNode) return Error(kMissingShdr);
    Block& h = **x.section.shdrNode;
    std::uint32_t type = SHT_PROGBITS;
    if (h.section.index != sourceTables_.shnum) {
      const auto* s = sectionAt(h.section.index);
      type = s ? s->type : SHT_NULL;
    }
    if (h.offset == 0 || h.offset == static_cast<std::uint64_t>(sourceTables_.phoff)) continue;
    std::uint64_t size = x.size;
    if (x.offset != 0 && x.offset == origShoff_)
      size = addU64OrPanic(x.size, file_.codec().shdrSize());
    if (auto st = setShdrShOffAndShsz(h.bytes, x.offset, size, type); !st) return st;
    if (h.added) {
      const auto* shstrtab = file_.section(".shstrtab");
      std::uint64_t nameOff = shstrtab ? shstrtab->size : 0;
      if (auto st = setShdrNewHead(h.bytes, 1, nameOff, SHT_PROGBITS); !st) return st;
    }
  }
  return okStatus();
}

Status SectionInsertion::setShdrShOffAndShsz(Bytes& entry, std::uint64_t off, std::uint64_t size,
                                             std::uint32_t type) {
  const Codec& c = file_.codec();
  if (entry.size() < c.shdrSize()) return Error(kUpdateShOffError);
  if (!c.is64()) {
    if (off > kMax32) return Error(kShdrOffsetOverflow);
    if (size > kMax32) return Error(kShdrSizeOverflow);
  }
  c.set(entry.data(), ShdrField::Offset, off);
  if (type != SHT_NOBITS) c.set(entry.data(), ShdrField::Size, size);
  return okStatus();
}

Status SectionInsertion::setShdrNewHead(Bytes& entry, std::uint64_t align, std::uint64_t nameOff,
                                        std::uint32_t type) {
  const Codec& c = file_.codec();
  if (entry.size() < c.shdrSize()) return Error(kUpdateNewHeadError);
  if (nameOff > kMax32) return Error(c.is64() ? kShdr64NameOverflow : kShdr32NameOverflow);
  c.set(entry.data(), ShdrField::Addralign, align);
  c.set(entry.data(), ShdrField::Name, nameOff);
  c.set(entry.data(), ShdrField::Type, type);
  return okStatus();
}

Result<std::int64_t> SectionInsertion::endOfStructures() {
  std::int64_t end = add64OrPanic(
      signedOf(sourceTables_.shoff),
      mul64OrPanic(sourceTables_.shnum, static_cast<std::int64_t>(file_.codec().shdrSize())));
  end = std::max<std::int64_t>(end, 0);
  end = std::max(end,
                 add64OrPanic(signedOf(sourceTables_.phoff),
                              mul64OrPanic(sourceTables_.phnum,
                                           static_cast<std::int64_t>(file_.codec().phdrSize()))));
  for (const auto& s : file_.sections()) {
    std::uint64_t e = addU64OrPanic(s.offset, s.fileSize());
    if (e > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error(kInt64ToUint64);
    }
    end = std::max(end, static_cast<std::int64_t>(e));
  }
  return end;
}

// The copy as pieces in output order, each taken from the input, from a
// block's own bytes, or zeros; together they cover [0, length) without
// overlap.
Status SectionInsertion::planCopy() {
  pieces_.clear();
  length_ = 0;
  auto end = endOfStructures();
  if (!end) return end.error();
  auto addPiece = [&](Piece p) {
    if (p.len == 0) return;
    length_ = addU64OrPanic(p.at, p.len);
    pieces_.push_back(p);
  };
  // A gap [w, w + gap) in front of the next block holds the input's own
  // bytes where it lies inside the input, zeros elsewhere.
  auto addGap = [&](std::uint64_t w, std::uint64_t gap) {
    std::uint64_t inside = 0;
    if (w > 0 && w < sourceLen_) inside = std::min(gap, sourceLen_ - w);
    addPiece({.at = w, .len = inside, .from = w});
    addPiece({.at = w + inside, .len = gap - inside});
  };
  std::uint64_t prevOff = 0;
  std::uint64_t prevSize = 0;
  std::uint64_t w = 0;
  for (auto& x : blocks_) {
    if (x.size == 0) continue;
    w = addU64OrPanic(prevOff, prevSize);
    if (x.offset < w) {
      // Blocks may overlap where the input's tables were: such a block is
      // already covered by what was written.
      if (x.offset == origPhoff_ || x.offset == origShoff_) continue;
      return Error(kWrongSectionOffset);
    }
    if (x.offset > w) addGap(w, x.offset - w);
    if (x.sourceOffset) {
      addPiece({.at = x.offset, .len = x.size, .from = *x.sourceOffset});
    } else {
      addPiece({.at = x.offset, .len = x.size, .bytes = x.bytes});
    }
    prevOff = x.offset;
    prevSize = x.size;
  }
  std::uint64_t written = addU64OrPanic(prevOff, prevSize);
  auto tailFrom = static_cast<std::uint64_t>(*end);
  if (tailFrom < sourceLen_)
    addPiece({.at = written, .len = sourceLen_ - tailFrom, .from = tailFrom});
  length_ = std::max(length_, written);
  return okStatus();
}

Status SectionInsertion::writeFile(int outFd) {
  // Zeros are left as holes, which read as zeros only in a file that starts
  // empty.
  if (::ftruncate(outFd, 0) != 0) return Error(std::string("truncate: ") + std::strerror(errno));
  for (const auto& p : pieces_) {
    Status st = okStatus();
    if (p.from) {
      st = sys::copyRange(sourceFd_.get(), *p.from, outFd, p.at, p.len);
    } else if (!p.bytes.empty()) {
      st = sys::pwriteFull(outFd, p.bytes.data(), p.bytes.size(), p.at);
    }
    if (!st) return st;
  }
  // The last block always ends the file; this only matters when a gap was
  // left at the very end.
  if (::ftruncate(outFd, static_cast<off_t>(length_)) != 0) {
    return Error(std::string("truncate: ") + std::strerror(errno));
  }
  return okStatus();
}

Status SectionInsertion::rewriteInPlace(int fd, const InPlaceOptions& options) {
  if (!options.front.empty()) {
    const auto same = [](const Piece& a, const Piece& b) {
      return a.at == b.at && a.len == b.len && a.from == b.from &&
             std::ranges::equal(a.bytes, b.bytes);
    };
    if (options.front.size() > pieces_.size() ||
        !std::equal(options.front.begin(), options.front.end(), pieces_.begin(), same)) {
      return Error(kFrontChanged);
    }
  }
  // What moves is read before anything is written: a moved piece may come
  // from where another one goes. Pieces that stay where they are need no
  // write at all.
  std::uint64_t moving = 0;
  for (const auto& p : pieces_) {
    if (p.from && *p.from != p.at) moving = addU64OrPanic(moving, p.len);
  }
  if (moving > options.moveLimit) return Error(kTooMuchToMove);
  Bytes moved(static_cast<std::size_t>(moving));
  std::vector<ByteSpan> source(pieces_.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& p = pieces_[i];
    if (p.from && *p.from == p.at) continue;
    if (!p.from) {
      source[i] = p.bytes;
      continue;
    }
    auto into = std::span(moved).subspan(at, static_cast<std::size_t>(p.len));
    RETURN_IF_ERROR(sys::preadFull(fd, into.data(), into.size(), static_cast<off_t>(*p.from)));
    source[i] = into;
    at += into.size();
  }

  // The digest of the result, from the bytes at hand and the unchanged
  // input, before the file changes.
  if (options.digest) {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const Piece& p = pieces_[i];
      if (addU64OrPanic(p.at, p.len) <= options.digestFrom) continue;
      if (p.at < options.digestFrom) return Error(kFrontChanged);
      if (p.from && *p.from == p.at) {
        RETURN_IF_ERROR(options.digest->updateFromFile(fd, p.at, p.len));
      } else if (p.from || !p.bytes.empty()) {
        RETURN_IF_ERROR(options.digest->update(source[i]));
      } else {
        for (std::uint64_t left = p.len; left > 0;) {
          auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof kZeros));
          RETURN_IF_ERROR(options.digest->update(ByteSpan(kZeros, n)));
          left -= n;
        }
      }
    }
  }

  if (options.undo) {
    options.undo->reset(sourceLen_);
    for (const Piece& p : pieces_) {
      if (p.from && *p.from == p.at) continue;
      RETURN_IF_ERROR(options.undo->save(fd, p.at, p.len));
    }
    // A shorter result cuts off the old end.
    if (length_ < sourceLen_)
      RETURN_IF_ERROR(options.undo->save(fd, length_, sourceLen_ - length_));
  }
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& p = pieces_[i];
    if (p.from && *p.from == p.at) continue;
    if (p.from || !p.bytes.empty()) {
      RETURN_IF_ERROR(sys::pwriteFull(fd, source[i].data(), source[i].size(), p.at));
      continue;
    }
    // Zeros: below the input's end they replace its bytes; behind it the
    // file grows by a hole.
    if (p.at >= sourceLen_) continue;
    const std::uint64_t end = std::min(addU64OrPanic(p.at, p.len), sourceLen_);
    for (std::uint64_t w = p.at; w < end;) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - w, sizeof kZeros));
      RETURN_IF_ERROR(sys::pwriteFull(fd, kZeros, n, w));
      w += n;
    }
  }
  if (::ftruncate(fd, static_cast<off_t>(length_)) != 0) {
    return Error(std::string("truncate: ") + std::strerror(errno));
  }
  return okStatus();
}

Status SectionInsertion::readTableFields() {
  const Codec& c = file_.codec();
  std::uint8_t h[sizeof(Elf64_Ehdr)];
  if (sourceLen_ < c.ehdrSize()) return Error(sourceLen_ == 0 ? "EOF" : "unexpected EOF");
  if (auto st = sys::preadFull(sourceFd_.get(), h, c.ehdrSize(), 0); !st) return st;
  sourceTables_ = c.tables(h);
  return okStatus();
}

Status SectionInsertion::layOut(ByteSpan name, ByteSpan contents) {
  if (name.empty()) return Error(kNullSectionName);
  std::string secName(asText(name.first(name.size() - 1)));

  // A section of that name is replaced in place of adding another entry,
  // unless it is loaded: its bytes are part of what runs.
  int skipIndex = 0;
  bool needNewEntry = true;
  if (auto existing = sectionData(secName); existing) {
    skipIndex = static_cast<int>(file_.lastSectionIndex(secName));
    needNewEntry = false;
    for (const auto& s : file_.sections()) {
      if (s.name == secName && s.loaded()) return Error(kSectionInMem);
    }
  }

  if (auto start = createEhdrNode(); !start) return start.error();
  RETURN_IF_ERROR(insertShdrs());
  if (needNewEntry)
    RETURN_IF_ERROR(insertShdrList(std::nullopt, static_cast<int>(sourceTables_.shnum)));
  RETURN_IF_ERROR(insertPhdrs());
  RETURN_IF_ERROR(insertSections(skipIndex));
  RETURN_IF_ERROR(insertNewSection(skipIndex, name, contents));
  RETURN_IF_ERROR(insertNewShstrtab(name));
  // A "pydata" section goes last, behind the new blocks.
  if (auto py = findSectionNodeWithName("pydata")) {
    blocks_.remove(*py);
    (*py)->offset = kOffsetUndef;
    blocks_.reinsertList(*py);
  }
  RETURN_IF_ERROR(fixUndefOffsetNode());
  RETURN_IF_ERROR(updateNodeData());
  RETURN_IF_ERROR(planCopy());
  // Beyond the new section, the name table's growth and alignment padding
  // the copy is no larger than its input.
  if (length_ > sourceLen_ && length_ - sourceLen_ > addU64OrPanic(contents.size(), kMaxGrowth)) {
    return Error(kGrowsTooMuch);
  }
  return okStatus();
}

Status SectionInsertion::insertSection(const std::string& source, const std::string& destination,
                                       ByteSpan name, ByteSpan contents) {
  reset();

  sys::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return sysError("open", source);
  off_t len = ::lseek(in.get(), 0, SEEK_END);
  sourceLen_ = len < 0 ? 0 : static_cast<std::uint64_t>(len);

  sys::UniqueFd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!out) return Error(kCreateElfError);
  // The copy is streamed from the source, so writing it over the source
  // itself would destroy the bytes still to be copied.
  struct stat inSt {
  }, outSt{};
  if (::fstat(in.get(), &inSt) == 0 && ::fstat(out.get(), &outSt) == 0 &&
      inSt.st_dev == outSt.st_dev && inSt.st_ino == outSt.st_ino) {
    return Error(kSameFileError);
  }

  sourceFd_ = std::move(in);
  const CloseOnExit closeSource{sourceFd_};

  RETURN_IF_ERROR(readTableFields());
  RETURN_IF_ERROR(overflow::guarded([&] { return layOut(name, contents); }));
  RETURN_IF_ERROR(overflow::guarded([&] { return writeFile(out.get()); }));
  if (::close(out.release()) != 0 && errno != EINTR) return sysError("close", destination);
  return okStatus();
}

void SectionInsertion::reset() {
  notices_.clear();
  blocks_ = BlockList();
  pieces_.clear();
  length_ = 0;
  sourceTables_ = HeaderTables();
  origPhoff_ = origShoff_ = 0;
}

Status SectionInsertion::insertSectionInPlace(const std::string& path, ByteSpan name,
                                              ByteSpan contents, const InPlaceOptions& options) {
  sys::UniqueFd fd;
  RETURN_IF_ERROR(openInPlace(path, fd));
  const CloseOnExit closeSource{sourceFd_};
  RETURN_IF_ERROR(overflow::guarded([&] { return layOut(name, contents); }));
  RETURN_IF_ERROR(overflow::guarded([&] { return rewriteInPlace(fd.get(), options); }));
  if (::close(fd.release()) != 0 && errno != EINTR) return sysError("close", path);
  return okStatus();
}

// Opens path for the insertion in place; the layout reads the headers
// through a descriptor of its own (sourceFd_), which the caller closes.
Status SectionInsertion::openInPlace(const std::string& path, sys::UniqueFd& fd) {
  reset();
  fd = sys::UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return sysError("open", path);
  off_t len = ::lseek(fd.get(), 0, SEEK_END);
  sourceLen_ = len < 0 ? 0 : static_cast<std::uint64_t>(len);
  sourceFd_ = sys::UniqueFd(::dup(fd.get()));
  if (!sourceFd_) return sysError("open", path);
  return readTableFields();
}

Result<std::vector<SectionInsertion::Piece>> SectionInsertion::planFront(const std::string& path,
                                                                         ByteSpan name) {
  sys::UniqueFd fd;
  const CloseOnExit closeSource{sourceFd_};
  RETURN_IF_ERROR(openInPlace(path, fd));
  // Any contents will do: they go behind the section header table.
  static constexpr std::uint8_t kAny[1] = {0};
  RETURN_IF_ERROR(overflow::guarded([&] { return layOut(name, ByteSpan(kAny, 1)); }));
  std::uint64_t table = length_;
  for (const auto& b : blocks_) {
    if (b.kind == BlockKind::Shdr && b.size != 0) table = std::min(table, b.offset);
  }
  std::vector<Piece> front;
  frontBytes_.clear();
  for (const auto& p : pieces_) {
    if (addU64OrPanic(p.at, p.len) > table) break;
    front.push_back(p);
  }
  // Their bytes belong to this layout, which the next run replaces.
  for (auto& p : front) {
    if (p.bytes.empty()) continue;
    frontBytes_.emplace_back(p.bytes.begin(), p.bytes.end());
    p.bytes = frontBytes_.back();
  }
  return front;
}

Status insertSection(const File& file, const std::string& source, const std::string& destination,
                     ByteSpan name, ByteSpan contents) {
  SectionInsertion insertion(file);
  return insertion.insertSection(source, destination, name, contents);
}

}  // namespace quorin::elf
