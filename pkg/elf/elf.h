// The ELF signature container: one object per ELF file opened for reading,
// the code data that gets signed, where a signature sits in the file, and
// the appended-signature writer and reader.
//
// Both programs open files through here, and the verifier opens files that
// anybody may have crafted. The parsed view is built by a strict reader:
// bad magic, class, encoding, version or header tables refuse the file at
// open. Section and segment contents are not checked at open; every read of
// them is checked against the file's real size first, so a crafted size
// never becomes an allocation or a read past the end.
//
// The section insertion (pkg/elf/insert*) works on ELFBlock through its
// public fields: `sr`, the seven header fields after readEhdr(), and
// `blockList`, whose type it defines.
#pragma once

#include <gelf.h>
#include <libelf.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/sha256/sha256.h"

namespace quorin::elf {

// Texts written to standard output without a line end, so that the
// caller's own line follows on the same line.
inline constexpr std::string_view kOpenElfText = "[ELF] failed to open elf";
inline constexpr std::string_view kNewElfText = "[ELF] failed to new elf";
inline constexpr std::string_view kSwitchBytesText = "[ELF] failed to switch []byte";

// Error texts.
inline constexpr const char* kNotElfFile = "not a elf file";
inline constexpr const char* kExtractCodeDataError = "failed to extract codeData";
inline constexpr const char* kSwitchBytesError = "failed to switch []byte";
inline constexpr const char* kSecNameDataError = "failed to extract secName data ";

// PEM delimiter lines of an appended signature.
inline constexpr std::string_view kPemBegin = "-----BEGIN PKCS7-----";
inline constexpr std::string_view kPemEnd = "-----END PKCS7-----";

// The 32 bytes that mark a bundle executable, at offset 40 of ".data".
inline constexpr std::uint8_t kBundleMarker[32] = {
    0x8b, 0x12, 0x02, 0xb9, 0x6a, 0x61, 0x20, 0x38, 0x72, 0x7b, 0x93, 0x02, 0x14, 0xd7, 0xa0, 0x32,
    0x13, 0xf5, 0xb9, 0xe6, 0xef, 0xae, 0x33, 0x18, 0xee, 0x3b, 0x2d, 0xce, 0x24, 0xb3, 0x6a, 0xae};
inline constexpr std::size_t kBundleMarkerOffset = 40;

// An owned file descriptor.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and reports the close error, if any.
  Status close();

 private:
  int fd_ = -1;
};

struct ElfEnd {
  void operator()(Elf* e) const { elf_end(e); }
};
using ElfHandle = std::unique_ptr<Elf, ElfEnd>;

// A seekable reader over a file, with a base and a limit (base 0 and limit
// 2^63-1 cover the whole file). It owns its descriptor.
class PositionedReader {
 public:
  static constexpr std::int64_t kNoLimit = INT64_MAX;

  PositionedReader() = default;
  explicit PositionedReader(FileHandle fd, std::int64_t base = 0, std::int64_t limit = kNoLimit)
      : fd_(std::move(fd)), base_(base), limit_(limit) {}

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  std::int64_t position() const { return pos_; }
  // Moves to pos (relative to the base). A position that is negative or
  // whose sum with the base overflows leaves the reader where it is and
  // fails.
  Status seek(std::int64_t pos);
  // Reads up to out.size() bytes from the position, looping over short
  // reads, and advances. Returns how many bytes were read: fewer than asked
  // only at the end of the file or the limit, 0 when nothing was left. Only
  // an I/O error is an error.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // Like read() at an absolute position (relative to the base); does not
  // move the reader.
  Result<std::size_t> readAt(std::int64_t pos, std::span<std::uint8_t> out) const;
  // Closes the descriptor.
  void close() { fd_.reset(); }

 private:
  FileHandle fd_;
  std::int64_t base_ = 0;
  std::int64_t limit_ = kNoLimit;
  std::int64_t pos_ = 0;
};

// One section of the parsed view, values in host order.
struct SectionInfo {
  std::size_t index = 0;
  std::string name;
  std::uint32_t nameOffset = 0;  // sh_name
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t addr = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t addralign = 0;
  std::uint64_t entsize = 0;
  // The number of bytes the section occupies in the file.
  std::uint64_t fileSize() const { return type == SHT_NOBITS ? 0 : size; }
};

// One program header entry of the parsed view, values in host order.
struct ProgramInfo {
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t vaddr = 0;
  std::uint64_t paddr = 0;
  std::uint64_t filesz = 0;
  std::uint64_t memsz = 0;
  std::uint64_t align = 0;
};

// The parsed view of an ELF file: class, byte order, the section table in
// index order and the program header table in order. It reads contents
// through the descriptor of the ELFBlock that owns it and holds none of its
// own.
class ElfView {
 public:
  // libelf's descriptor over the same file, which accepted it too. Its
  // section and program header tables assume the standard entry sizes;
  // the tables below honour e_shentsize and e_phentsize.
  ElfHandle elf;
  int elfClass = ELFCLASSNONE;  // ELFCLASS32 or ELFCLASS64
  int elfData = ELFDATANONE;    // ELFDATA2LSB or ELFDATA2MSB
  std::uint16_t type = 0;      // e_type
  std::uint16_t machine = 0;   // e_machine
  std::uint64_t entry = 0;     // e_entry
  std::uint64_t phoff = 0;     // e_phoff
  std::uint16_t phentsize = 0; // e_phentsize
  std::size_t shstrndx = 0;    // resolved, extended numbering included
  std::vector<SectionInfo> sections;
  std::vector<ProgramInfo> progs;

  // The first section called exactly name, in index order, or null.
  const SectionInfo* section(std::string_view name) const;
  // The section's sh_size bytes at sh_offset; fails when they do not lie
  // inside the file.
  Result<Bytes> sectionData(const SectionInfo& s) const;
  // The file's current length in bytes.
  Result<std::uint64_t> fileSize() const;
  // Whether [off, off + len) lies inside the file.
  bool inFile(std::uint64_t off, std::uint64_t len) const;
  // Reads from the segment's file image at off (relative to p_offset), at
  // most up to p_filesz and the end of the file. Returns the number of bytes
  // read, which is less than out.size() when the image or the file ends
  // first.
  Result<std::size_t> readSegment(const ProgramInfo& p, std::uint64_t off,
                                  std::span<std::uint8_t> out) const;

  int fd = -1;  // not owned
};

// Where a signature goes, as far as it decides which bytes may change.
enum class SignaturePlacement { kSection, kAppended };

// The layout list of a section insertion; defined by the insertion code.
struct BlockList;

class ELFBlock {
 public:
  // Raw header table fields, zero until readEhdr() runs.
  std::int64_t phoff = 0;
  std::int64_t phsz = 0;
  std::int64_t phnum = 0;
  std::int64_t shoff = 0;
  std::int64_t shsz = 0;
  std::int64_t shnum = 0;
  std::int64_t shstrndx = 0;
  // The bytes to place into the file: the signature's PEM text.
  Bytes data;
  ElfView ELFObj;
  FileHandle ELFFd;
  // Created by the section insertion over its own source descriptor.
  PositionedReader sr;
  // Created (std::make_shared) by the section insertion; the shared
  // pointer lets this header name the type without defining it.
  std::shared_ptr<BlockList> blockList;

  ELFBlock() = default;
  ELFBlock(ELFBlock&&) = default;
  ELFBlock& operator=(ELFBlock&&) = default;

  // Reads the ELF header through `sr` (through ELFFd when `sr` is not set)
  // into the seven header fields, in the file's byte order.
  Status readEhdr();
  void StoreCodeData(Bytes bytes) { data = std::move(bytes); }

  // Standard structure sizes by class: 52/64, 32/56, 40/64; 0 otherwise.
  std::uint64_t getEhdrsz() const;
  std::uint64_t getPhdrsz() const;
  std::uint64_t getShdrsz() const;

  // Convert a value so that storing it in host order puts it into the
  // file's byte order.
  std::uint16_t trEndianUint16(std::uint16_t v) const;
  std::uint32_t trEndianUint32(std::uint32_t v) const;
  std::uint64_t trEndianUint64(std::uint64_t v) const;

  // Code data: the file images of the executable loadable segments in
  // program header order, without the ELF header.
  Result<Bytes> ExtractCodeData() const;
  // The same bytes left in the file, to be read straight into whatever
  // digests them: the ranges are checked to lie inside the file here, with
  // the same failures as ExtractCodeData, and read only later, through
  // the block's descriptor (which must stay open while the content is used).
  Result<sha256::Content> CodeData() const;
  // Raw SHA-256 of exactly the bytes ExtractCodeData returns, with the same
  // failures, read through a small buffer.
  Result<Bytes> CodeDataSha256() const;
  // Contents of the first section called exactly name.
  Result<Bytes> ExtractSectionData(std::string_view name) const;
  // Index of the last section called exactly name; 0 when there is none.
  std::int64_t findSectionIndex(std::string_view name) const;

  // Whether the program would start inside the code data: e_entry is 0 (no
  // entry point) or lies in the file image of an executable loadable
  // segment, behind the ELF header. A file without any code in it (the
  // executable segments have no file bytes) passes: nothing of it can run.
  bool EntryInCodeData() const;
  // SHA-256 over what the program loader reads from the file, as far as
  // placing a signature leaves it unchanged: the ELF header without its
  // section-table fields and e_phoff, the program header table, the file
  // images of the loadable segments and of PT_INTERP, and the rest of the
  // pages an executable segment is mapped with. The bytes behind the
  // content end never count: for a ".sig" section, the end of the last
  // section loaded into memory; for an appended signature, the line feed in
  // front of it (the file's end while there is none). Each range enters the
  // digest with its offset and length. See docs/signature-format.md.
  Result<Bytes> LoaderImageSha256(SignaturePlacement placement) const;

  bool CheckBundleELF() const;
  bool CheckAppimage() const;
  bool CheckShdr() const;
  // 0 ".sig" section, 1 legacy sections, 2 appended, -1 none applies.
  int CheckSignVersion() const;
  // The appended signature (from its begin line to the end of the file)
  // and whether the file ends in the end line.
  std::pair<Bytes, bool> ExtraSignatureV2() const;
  // Writes `data` as the appended signature of the file at path (the file
  // behind ELFFd). size is the file's length as last read, existingSigLen
  // the length of the signature ExtraSignatureV2 found (0 for none).
  Status UpdateSignV2(const std::string& path, std::int64_t size, std::int64_t existingSigLen);
};

bool isLittleEndian();

// Opens path read-only and builds the parsed view. Status 0 with the
// object; -1 when the file cannot be opened, -2 when it is not a readable
// ELF file (each after writing its text to standard output, no line end).
std::pair<std::unique_ptr<ELFBlock>, int> NewELFObject(const std::string& path);

// None when path is a regular file that opens as an ELF file, otherwise
// "not a elf file". Never opens anything but a regular file.
Status IsELFFile(const std::string& path);

}  // namespace quorin::elf
