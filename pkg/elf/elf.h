// The ELF signature container: a read-only view of one ELF file, the code
// data that gets signed, where a signature sits in the file, and the
// appended-signature writer.
//
// Both programs open files through here, and the verifier opens files that
// anybody may have crafted. File::open is a strict reader: bad magic, class,
// encoding, version or header tables refuse the file. Section and segment
// contents are not checked at open; every read of them is checked against
// the file's real size first, so a crafted size never becomes an allocation
// or a read past the end.
//
// Nothing here prints. Failures the programs show with a text of their own
// carry a tag (kOpenFailed, kNotElf, kSectionUnreadable, kMostlyHoles), and
// the programs write the matching text.
#pragma once

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/elf/codec.h"
#include "pkg/elf/source.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"

namespace quorin::elf {

// The file cannot be opened. The programs print the tag's text, without a
// line end, so that their own line follows on the same line; likewise for
// kNotElf and, for kSectionUnreadable, kSwitchBytesText.
inline constexpr ErrorTag kOpenFailed{"[ELF] failed to open elf"};
// The file is not a regular file that reads as ELF.
inline constexpr ErrorTag kNotElf{"[ELF] failed to new elf"};
// A section's contents do not lie inside the file or cannot be read.
inline constexpr ErrorTag kSectionUnreadable{"failed to switch []byte"};
inline constexpr std::string_view kSwitchBytesText = "[ELF] failed to switch []byte";
// The file claims far more than it stores (sys::checkStored): hashing its
// holes would cost out of all proportion to what it holds. The message
// says how, "the file is mostly holes: 17179869184 bytes long, 36864
// stored", and the programs print it as it is.
inline constexpr ErrorTag kMostlyHoles{"the file is mostly holes"};

// Error texts.
inline constexpr const char* kNotElfFile = "not a elf file";
inline constexpr const char* kExtractCodeDataError = "failed to extract codeData";
inline constexpr const char* kSecNameDataError = "failed to extract secName data ";

// PEM delimiter lines of an appended signature.
inline constexpr std::string_view kPemBegin = "-----BEGIN PKCS7-----";
inline constexpr std::string_view kPemEnd = "-----END PKCS7-----";

// The 32 bytes that mark a bundle executable, at offset 40 of ".data".
inline constexpr std::uint8_t kBundleMarker[32] = {
    0x8b, 0x12, 0x02, 0xb9, 0x6a, 0x61, 0x20, 0x38, 0x72, 0x7b, 0x93, 0x02, 0x14, 0xd7, 0xa0, 0x32,
    0x13, 0xf5, 0xb9, 0xe6, 0xef, 0xae, 0x33, 0x18, 0xee, 0x3b, 0x2d, 0xce, 0x24, 0xb3, 0x6a, 0xae};
inline constexpr std::size_t kBundleMarkerOffset = 40;

// Where a signature sits in an ELF file.
enum class Placement {
  Section,   // a ".sig" section
  Legacy,    // the ".quorin.sig" and ".quorin.cert" sections
  Appended,  // PEM text behind the file's last byte
  None,      // none of these applies
};

// The signature a file carries, where it was found.
struct Signature {
  Placement placement = Placement::None;
  // Section and Legacy: the signature section's contents. Appended: the
  // trailer from its last begin line to the end of the file, empty when
  // the file ends in the end line without a begin line in front; absent
  // when the file does not end in the end line. None: absent.
  std::optional<Bytes> bytes;
};

class File {
 public:
  // Opens path read-only (never blocking on a named pipe) and builds the
  // parsed view. Fails with kOpenFailed when the file cannot be opened,
  // with kNotElf when it is not a regular file that reads as ELF, and with
  // kMostlyHoles, before anything of it is read, when it is mostly holes.
  //
  // A file no longer than wholeUpTo bytes is read whole, once, here; every
  // later read of its contents (headers, sections, code data, loader
  // image, appended signature) and its length then come from that copy,
  // not the file: one read of each byte however many digests and lookups
  // need it, and no system call per lookup. Only for a File that is read:
  // changes written to the file later are not seen.
  static Result<File> open(const std::string& path, std::uint64_t wholeUpTo = 0);

  File(File&&) = default;
  File& operator=(File&&) = default;

  // ---- The parsed view ----
  // The descriptor the file was opened with; it stays open as long as the
  // File does.
  int fd() const { return fd_.get(); }
  // The copy of the whole file open() read, if it did.
  std::optional<ByteSpan> whole() const { return source_.copy(); }
  const Codec& codec() const { return codec_; }
  int elfClass() const { return codec_.elfClass(); }
  int elfData() const { return codec_.bigEndian() ? ELFDATA2MSB : ELFDATA2LSB; }
  std::uint16_t machine() const { return machine_; }
  std::uint64_t entry() const { return entry_; }
  std::uint32_t flags() const { return flags_; }
  std::uint64_t phoff() const { return phoff_; }
  std::uint16_t phentsize() const { return phentsize_; }
  // e_shstrndx, extended numbering resolved.
  std::size_t shstrndx() const { return shstrndx_; }
  // The section header table in index order; its entries honour
  // e_shentsize, which libelf's own tables do not.
  const std::vector<SectionInfo>& sections() const { return sections_; }
  // The program header table in order.
  const std::vector<ProgramInfo>& programs() const { return programs_; }

  // The file's current length in bytes.
  Result<std::uint64_t> size() const;
  // Whether [off, off + len) lies inside the file.
  bool inFile(std::uint64_t off, std::uint64_t len) const;

  // ---- Sections ----
  // The first section called exactly name, in index order, or null.
  const SectionInfo* section(std::string_view name) const;
  // Index of the last section called exactly name; 0 when there is none.
  std::size_t lastSectionIndex(std::string_view name) const;
  // The section's sh_size bytes at sh_offset; kSectionUnreadable when they
  // do not lie inside the file or cannot be read.
  Result<Bytes> sectionData(const SectionInfo& s) const;
  // Contents of the first section called exactly name: "failed to extract
  // secName data NAME" when there is none, else as above.
  Result<Bytes> sectionData(std::string_view name) const;

  // ---- Code data ----
  // The file images of the executable loadable segments in program header
  // order, without the ELF header.
  Result<Bytes> codeData() const;
  // The same bytes left in the file, to be read straight into whatever
  // digests them: the ranges are checked to lie inside the file here, with
  // the same failures as codeData(), and read only later through this
  // file's descriptor or its copy (so the File must outlive the content).
  Result<sha256::Content> codeDataContent() const;
  // Raw SHA-256 of exactly the bytes codeData() returns, streamed.
  Result<Bytes> codeDataSha256() const;
  // The file ranges codeData() is made of, in its order, each checked to
  // lie inside the file.
  Result<std::vector<sha256::FileRange>> codeDataRanges() const;

  // Whether the program would start inside the code data: e_entry is 0 (no
  // entry point) or lies in the file image of an executable loadable
  // segment, behind the ELF header. Where the ABI makes e_entry a function
  // descriptor (64-bit PowerPC of the ELFv1 ABI), the descriptor must lie in
  // the file image of a loadable segment, behind the ELF header, and the
  // code address it holds must lie in the code data. A file without any
  // code in it (the executable segments have no file bytes) passes: nothing
  // of it can run.
  bool entryInCodeData() const;
  // SHA-256 over what the program loader reads from the file, as far as
  // placing a signature leaves it unchanged: the ELF header without its
  // section-table fields and e_phoff, the program header table, the file
  // images of the loadable segments and of PT_INTERP, and the rest of the
  // pages an executable segment is mapped with. The bytes behind the
  // content end never count: for Placement::Section, the end of the last
  // section loaded into memory; for any other, the line feed in front of
  // the appended signature (the file's end while there is none). Each
  // range enters the digest with its offset and length. See
  // docs/signature-format.md.
  Result<Bytes> loaderImageSha256(Placement placement) const;
  // SHA-256 of every byte of the file in front of the line feed that
  // precedes its appended signature (the whole file while there is none):
  // what a signature appended to a bundle covers, payload included.
  Result<Bytes> frontSha256() const;
  // What the properties of a signature with the given placement are bound
  // to: frontSha256() for Placement::Appended, else loaderImageSha256().
  Result<Bytes> bindingDigest(Placement placement) const;

  // ---- Placement ----
  // Whether the program loader reads bytes behind the last section loaded
  // into memory (the program header table, a loadable segment or the
  // interpreter's name lies there, as in GPU code): a section insertion
  // rewrites those bytes, so such a file is signed in the appended
  // placement.
  bool loaderReadsBehindSections() const;
  // A bundle executable: ".data" carries kBundleMarker at its offset 40.
  bool isBundle() const;
  // An AppImage: it has a ".sig_key" or ".sha256_sig" section.
  bool isAppImage() const;
  // Whether the file has a section table at all.
  bool hasSections() const;
  // Where the file's signature is looked for: a ".sig" section first, then
  // the legacy sections, then appended to files whose section table must
  // not be rewritten; None for any other file.
  Placement placement() const;
  // Where a new signature is written: appended to a bundle, an AppImage or
  // a file without sections, whatever sections it already has; into a
  // ".sig" section otherwise. Never Legacy or None.
  Placement placementToWrite() const;
  // placement() with the signature's bytes; a signature section that
  // cannot be read fails as sectionData() does.
  Result<Signature> signature() const;
  // The bytes of a signature with the given placement, as Signature::bytes
  // describes them.
  Result<std::optional<Bytes>> signatureBytes(Placement placement) const;
  // The appended signature, as Signature::bytes describes it.
  std::optional<Bytes> appendedSignature() const;

 private:
  File(sys::UniqueFd fd, Source source, Codec codec)
      : fd_(std::move(fd)), source_(std::move(source)), codec_(codec) {}
  friend struct ViewBuilder;

  // Where the byte at virtual address addr lies in the file, when it lies
  // in the file image of a loadable segment (an executable one if
  // executable is set), len bytes long, behind the ELF header.
  std::optional<std::uint64_t> fileOffsetOf(std::uint64_t addr, std::uint64_t len,
                                            bool executable) const;
  // Whether e_entry is a function descriptor rather than a code address.
  bool entryIsDescriptor() const;

  // The end of the last section loaded into memory, in a file of fileLen
  // bytes; none without such sections.
  std::optional<std::uint64_t> loadedSectionsEnd(std::uint64_t fileLen) const;
  // Where the bytes in front of an appended signature end, for a file of
  // fileLen bytes.
  std::uint64_t appendedContentEnd(std::uint64_t fileLen) const;

  sys::UniqueFd fd_;
  // Every read of the contents: the copy open() took, or fd_.
  Source source_;
  Codec codec_;
  std::uint16_t machine_ = 0;
  std::uint64_t entry_ = 0;
  std::uint32_t flags_ = 0;
  std::uint64_t phoff_ = 0;
  std::uint16_t phentsize_ = 0;
  std::size_t shstrndx_ = 0;
  std::vector<SectionInfo> sections_;
  std::vector<ProgramInfo> programs_;
};

// The appended signature of any file open for reading, as
// Signature::bytes describes it; the same search File::appendedSignature
// makes.
std::optional<Bytes> appendedSignatureOf(int fd);

// Writes signature as the appended signature of the file at path, which is
// the one `file` was opened from. size is the file's length when its
// signature was looked for, existingSigLen the length of the appended
// signature found then (0 for none): a new one goes behind a line feed at
// the end, a replacement over the old one.
Status writeAppendedSignature(const File& file, const std::string& path, ByteSpan signature,
                              std::int64_t size, std::int64_t existingSigLen);

// What the verifier must find in a file a signature was just placed in.
struct PlacedSignature {
  Placement placement = Placement::None;
  // The bytes written.
  ByteSpan signature;
  // The SHA-256 of the code data that was signed.
  ByteSpan codeSha256;
  // What the signature's properties are bound to, when they are bound: the
  // file's bindingDigest(placement) before the signature was placed.
  std::optional<ByteSpan> bound;
};

// Reads the file at path as the verifier reads it and checks that it finds
// `placed` there: the file opens as an ELF file, the signature is looked
// for where it was placed and reads back as written, the code data digests
// to what was signed, the program starts in it, and what the properties
// are bound to is unchanged. The error says which of these failed.
// wholeUpTo as for File::open.
Status checkPlaced(const std::string& path, const PlacedSignature& placed,
                   std::uint64_t wholeUpTo = 0);

// The reasons checkPlaced gives.
inline constexpr const char* kPlacedUnreadable = "the signed file no longer reads as an ELF file";
inline constexpr const char* kPlacedElsewhere = "the signature would be looked for elsewhere";
inline constexpr const char* kPlacedReadsBack = "the signature does not read back as written";
inline constexpr const char* kPlacedCodeChanged = "the signed code changed";
inline constexpr const char* kPlacedEntry = "the entry point lies outside the signed code";
inline constexpr const char* kPlacedBindingChanged =
    "the content the properties are bound to changed";

// None when path is a regular file that opens as an ELF file, otherwise
// "not a elf file". Never opens anything but a regular file.
Status isElfFile(const std::string& path);

}  // namespace quorin::elf
