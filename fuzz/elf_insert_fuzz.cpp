// Runs the section insertion on arbitrary bytes: every input must end in
// success or an error value, never a crash, a read out of bounds or an
// allocation the input merely claims. Input and output live in memory
// files, so gaps the layout leaves become holes rather than disk space.
// The insertion in place (planned front included) runs on the same bytes
// and must agree with the copy: same outcome, same bytes.
//
// And the signer's round trip: a signature placed where the signer places
// it (a section, or appended), then read back as the verifier reads it.
// The file either verifies or, refused, gets every byte back.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/mem_file.h"
#include "pkg/elf/elf.h"
#include "pkg/elf/insert.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/undo.h"

namespace {

// A file of its own for the run in place, which opens its path without
// following links (so not /proc/self/fd/N); removed after each input.
struct ScratchFile {
  explicit ScratchFile(const char* name)
      : path(std::string("/dev/shm/quorin-fuzz-") + name + "-" + std::to_string(::getpid())) {}
  std::string path;
  ~ScratchFile() { ::unlink(path.c_str()); }
};

std::vector<std::uint8_t> contents(const std::string& path) {
  std::vector<std::uint8_t> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::uint8_t buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  ::close(fd);
  return out;
}

bool writeAll(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  return written;
}

// What the signer knows before it places a signature; nullopt where it
// would refuse the file before asking for one.
struct BeforeSigning {
  quorin::elf::Placement placement;
  quorin::Bytes code, bound;
};
std::optional<BeforeSigning> beforeSigning(const quorin::elf::File& file) {
  if (!file.entryInCodeData()) return std::nullopt;
  const auto placement = file.placementToWrite();
  auto code = file.codeDataSha256();
  auto bound = file.bindingDigest(placement);
  if (!code || !bound) return std::nullopt;
  return BeforeSigning{placement, std::move(*code), std::move(*bound)};
}

// Reads the signed file back; one that would not verify must come back
// byte for byte from the undo log.
void roundTrip(const std::string& path, const BeforeSigning& before,
               const quorin::sys::UndoLog& undo, const std::uint8_t* data, std::size_t size,
               const std::string& sig) {
  quorin::elf::PlacedSignature placed;
  placed.placement = before.placement;
  placed.signature = quorin::asBytes(sig);
  placed.codeSha256 = before.code;
  placed.bound = quorin::ByteSpan(before.bound);
  if (quorin::elf::checkPlaced(path, placed)) return;
  if (!undo.armed()) __builtin_trap();
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const bool restored = static_cast<bool>(undo.restore(fd));
  ::close(fd);
  if (!restored || contents(path) != std::vector<std::uint8_t>(data, data + size)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quorin::fuzz::MemFile in("elf-insert-in");
  static quorin::fuzz::MemFile out("elf-insert-out");
  if (!in.fill(data, size) || !out.fill(nullptr, 0)) return 0;

  auto file = quorin::elf::File::open(in.path);
  if (!file) return 0;
  static const std::string sig = "-----BEGIN PKCS7-----\nMIIB\n-----END PKCS7-----\n";
  static const quorin::Bytes name = {'.', 's', 'i', 'g', 0};
  quorin::elf::SectionInsertion insertion(*file);
  auto result = insertion.insertSection(in.path, out.path, name, quorin::asBytes(sig));
  if (result.ok()) {
    // A written copy must open again.
    (void)quorin::elf::File::open(out.path);
  }

  const std::optional<BeforeSigning> before = beforeSigning(*file);
  if (before && before->placement == quorin::elf::Placement::Appended) {
    // The appended placement: behind the last byte, or over an old one.
    const ScratchFile appended("appended");
    if (!writeAll(appended.path, data, size)) return 0;
    auto target = quorin::elf::File::open(appended.path);
    if (!target) __builtin_trap();
    const auto old = target->appendedSignature();
    const std::uint64_t existing = old ? old->size() : 0;
    quorin::sys::UndoLog undo;
    undo.reset(size);
    int fd = ::open(appended.path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool saved = fd >= 0 && undo.save(fd, size - existing, existing);
    if (fd >= 0) ::close(fd);
    if (saved && quorin::elf::writeAppendedSignature(*target, appended.path, quorin::asBytes(sig),
                                                     static_cast<std::int64_t>(size),
                                                     static_cast<std::int64_t>(existing))) {
      roundTrip(appended.path, *before, undo, data, size, sig);
    }
  }

  const ScratchFile scratch("in-place");
  const std::string& path = scratch.path;
  if (!writeAll(path, data, size)) return 0;
  auto again = quorin::elf::File::open(path);
  if (!again) return 0;
  quorin::elf::SectionInsertion inPlace(*again);
  quorin::elf::SectionInsertion::InPlaceOptions options;
  auto md5 = quorin::sha256::Stream::create(quorin::sha256::Algorithm::kMd5);
  if (!md5) return 0;
  options.digest = &*md5;
  bool digestKnown = true;
  if (auto front = inPlace.planFront(path, name); front) {
    for (const auto& p : *front) {
      if (p.from && *p.from <= size && p.len <= size - *p.from) {
        (void)md5->update(quorin::ByteSpan(data + *p.from, p.len));
      } else if (!p.from && p.bytes.size() == p.len) {
        (void)md5->update(p.bytes);
      } else {
        digestKnown = false;
      }
      options.digestFrom = p.at + p.len;
    }
    options.front = *front;
  }
  quorin::sys::UndoLog undo;
  options.undo = &undo;
  auto placed = inPlace.insertSectionInPlace(path, name, quorin::asBytes(sig), options);
  if (!placed.ok() && placed.error().is(quorin::elf::kTooMuchToMove)) return 0;
  if (placed.ok() != result.ok()) __builtin_trap();
  // A refused insertion writes nothing.
  if (!placed.ok()) {
    if (contents(path) != std::vector<std::uint8_t>(data, data + size)) __builtin_trap();
    return 0;
  }
  const auto got = contents(path);
  if (got != contents(out.path)) __builtin_trap();
  // Holes count: the result never grows past the new section by much.
  if (got.size() > size + sig.size() + quorin::elf::kMaxGrowth) __builtin_trap();
  auto digest = md5->finish();
  auto want = quorin::sha256::Stream::create(quorin::sha256::Algorithm::kMd5);
  if (digestKnown && digest && want && want->update(got)) {
    auto wanted = want->finish();
    if (wanted && *wanted != *digest) __builtin_trap();
  }
  if (before && before->placement == quorin::elf::Placement::Section)
    roundTrip(path, *before, undo, data, size, sig);
  return 0;
}
