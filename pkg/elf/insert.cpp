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

#include "pkg/elf/layout.h"
#include "pkg/overflow/overflow.h"

namespace quorin::elf {

bool IsSectionRunInMem(const SectionInfo& section) {
  constexpr std::uint64_t kMaskProc = 0xf0000000;
  return (section.flags & (SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR)) != 0 ||
         (section.flags & kMaskProc) == kMaskProc;
}

namespace {

using overflow::Add64panic;
using overflow::Addpanic;
using overflow::Addu64panic;
using overflow::Mul64panic;

constexpr std::uint64_t kMax32 = 0xffffffff;

Error sysError(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + std::strerror(errno));
}

// Copies len bytes of the input at inOff to the output at outOff. The kernel
// moves the bytes between the two files where it can; otherwise they go
// through a bounded buffer.
Status copyRange(int inFd, std::uint64_t inOff, int outFd, std::uint64_t outOff,
                 std::uint64_t len) {
  auto in = static_cast<loff_t>(inOff);
  auto out = static_cast<loff_t>(outOff);
  bool kernelCopy = true;
  while (len > 0 && kernelCopy) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(len, 1u << 30));
    ssize_t n = ::copy_file_range(inFd, &in, outFd, &out, chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF || errno == EPERM) {
        kernelCopy = false;
        break;
      }
      return Error(std::string("copy: ") + std::strerror(errno));
    }
    if (n == 0) return Error("unexpected EOF");
    len -= static_cast<std::uint64_t>(n);
  }
  if (len == 0) return okStatus();
  Bytes buf(static_cast<std::size_t>(std::min<std::uint64_t>(len, 1u << 20)));
  while (len > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size()));
    ssize_t n = ::pread(inFd, buf.data(), chunk, in);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) return Error("unexpected EOF");
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::pwrite(outFd, buf.data() + done, static_cast<std::size_t>(n) - done,
                           out + static_cast<loff_t>(done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("write: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(w);
    }
    in += n;
    out += n;
    len -= static_cast<std::uint64_t>(n);
  }
  return okStatus();
}

Status writeAll(int fd, ByteSpan bytes, std::uint64_t off) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(off + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(w);
  }
  return okStatus();
}

// One insertion in progress: the input, its layout list and the two input
// offsets at which overlapping blocks are tolerated.
class Inserter {
 public:
  Inserter(ELFBlock& eb, BlockList& list, std::uint64_t inLen)
      : eb_(eb), list_(list), inLen_(inLen) {}

  Result<BlockNode> createEhdrNode();
  Result<blockInfo> createNode(std::optional<std::int64_t> readPos, std::uint64_t size,
                               std::uint64_t offset, int kind);
  Status insertShdrList(std::optional<std::int64_t> readPos, int index);
  Status insertShdrs();
  Status insertPhdrs();
  Status insertSectionList(int index, const SectionInfo& section);
  Status insertSections(int skipIndex);
  Status insertNewSection(int index, ByteSpan name);
  Status insertNewShstrtab(ByteSpan name);
  Status fixUndefOffsetNode();
  Status updateNodeData();
  Status writeFile(int outFd);

  std::optional<BlockNode> findSectionNode(int index);
  std::optional<BlockNode> findSectionNodeWhitName(std::string_view text);
  std::optional<BlockNode> findMaxOffsetNode();
  std::optional<BlockNode> findUnderOffsetList(BlockNode from);
  std::uint64_t caclShdrOffset(BlockNode node);

  BlockList& list() { return list_; }

 private:
  std::optional<BlockNode> shdrsNodeToSpecidiedNode(BlockNode u, BlockNode m);
  void fixOffsetWithalign(BlockNode t);
  Status refreshEhdr();
  Status refreshShdr();
  Status setShdrShOffAndShsz(Bytes& entry, std::uint64_t off, std::uint64_t size,
                             std::uint32_t type);
  Status setShdrNewHead(Bytes& entry, std::uint64_t align, std::uint64_t nameOff,
                        std::uint32_t type);
  Result<std::int64_t> getOffsetOfEndELFStruct();
  Status writePadData2file(int outFd, std::uint64_t w, std::uint64_t gap);

  const SectionInfo* sectionAt(std::int64_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= eb_.ELFObj.sections.size()) return nullptr;
    return &eb_.ELFObj.sections[static_cast<std::size_t>(index)];
  }
  int elfClass() const { return eb_.ELFObj.elfClass; }
  void put16(Bytes& b, std::size_t at, std::uint16_t v) const {
    v = eb_.trEndianUint16(v);
    std::memcpy(b.data() + at, &v, sizeof v);
  }
  void put32(Bytes& b, std::size_t at, std::uint32_t v) const {
    v = eb_.trEndianUint32(v);
    std::memcpy(b.data() + at, &v, sizeof v);
  }
  void put64(Bytes& b, std::size_t at, std::uint64_t v) const {
    v = eb_.trEndianUint64(v);
    std::memcpy(b.data() + at, &v, sizeof v);
  }

  ELFBlock& eb_;
  BlockList& list_;
  std::uint64_t inLen_;
  std::uint64_t origPhoff_ = 0;
  std::uint64_t origShoff_ = 0;
};

Result<BlockNode> Inserter::createEhdrNode() {
  auto b = createNode(0, eb_.getEhdrsz(), 0, blockEhdr);
  if (!b) return b.error();
  return list_.pushFront(std::move(*b));
}

Result<blockInfo> Inserter::createNode(std::optional<std::int64_t> readPos, std::uint64_t size,
                                       std::uint64_t offset, int kind) {
  blockInfo b;
  b.offset = offset;
  b.blocksz = size;
  b.blockType = kind;
  if (kind == blockNewSection) {
    b.blockAddr.assign(eb_.data.begin(), eb_.data.end());
    b.blockType = blockSection;
    return b;
  }
  if (kind == blockSection) {
    // Section contents are copied from the input when the list is written;
    // here they only have to lie wholly inside it. A section that claims
    // more than the file holds is refused, never padded with zeros.
    if (readPos && size != 0) {
      if (*readPos < 0 || static_cast<std::uint64_t>(*readPos) >= inLen_ ||
          size > inLen_ - static_cast<std::uint64_t>(*readPos)) {
        return Error(kReadShdrError);
      }
      b.srcOffset = static_cast<std::uint64_t>(*readPos);
    } else {
      b.blockAddr.assign(size, 0);
    }
    return b;
  }
  // Header blocks: at most 64 KiB entries of at most 64 bytes each.
  b.blockAddr.assign(size, 0);
  if (!readPos || size == 0) return b;
  bool failed = true;
  if (*readPos >= 0 && static_cast<std::uint64_t>(*readPos) < inLen_) {
    auto n = eb_.sr.readAt(*readPos, b.blockAddr);
    if (n && *n > 0) {
      failed = false;
      // All or nothing: a header cut short by the end of the file stays zero.
      if (*n < size) std::fill(b.blockAddr.begin(), b.blockAddr.end(), 0);
    }
  }
  if (failed) {
    if (kind == blockEhdr) return Error(kReadEhdrError);
    if (kind == blockPhdr) return Error(kReadPhdrError);
  }
  return b;
}

Status Inserter::insertShdrList(std::optional<std::int64_t> readPos, int index) {
  auto b = createNode(readPos, eb_.getShdrsz(), offsetUndef, blockShdr);
  if (!b) return b.error();
  b->addBlock = readPos ? 0 : 1;
  b->sec.index = index;
  list_.insertList(std::move(*b));
  return okStatus();
}

Status Inserter::insertShdrs() {
  for (std::int64_t i = 0; i < eb_.shnum; i = Addpanic(i, 1)) {
    std::int64_t pos = Add64panic(eb_.shoff, Mul64panic(i, eb_.shsz));
    if (auto st = insertShdrList(pos, static_cast<int>(i)); !st) return st;
  }
  return okStatus();
}

Status Inserter::insertPhdrs() {
  if (eb_.ELFObj.progs.empty()) return okStatus();
  auto size = static_cast<std::uint64_t>(
      Mul64panic(static_cast<std::int64_t>(eb_.getPhdrsz()), eb_.phnum));
  auto b = createNode(eb_.phoff, size, static_cast<std::uint64_t>(eb_.phoff), blockPhdr);
  if (!b) return b.error();
  list_.insertList(std::move(*b));
  return okStatus();
}

Status Inserter::insertSectionList(int index, const SectionInfo& section) {
  Result<blockInfo> b = blockInfo{};
  if (section.offset != 0) {
    origPhoff_ = static_cast<std::uint64_t>(eb_.phoff);
    origShoff_ = static_cast<std::uint64_t>(eb_.shoff);
    std::optional<std::int64_t> pos;
    if (section.offset <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      pos = static_cast<std::int64_t>(section.offset);
    } else {
      pos = -1;  // beyond any file: a read there fails
    }
    b = createNode(pos, section.fileSize(), section.offset, blockSection);
  } else {
    b = createNode(std::nullopt, 0, 0, blockSection);
  }
  if (!b) return b.error();
  b->index = index;
  b->sec.secName = section.name;
  b->sec.shdrNode = list_.findShdrNode(index);
  list_.insertList(std::move(*b));
  return okStatus();
}

Status Inserter::insertSections(int skipIndex) {
  for (const auto& s : eb_.ELFObj.sections) {
    auto index = static_cast<std::int64_t>(s.index);
    if (index == eb_.shstrndx || index == skipIndex) continue;
    if (auto st = insertSectionList(static_cast<int>(index), s); !st) return st;
  }
  return okStatus();
}

std::optional<BlockNode> Inserter::findSectionNode(int index) {
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->blockType == blockSection && it->index == index) return it;
  }
  return std::nullopt;
}

std::optional<BlockNode> Inserter::findSectionNodeWhitName(std::string_view text) {
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->blockType == blockSection && it->sec.secName.find(text) != std::string::npos) return it;
  }
  return std::nullopt;
}

std::optional<BlockNode> Inserter::findMaxOffsetNode() {
  const SectionInfo* best = nullptr;
  for (const auto& s : eb_.ELFObj.sections) {
    if (!IsSectionRunInMem(s)) continue;
    if (!best || s.offset >= best->offset) best = &s;
  }
  return findSectionNode(best ? static_cast<int>(best->index) : 0);
}

std::optional<BlockNode> Inserter::findUnderOffsetList(BlockNode from) {
  for (auto it = from; it != list_.end(); ++it) {
    if (it->offset == offsetUndef) return it;
  }
  return std::nullopt;
}

std::uint64_t Inserter::caclShdrOffset(BlockNode node) {
  std::uint64_t maxEnd = 0;
  for (auto it = node;; --it) {
    maxEnd = std::max(maxEnd, Addu64panic(it->offset, it->blocksz));
    if (it == list_.begin()) break;
  }
  return maxEnd;
}

// Raises x to the next multiple of a power of two.
std::uint64_t padAlignUp(std::uint64_t x, std::uint64_t a) {
  if (a == 0) a = 1;
  return Addu64panic(x, a - 1) & ~(a - 1);
}

Status Inserter::insertNewSection(int index, ByteSpan name) {
  if (index == 0) index = static_cast<int>(eb_.shnum);
  if (eb_.data.empty() || name.empty()) return Error(kInvalidNewSection);
  auto b = createNode(std::nullopt, eb_.data.size(), offsetUndef, blockNewSection);
  if (!b) return b.error();
  b->index = index;
  b->sec.secName = std::string(asText(name.first(name.size() - 1)));
  b->sec.shdrNode = list_.findShdrNode(index);
  b->addBlock = 1;
  list_.insertList(std::move(*b));
  return okStatus();
}

Status Inserter::insertNewShstrtab(ByteSpan name) {
  auto old = eb_.ExtractSectionData(".shstrtab");
  if (!old) return old.error();
  auto size =
      overflow::Add(static_cast<std::int64_t>(old->size()), static_cast<std::int64_t>(name.size()));
  if (!size) return Error(overflow::kAdditionOverflow);
  blockInfo b;
  b.blockAddr = std::move(*old);
  b.blockAddr.insert(b.blockAddr.end(), name.begin(), name.end());
  b.blocksz = static_cast<std::uint64_t>(*size);
  b.offset = offsetUndef;
  b.blockType = blockSection;
  b.sec.secName = ".shstrtab";
  b.sec.shdrNode = list_.findShdrNode(static_cast<int>(eb_.shstrndx));
  list_.insertList(std::move(b));
  return okStatus();
}

Status Inserter::fixUndefOffsetNode() {
  auto m = findMaxOffsetNode();
  if (!m) return Error(kNoFixedSectionNode);
  auto u = findUnderOffsetList(*m);
  if (!u) return Error(kNoUndefOffList);
  auto t = shdrsNodeToSpecidiedNode(*u, *m);
  if (!t) return Error(kNoShdrsNode);
  fixOffsetWithalign(*t);
  return okStatus();
}

// Moves the section header table directly behind m, the loaded section with
// the highest offset, starting at the end of everything up to m raised to a
// multiple of 4. Returns the block of the last entry.
std::optional<BlockNode> Inserter::shdrsNodeToSpecidiedNode(BlockNode u, BlockNode m) {
  // Every entry block is unplaced, so at or behind u; moved entries go
  // behind m, in front of u. Looking an entry up by its index therefore
  // finds exactly the block a forward search from in front of u would.
  (void)u;
  std::uint64_t t0 = padAlignUp(caclShdrOffset(m), 4);
  auto anchor = m;
  std::int64_t c = 0;
  bool found = false;
  const auto shdrsz = static_cast<std::int64_t>(eb_.getShdrsz());
  for (std::int64_t i = 0; i <= eb_.shnum; i = Addpanic(i, 1)) {
    auto h = list_.findShdrNode(static_cast<int>(i));
    if (!h) continue;
    auto rel = overflow::Mul(c, shdrsz);
    if (!rel) throw overflow::OverflowError(overflow::kMultiplicationOverflow);
    (*h)->offset = Addu64panic(t0, static_cast<std::uint64_t>(*rel));
    c = Addpanic(c, 1);
    list_.moveBehind(anchor, *h);
    anchor = *h;
    found = true;
  }
  if (!found) return std::nullopt;
  return anchor;
}

void Inserter::fixOffsetWithalign(BlockNode t) {
  for (auto x = t; x != list_.end(); ++x) {
    if (x->blockType != blockSection || x == list_.begin()) continue;
    std::uint64_t a = 1;
    if (x->offset != offsetUndef) {
      if (const auto* s = sectionAt(x->index); s && s->addralign != 0) a = s->addralign;
    }
    auto prev = std::prev(x);
    x->offset = padAlignUp(Addu64panic(prev->offset, prev->blocksz), a);
  }
}

Status Inserter::updateNodeData() {
  if (auto st = refreshEhdr(); !st) return st;
  return refreshShdr();
}

Status Inserter::refreshEhdr() {
  std::uint64_t phoff = 0;
  std::uint64_t shoff = 0;
  std::int64_t count = 0;
  for (auto& b : list_) {
    if (b.blockType == blockPhdr) {
      phoff = b.offset;
      if (phoff > kMax32) return Error(kPhdrOffOverflow);
    }
    if (b.blockType == blockShdr) {
      ++count;  // bounded by the list's length
      if (b.sec.index == 0) {
        shoff = b.offset;
        if (shoff > kMax32) return Error(kShdrOffOverflow);
      }
    }
  }
  if (count > 0xffff) return Error(kShnumOverflow);
  auto& ehdr = list_.begin()->blockAddr;
  if (elfClass() == ELFCLASS32 && ehdr.size() >= 52) {
    put32(ehdr, 28, static_cast<std::uint32_t>(phoff));
    put32(ehdr, 32, static_cast<std::uint32_t>(shoff));
    put16(ehdr, 48, static_cast<std::uint16_t>(count));
  } else if (elfClass() == ELFCLASS64 && ehdr.size() >= 64) {
    put64(ehdr, 32, phoff);
    put64(ehdr, 40, shoff);
    put16(ehdr, 60, static_cast<std::uint16_t>(count));
  }
  return okStatus();
}

Status Inserter::refreshShdr() {
  for (auto& x : list_) {
    if (x.blockType != blockSection) continue;
    if (!x.sec.shdrNode) return Error(kMissingShdr);
    blockInfo& h = **x.sec.shdrNode;
    std::uint32_t type = SHT_PROGBITS;
    if (h.sec.index != eb_.shnum) {
      const auto* s = sectionAt(h.sec.index);
      type = s ? s->type : SHT_NULL;
    }
    if (h.offset == 0 || h.offset == static_cast<std::uint64_t>(eb_.phoff)) continue;
    std::uint64_t size = x.blocksz;
    if (x.offset != 0 && x.offset == origShoff_) size = Addu64panic(x.blocksz, eb_.getShdrsz());
    if (auto st = setShdrShOffAndShsz(h.blockAddr, x.offset, size, type); !st) return st;
    if (h.addBlock == 1) {
      const auto* shstrtab = eb_.ELFObj.section(".shstrtab");
      std::uint64_t nameOff = shstrtab ? shstrtab->size : 0;
      if (auto st = setShdrNewHead(h.blockAddr, 1, nameOff, SHT_PROGBITS); !st) return st;
    }
  }
  return okStatus();
}

Status Inserter::setShdrShOffAndShsz(Bytes& entry, std::uint64_t off, std::uint64_t size,
                                     std::uint32_t type) {
  if (elfClass() == ELFCLASS32 && entry.size() >= 40) {
    if (off > kMax32) return Error(kShdrOffsetOverflow);
    if (size > kMax32) return Error(kShdrSizeOverflow);
    put32(entry, 16, static_cast<std::uint32_t>(off));
    if (type != SHT_NOBITS) put32(entry, 20, static_cast<std::uint32_t>(size));
    return okStatus();
  }
  if (elfClass() == ELFCLASS64 && entry.size() >= 64) {
    put64(entry, 24, off);
    if (type != SHT_NOBITS) put64(entry, 32, size);
    return okStatus();
  }
  return Error(kUpdateShOffError);
}

Status Inserter::setShdrNewHead(Bytes& entry, std::uint64_t align, std::uint64_t nameOff,
                                std::uint32_t type) {
  if (elfClass() == ELFCLASS32 && entry.size() >= 40) {
    if (nameOff > kMax32) return Error(kShdr32NameOverflow);
    put32(entry, 32, static_cast<std::uint32_t>(align));
    put32(entry, 0, static_cast<std::uint32_t>(nameOff));
    put32(entry, 4, type);
    return okStatus();
  }
  if (elfClass() == ELFCLASS64 && entry.size() >= 64) {
    if (nameOff > kMax32) return Error(kShdr64NameOverflow);
    put64(entry, 48, align);
    put32(entry, 0, static_cast<std::uint32_t>(nameOff));
    put32(entry, 4, type);
    return okStatus();
  }
  return Error(kUpdateNewHeadError);
}

Result<std::int64_t> Inserter::getOffsetOfEndELFStruct() {
  std::int64_t end =
      Add64panic(eb_.shoff, Mul64panic(eb_.shnum, static_cast<std::int64_t>(eb_.getShdrsz())));
  end = std::max<std::int64_t>(end, 0);
  end = std::max(end, Add64panic(eb_.phoff, Mul64panic(eb_.phnum, static_cast<std::int64_t>(
                                                                       eb_.getPhdrsz()))));
  for (const auto& s : eb_.ELFObj.sections) {
    std::uint64_t e = Addu64panic(s.offset, s.fileSize());
    if (e > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error(kInt64ToUint64);
    }
    end = std::max(end, static_cast<std::int64_t>(e));
  }
  return end;
}

// Fills the gap [w, w + gap) in front of the next block: with the input's
// own bytes where the gap lies inside the input, with zeros elsewhere. The
// output was emptied before writing, so zeros are left as a hole.
Status Inserter::writePadData2file(int outFd, std::uint64_t w, std::uint64_t gap) {
  std::uint64_t inside = 0;
  if (w > 0 && w < inLen_) inside = std::min(gap, inLen_ - w);
  if (inside > 0) return copyRange(eb_.sr.fd(), w, outFd, w, inside);
  return okStatus();
}

Status Inserter::writeFile(int outFd) {
  auto end = getOffsetOfEndELFStruct();
  if (!end) return end.error();
  // Gaps that are not copied from the input are left as holes, which read
  // as zeros only in a file that starts empty.
  if (::ftruncate(outFd, 0) != 0) return Error(std::string("truncate: ") + std::strerror(errno));
  std::uint64_t prevOff = 0;
  std::uint64_t prevSize = 0;
  std::uint64_t w = 0;
  for (auto& x : list_) {
    if (x.blocksz == 0) continue;
    w = Addu64panic(prevOff, prevSize);
    if (x.offset < w) {
      // Blocks may overlap where the input's tables were: such a block is
      // already covered by what was written.
      if (x.offset == origPhoff_ || x.offset == origShoff_) continue;
      return Error(kWrongSectionOffset);
    }
    if (x.offset > w) {
      if (auto st = writePadData2file(outFd, w, x.offset - w); !st) return st;
    }
    Status st = x.srcOffset ? copyRange(eb_.sr.fd(), *x.srcOffset, outFd, x.offset, x.blocksz)
                            : writeAll(outFd, x.blockAddr, x.offset);
    if (!st) return st;
    prevOff = x.offset;
    prevSize = x.blocksz;
  }
  std::uint64_t written = Addu64panic(prevOff, prevSize);
  auto tailFrom = static_cast<std::uint64_t>(*end);
  if (tailFrom < inLen_) {
    if (auto st = copyRange(eb_.sr.fd(), tailFrom, outFd, written, inLen_ - tailFrom); !st) {
      return st;
    }
    written = Addu64panic(written, inLen_ - tailFrom);
  }
  // The last block always ends the file; this only matters when a gap was
  // left at the very end.
  if (::ftruncate(outFd, static_cast<off_t>(written)) != 0) {
    return Error(std::string("truncate: ") + std::strerror(errno));
  }
  return okStatus();
}

Status runInsertion(ELFBlock& eb, int outFd, std::uint64_t inLen, ByteSpan name) {
  if (name.empty()) return Error(kNullSectionName);
  std::string secName(asText(name.first(name.size() - 1)));

  int skipIndex = 0;
  bool needNewEntry = true;
  if (auto existing = eb.ExtractSectionData(secName); existing) {
    skipIndex = static_cast<int>(eb.findSectionIndex(secName));
    needNewEntry = false;
    for (const auto& s : eb.ELFObj.sections) {
      if (s.name == secName && IsSectionRunInMem(s)) return Error(kSectionInMem);
    }
  }

  Inserter ins(eb, *eb.blockList, inLen);
  auto start = ins.createEhdrNode();
  if (!start) return start.error();
  if (auto st = ins.insertShdrs(); !st) return st;
  if (needNewEntry) {
    if (auto st = ins.insertShdrList(std::nullopt, static_cast<int>(eb.shnum)); !st) return st;
  }
  if (auto st = ins.insertPhdrs(); !st) return st;
  if (auto st = ins.insertSections(skipIndex); !st) return st;
  if (auto st = ins.insertNewSection(skipIndex, name); !st) return st;
  if (auto st = ins.insertNewShstrtab(name); !st) return st;
  // A "pydata" section goes last, behind the new blocks.
  if (auto py = ins.findSectionNodeWhitName("pydata")) {
    ins.list().remove(*py);
    (*py)->offset = offsetUndef;
    ins.list().reinsertList(*py);
  }
  if (auto st = ins.fixUndefOffsetNode(); !st) return st;
  if (auto st = ins.updateNodeData(); !st) return st;
  return ins.writeFile(outFd);
}

}  // namespace

Status ELFUpdateSection(ELFBlock& eb, const std::string& source, const std::string& destination,
                        ByteSpan name) {
  FileHandle in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return sysError("open", source);
  off_t len = ::lseek(in.get(), 0, SEEK_END);
  std::uint64_t inLen = len < 0 ? 0 : static_cast<std::uint64_t>(len);

  FileHandle out(::open(destination.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!out.valid()) return Error(kCreateElfError);
  // The copy is streamed from the source, so writing it over the source
  // itself would destroy the bytes still to be copied.
  struct stat inSt {}, outSt {};
  if (::fstat(in.get(), &inSt) == 0 && ::fstat(out.get(), &outSt) == 0 &&
      inSt.st_dev == outSt.st_dev && inSt.st_ino == outSt.st_ino) {
    return Error(kSameFileError);
  }

  eb.sr = PositionedReader(std::move(in));
  struct CloseSource {
    ELFBlock& eb;
    ~CloseSource() { eb.sr.close(); }
  } closeSource{eb};

  if (auto st = eb.readEhdr(); !st) return st;
  eb.blockList = std::make_shared<BlockList>();
  Status st = overflow::guarded([&] { return runInsertion(eb, out.get(), inLen, name); });
  if (!st) return st;
  if (auto cst = out.close(); !cst) return cst;
  return okStatus();
}

}  // namespace quorin::elf
