// Section insertion: a copy of an ELF file with one section added, or
// replaced when a non-loaded section of that name exists.
//
// Layout of the copy: every byte up to the end of the last loaded section is
// the input's (bar e_phoff, e_shoff and e_shnum in the ELF header), so the
// program headers, the loadable segments and the code data do not change.
// The section header table follows, aligned to 4, with one more entry when a
// section is added; then the non-loaded sections that lay behind that point,
// each at its own alignment; then the new section, the rebuilt ".shstrtab"
// (old contents plus the new name), any "pydata" section, and any bytes of
// the input that lay behind all of its ELF structures.
//
// Bytes that pass through unchanged are copied from the input file to the
// output file by the kernel; they are never held in memory.
//
// The same copy can also be made in the input file itself: everything up to
// the last loaded section stays where it is, so only the headers and what
// lies behind that point are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/elf/elf.h"
#include "pkg/elf/layout.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"
#include "pkg/sys/undo.h"

namespace quorin::elf {

// Error texts.
inline constexpr const char* kInvalidNewSection =
    "the new section invalid parameter, please check sec_name, section content or section size\n";
inline constexpr const char* kNoFixedSectionNode = "there no fixed section node";
inline constexpr const char* kNoUndefOffList = "cannot find the undef off list";
inline constexpr const char* kNoShdrsNode = "after shdrs should have a new section at least";
inline constexpr const char* kReadEhdrError = "fail to read ehdr elf header";
inline constexpr const char* kReadShdrError = "fail to read shdr elf header";
inline constexpr const char* kReadPhdrError = "fail to read phdr elf header";
inline constexpr const char* kCreateElfError = "fail to create ELF";
inline constexpr const char* kNullSectionName = "the section's name cannot be null";
inline constexpr const char* kSectionInMem = "the section cannot removed!";
inline constexpr const char* kUpdateShOffError = "failed to update section shoffset and shsize";
inline constexpr const char* kUpdateNewHeadError =
    "failed to update section align , secName and type";
inline constexpr const char* kWrongSectionOffset =
    "the elf file section maybe corrupted! Wrong section offset!";
inline constexpr const char* kPhdrOffOverflow = "refresh EHDR phdroff overflow";
inline constexpr const char* kShdrOffOverflow = "refresh EHDR shdrOff overflow";
inline constexpr const char* kShnumOverflow = "refresh EHDR Shnum overflow";
inline constexpr const char* kShdrOffsetOverflow = "set shdr offset overflow";
inline constexpr const char* kShdrSizeOverflow = "set shdr size overflow";
inline constexpr const char* kShdr32NameOverflow = "set shdr32 shName overflow";
inline constexpr const char* kShdr64NameOverflow = "set shdr64 shName overflow";
inline constexpr const char* kInt64ToUint64 = "failed to trans int64 -> uint64";
// A section block whose section header entry is missing (a section table
// longer than e_shnum says, as with extended section numbering).
inline constexpr const char* kMissingShdr =
    "the elf file section maybe corrupted! missing section header";

// An insertion in place would have to hold more of the file in memory than
// it may; the file is unchanged.
inline constexpr ErrorTag kTooMuchToMove{"the section insertion would move too much of the file"};
// The front of the result did not come out as planned; the file is
// unchanged.
inline constexpr ErrorTag kFrontChanged{"the section insertion laid out the file differently"};

// The layout would make the file grow far beyond the new section (crafted
// alignments or offsets): refused rather than filled with gigabytes of zeros.
inline constexpr const char* kGrowsTooMuch =
    "the elf file section maybe corrupted! The file would grow too much";
inline constexpr std::uint64_t kMaxGrowth = std::uint64_t{64} << 20;

// The destination names the source file itself.
inline constexpr const char* kSameFileError = "fail to create ELF: the destination is the source";

// One insertion: the source it copies from, the layout list of the copy and
// the source's header table fields. The contents of the new section are an
// argument of the run, never part of this state.
class SectionInsertion {
 public:
  // file is the source opened for reading; it must outlive the insertion.
  explicit SectionInsertion(const File& file) : file_(file) {}

  // Writes to destination a copy of source (the file `file` was opened
  // from) with the section `name` added or replaced; `name` is the name's
  // bytes followed by one zero byte. The destination is created with mode
  // 0644 if missing; the source is never changed. After a failure the
  // destination holds a partial copy.
  Status insertSection(const std::string& source, const std::string& destination, ByteSpan name,
                       ByteSpan contents);

  // One piece of a laid-out copy: the input's bytes at `from`, bytes of
  // the insertion's own (valid while it lives and is not run again), or
  // (neither) zeros.
  struct Piece {
    std::uint64_t at = 0;
    std::uint64_t len = 0;
    std::optional<std::uint64_t> from;
    ByteSpan bytes;
  };

  // How an insertion in place runs.
  struct InPlaceOptions {
    // The most bytes of the file that may move (and be held in memory on
    // the way); beyond it the insertion fails with kTooMuchToMove and
    // changes nothing.
    std::uint64_t moveLimit = std::uint64_t{64} << 20;
    // When set, takes the new contents of the file, in order, from
    // digestFrom on.
    sha256::Stream* digest = nullptr;
    // The caller has digested the front of the result already (see
    // planFront): the pieces up to here must come out as planned, else the
    // run fails with kFrontChanged before it writes anything.
    std::uint64_t digestFrom = 0;
    std::vector<Piece> front;
    // When set, takes the old bytes of everything the run overwrites and
    // the old length, before the first write, so that the caller can take
    // the change back.
    sys::UndoLog* undo = nullptr;
  };

  // Gives the file at path (the one `file` was opened from) the same
  // contents as insertSection would give a copy of it, in the file
  // itself: its inode, owner and hard links stay. Nothing is written
  // before the new layout is complete and what moves has been read, so a
  // refused input is left unchanged; an I/O error while writing leaves the
  // file damaged. `file` describes the old contents afterwards.
  Status insertSectionInPlace(const std::string& path, ByteSpan name, ByteSpan contents,
                              const InPlaceOptions& options);

  // The front of the result of an insertion of `name` into the file at
  // path, whatever the contents: the pieces in front of the section header
  // table, which the contents never move. A caller that reads the file
  // anyway before it knows the contents can digest the front then, and
  // hand it in as InPlaceOptions::front. The pieces' bytes live as long as
  // the insertion, until planFront runs again. Refused inputs fail as the
  // insertion itself would.
  Result<std::vector<Piece>> planFront(const std::string& path, ByteSpan name);

  // Texts for the user that the last run came upon, in order: a section
  // whose contents cannot be read shows kSwitchBytesText and the run goes
  // on as if the section were not there (or fails, for the name table).
  const std::vector<std::string_view>& notices() const { return notices_; }

 private:
  void reset();
  Status readTableFields();
  Status layOut(ByteSpan name, ByteSpan contents);
  Status planCopy();
  Status rewriteInPlace(int fd, const InPlaceOptions& options);
  Status openInPlace(const std::string& path, sys::UniqueFd& fd);
  Result<Bytes> sectionData(std::string_view name);

  Result<BlockNode> createEhdrNode();
  Result<Block> createNode(std::optional<std::int64_t> readPos, std::uint64_t size,
                           std::uint64_t offset, BlockKind kind);
  Status insertShdrList(std::optional<std::int64_t> readPos, int index);
  Status insertShdrs();
  Status insertPhdrs();
  Status insertSectionList(int index, const SectionInfo& section);
  Status insertSections(int skipIndex);
  Status insertNewSection(int index, ByteSpan name, ByteSpan contents);
  Status insertNewShstrtab(ByteSpan name);
  Status fixUndefOffsetNode();
  Status updateNodeData();
  Status writeFile(int outFd);

  std::optional<BlockNode> findSectionNode(int index);
  std::optional<BlockNode> findSectionNodeWithName(std::string_view text);
  std::optional<BlockNode> findMaxOffsetNode();
  std::optional<BlockNode> findUndefOffsetList(BlockNode from);
  std::uint64_t calcShdrOffset(BlockNode node);
  std::optional<BlockNode> moveShdrsBehind(BlockNode m);
  void fixOffsetWithAlign(BlockNode t);
  Status refreshEhdr();
  Status refreshShdr();
  Status setShdrShOffAndShsz(Bytes& entry, std::uint64_t off, std::uint64_t size,
                             std::uint32_t type);
  Status setShdrNewHead(Bytes& entry, std::uint64_t align, std::uint64_t nameOff,
                        std::uint32_t type);
  Result<std::int64_t> endOfStructures();
  const SectionInfo* sectionAt(std::int64_t index) const;

  const File& file_;
  sys::UniqueFd sourceFd_;
  std::uint64_t sourceLen_ = 0;
  // The source's header table fields, read from the source itself.
  HeaderTables sourceTables_;
  BlockList blocks_;
  // The two source offsets at which overlapping blocks are tolerated.
  std::uint64_t origPhoff_ = 0;
  std::uint64_t origShoff_ = 0;
  std::vector<std::string_view> notices_;
  // The copy, once laid out: pieces in output order and its length.
  std::vector<Piece> pieces_;
  // The bytes of the pieces planFront returned last.
  std::vector<Bytes> frontBytes_;
  std::uint64_t length_ = 0;
};

// A SectionInsertion whose notices nobody shows (tests, benchmarks).
Status insertSection(const File& file, const std::string& source, const std::string& destination,
                     ByteSpan name, ByteSpan contents);

}  // namespace quorin::elf
