// The ELF signing of the unpacked package: the walk, one file at a time, and
// the package's md5sums brought up to date afterwards.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <optional>

#include "cmd/quorin-deb-sign-extend/sign.h"
#include "pkg/binding/binding.h"
#include "pkg/client/sign.h"
#include "pkg/elf/elf.h"
#include "pkg/elf/insert.h"
#include "pkg/ossl/ossl.h"
#include "pkg/random/random.h"
#include "pkg/sha256/md5_sha256.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"
#include "pkg/sys/undo.h"

namespace quorin::sign {
namespace {

constexpr int kFileRetry = 10;
constexpr int kTempNameLength = 10;
constexpr std::uint8_t kSigSection[] = {'.', 's', 'i', 'g', '\0'};
// The read-back check holds files up to this size in memory, so that its
// digests read each byte of them once.
constexpr std::uint64_t kCheckWholeUpTo = 32 << 20;

void say(const std::string& line) { std::cout << line << std::endl; }

// The lowercase hex MD5 a stream has taken, for the package's md5sums.
Result<std::string> md5Hex(sha256::Stream& md5) {
  auto raw = md5.finish();
  if (!raw) return Error("md5: " + raw.error().message());
  return ossl::hexLower(*raw);
}

// Replaces the contents of path by those of from, in place: the file keeps
// its inode (and with it the owner and group the package records), only its
// bytes change, as `cp from path` would do. The MD5 of the new contents is
// taken on the way, so the package's md5sums need not read the file again.
// The file is overwritten and then cut to size rather than truncated first:
// ext4 flushes a file truncated to zero and rewritten when it is closed,
// which costs a disk write per signed file.
Result<std::string> copyInto(const std::string& from, const std::string& path) {
  sys::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error("open " + from + ": " + sys::errnoText(errno));
  sys::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!out) return Error("open " + path + ": " + sys::errnoText(errno));
  auto md5 = sha256::Stream::create(sha256::Algorithm::kMd5);
  if (!md5) return md5.error();
  Bytes block(1 << 20);
  off_t total = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("copy " + from + ": " + sys::errnoText(errno));
    }
    if (n == 0) break;
    if (auto d = md5->update(ByteSpan(block.data(), static_cast<std::size_t>(n))); !d)
      return d.error();
    if (auto w = sys::writeFull(out.get(), block.data(), static_cast<std::size_t>(n)); !w) {
      return Error("copy " + from + ": " + w.error().message());
    }
    total += n;
  }
  if (::ftruncate(out.get(), total) != 0)
    return Error("truncate " + path + ": " + sys::errnoText(errno));
  if (::close(out.release()) != 0) return Error("close " + path + ": " + sys::errnoText(errno));
  return md5Hex(*md5);
}

// The temporary file beside path: a fresh name of 10 random characters. A
// name that is already taken is not reused, so no file of the package is
// truncated and then removed as if it were ours.
std::string makeTempBeside(const std::string& path) {
  const std::string dir = sys::dirPart(path);
  std::string name;
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = dir + random::randomString(kTempNameLength);
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) break;
  }
  // Creating failed for another reason; the section writer reports it.
  return name;
}

// Gives path the modification time it had when `before` was taken.
Status keepTime(const std::string& path, const struct stat& before) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error("set time of " + path + ": " + sys::errnoText(errno));
  }
  return okStatus();
}

using Piece = elf::SectionInsertion::Piece;

// The block in which the file is read once for both digests: small enough
// to stay in the processor's cache between the copy and the two digests.
constexpr std::size_t kFrontBlock = 128 << 10;

// One read of the front of a file to be signed feeds both digests that can
// be taken before the signature is known: the SHA-256 of the code data,
// which is sent for signing, and the MD5 of the signed file as far as its
// front goes, for the package's md5sums. Returns nullopt, having read and
// digested nothing, when the code does not lie inside the front in
// ascending order or the front moves bytes; the caller then digests apart.
Result<std::optional<Bytes>> digestFront(int fd, const std::vector<sha256::FileRange>& code,
                                         const std::vector<Piece>& front, sha256::Stream& md5) {
  std::uint64_t end = 0;
  for (const auto& p : front) {
    if (p.at != end || (p.from && *p.from != p.at) || (p.bytes.size() != p.len && !p.bytes.empty()))
      return std::optional<Bytes>();
    end += p.len;
  }
  std::uint64_t codeEnd = 0;
  for (const auto& r : code) {
    if (r.offset < codeEnd || r.len > end || r.offset > end - r.len) return std::optional<Bytes>();
    codeEnd = r.offset + r.len;
  }
  // The two digests are taken from the one read (see Md5Sha256): the pieces
  // of each block for the one and for the other are handed over in pairs.
  auto both = sha256::Md5Sha256::create(md5);
  if (!both) return both.error();

  Bytes block(kFrontBlock);
  static constexpr std::uint8_t kZeros[kFrontBlock] = {};
  std::size_t piece = 0, range = 0;
  std::vector<ByteSpan> forSha, forMd5;
  for (std::uint64_t at = 0; at < end;) {
    forSha.clear();
    forMd5.clear();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - at));
    RETURN_IF_ERROR(sys::preadFull(fd, block.data(), n, static_cast<off_t>(at)));
    const std::uint64_t blockEnd = at + n;
    auto slice = [&](std::uint64_t from, std::uint64_t to) {
      return ByteSpan(block).subspan(static_cast<std::size_t>(from - at),
                                     static_cast<std::size_t>(to - from));
    };
    for (; range < code.size() && code[range].offset < blockEnd; ++range) {
      const auto& r = code[range];
      const std::uint64_t from = std::max(r.offset, at), to = std::min(r.offset + r.len, blockEnd);
      if (from < to) forSha.push_back(slice(from, to));
      if (r.offset + r.len > blockEnd) break;  // goes on in the next block
    }
    for (; piece < front.size() && front[piece].at < blockEnd; ++piece) {
      const Piece& p = front[piece];
      const std::uint64_t from = std::max(p.at, at), to = std::min(p.at + p.len, blockEnd);
      ByteSpan bytes = p.from             ? slice(from, to)
                       : !p.bytes.empty() ? p.bytes.subspan(static_cast<std::size_t>(from - p.at),
                                                            static_cast<std::size_t>(to - from))
                                          : ByteSpan(kZeros, static_cast<std::size_t>(to - from));
      forMd5.push_back(bytes);
      if (p.at + p.len > blockEnd) break;  // goes on in the next block
    }
    for (std::size_t i = 0; i < std::max(forSha.size(), forMd5.size()); ++i) {
      RETURN_IF_ERROR(both->update(i < forMd5.size() ? forMd5[i] : ByteSpan(),
                                   i < forSha.size() ? forSha[i] : ByteSpan()));
    }
    at = blockEnd;
  }
  auto digest = both->finishSha256();
  if (!digest) return digest.error();
  return std::optional<Bytes>(std::move(*digest));
}

// The inodes signed so far: a second name of a hard-linked file already
// holds the signed bytes.
using Signed = std::map<std::pair<dev_t, ino_t>, std::string>;

Status walk(const std::string& root, const std::string& rel, const SignConfig& cfg,
            std::vector<SignedFile>& changed, Signed& done) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  auto names = sys::listDir(dir);
  if (!names) return okStatus();  // an unreadable directory has nothing to visit
  for (const auto& name : *names) {
    const std::string relPath = rel.empty() ? name : rel + "/" + name;
    const std::string path = root + "/" + relPath;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walk(root, relPath, cfg, changed, done); !s) return s;
      continue;
    }
    // Symbolic links, pipes, sockets and devices never reach the ELF test:
    // opening a named pipe would block.
    if (!S_ISREG(st.st_mode)) continue;
    if (sys::interrupted()) return Error(kInterrupted);
    if (auto it = done.find({st.st_dev, st.st_ino}); it != done.end()) {
      changed.push_back({relPath, it->second});
      continue;
    }
    if (!elf::isElfFile(path)) continue;
    // The package records a time for every path: the signed file and its
    // directory (where a temporary file may come and go) keep theirs.
    struct stat dirSt {};
    const bool dirKnown = ::lstat(dir.c_str(), &dirSt) == 0;
    std::string md5;
    if (auto s = clientSign(path, cfg, &md5, relPath); !s) {
      if (sys::interrupted()) return Error(kInterrupted);
      return s;
    }
    if (auto s = keepTime(path, st); !s) return s;
    if (dirKnown) {
      if (auto s = keepTime(dir, dirSt); !s) return s;
    }
    if (st.st_nlink > 1) done.emplace(std::make_pair(st.st_dev, st.st_ino), md5);
    changed.push_back({relPath, std::move(md5)});
  }
  return okStatus();
}

}  // namespace

client::Environment serviceEnvironment() {
  auto env = client::defaultEnvironment();
  env.cancelled = [] { return sys::interrupted() != 0; };
  return env;
}

Result<std::vector<SignedFile>> elfSign(const std::string& root, const SignConfig& cfg) {
  std::vector<SignedFile> changed;
  Signed done;
  if (auto s = walk(root, "", cfg, changed, done); !s) return s.error();
  return changed;
}

namespace {

// Signing one ELF file, step by step: the digests, the signature from the
// service, then one of three ways of placing it (appended; a section
// inserted in the file itself; a section inserted into a copy beside it,
// copied back), each read back before the file is accepted. Every step
// that fails has said why on standard output and returns false; the file
// then keeps every byte it had.
class FileSigner {
 public:
  FileSigner(const std::string& path, const SignConfig& cfg, std::string_view shown,
             elf::File& file)
      : path_(path),
        cfg_(cfg),
        shown_(shown),
        name_(shown.empty() ? path : std::string(shown)),
        file_(file),
        insertion_(file) {}
  ~FileSigner() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  FileSigner(const FileSigner&) = delete;
  FileSigner& operator=(const FileSigner&) = delete;

  bool sign(std::string* md5Out);
  // The step that failed and why, for the run's line on standard error.
  const std::string& failure() const { return failure_; }

 private:
  const std::string& name() const { return name_; }
  // Notes the first failure (the step, ": ", its cause); returns false.
  bool fail(const std::string& step, const std::string& cause);
  bool failSigning(const std::string& cause) { return fail("signing " + name(), cause); }
  bool failWriting(const std::string& cause) {
    return fail("writing the signature into " + name(), cause);
  }
  // A file that cannot verify once signed: one line, and nothing of it
  // changed.
  void unverifiable(std::string_view reason);
  // The code digest, and for a new section the MD5 of the signed file's
  // front from the same read.
  bool takeDigests();
  // The signature of the code digest, with the properties bound to the
  // file where properties are given.
  bool requestSignature();
  // Reads the written file back; a file that would not verify gets its old
  // bytes back from the undo log.
  bool checkWritten(const std::string& written);
  bool placeAppended();
  // Returns false with *tooMuch set when the insertion would move too much
  // of the file, and the copy beside it is to be used instead.
  bool insertInPlace(std::string* md5Out, bool* tooMuch);
  bool insertIntoCopy(std::string* md5Out);

  const std::string& path_;
  const SignConfig& cfg_;
  std::string_view shown_;
  std::string name_;  // shown_, else path_
  elf::File& file_;
  elf::SectionInsertion insertion_;
  struct stat st_ {};
  elf::Placement placement_ = elf::Placement::None;
  std::optional<sha256::Stream> md5_;
  std::optional<Bytes> digest_;
  std::vector<Piece> front_;
  std::optional<Bytes> bound_;
  Bytes pem_;
  elf::PlacedSignature placed_;
  sys::UndoLog undo_;
  std::string temp_;
  std::string failure_;
};

const ByteSpan kSigName(kSigSection, sizeof kSigSection);

bool FileSigner::fail(const std::string& step, const std::string& cause) {
  if (failure_.empty()) failure_ = step + ": " + cause;
  return false;
}

void FileSigner::unverifiable(std::string_view reason) {
  std::string line(kUnverifiablePrefix);
  line += name();
  line += ": ";
  line += reason;
  say(line);
  (void)failSigning("would not verify once signed: " + std::string(reason));
}

bool FileSigner::takeDigests() {
  auto md5 = sha256::Stream::create(sha256::Algorithm::kMd5);
  if (!md5) {
    say(md5.error().message());
    return failSigning(md5.error().message());
  }
  md5_.emplace(std::move(*md5));
  // For a new section, one read of the file takes the code digest and the
  // MD5 of the signed file's front together; else (or when that cannot
  // be) the code digest is streamed on its own, without holding a large
  // library's code in memory.
  if (placement_ != elf::Placement::Appended) {
    auto planned = insertion_.planFront(path_, kSigName);
    auto code = file_.codeDataRanges();
    if (planned && code) {
      auto both = digestFront(file_.fd(), *code, *planned, *md5_);
      if (!both) return fail("reading " + name(), both.error().message());
      if (*both) {
        digest_ = std::move(**both);
        front_ = std::move(*planned);
      }
    }
  }
  if (!digest_) {
    auto alone = file_.codeDataSha256();
    if (!alone) return fail("reading " + name(), alone.error().message());
    digest_ = std::move(*alone);
  }
  return true;
}

bool FileSigner::requestSignature() {
  const bool appended = placement_ == elf::Placement::Appended;
  client::PKCS7Req req;
  if (!requestOptions().extend.empty()) {
    // An appended signature sits behind everything a bundle's runtime
    // reads, its payload included: all of that is bound. A section
    // insertion rewrites what follows the loaded sections, so there the
    // binding covers what the loader reads.
    auto image = file_.bindingDigest(placement_);
    if (!image) {
      say(image.error().message());
      return fail("reading " + name(), image.error().message());
    }
    bound_ = *image;
    auto properties =
        boundProperties(appended ? binding::forElfFile(*image) : binding::forElf(*image));
    if (!properties) {
      say(properties.error().message());
      return failSigning(properties.error().message());
    }
    req.packageInfo = std::move(*properties);
  }
  req.certNumber = cfg_.certNumber;
  req.data = ossl::base64Encode(*digest_);
  req.tsaType = tsaType(requestOptions().tsa);
  auto service = client::newSignService(serviceConfig(cfg_, kFileRetry), serviceEnvironment());
  auto signData = service.pkcs7Sign(cfg_.host, {}, req);
  if (!signData) {
    noteServiceFailure(service);
    if (!sys::interrupted()) say(signData.error().message());
    return failSigning(signData.error().message());
  }
  auto pem = ossl::base64Decode(*signData);
  if (!pem) {
    say("DecodeString error");
    return failSigning("the signing service's answer is not Base64: " + pem.error().message());
  }
  // A success that carries no signature would leave the file unsigned.
  if (!holdsSignature(*pem)) {
    say(kNoSignature);
    return failSigning(kNoSignature);
  }
  pem_ = std::move(*pem);
  placed_.placement = placement_;
  placed_.signature = pem_;
  placed_.codeSha256 = *digest_;
  if (bound_) placed_.bound = ByteSpan(*bound_);
  return true;
}

bool FileSigner::checkWritten(const std::string& written) {
  auto checked = elf::checkPlaced(written, placed_, kCheckWholeUpTo);
  if (checked) return true;
  if (undo_.armed()) {
    sys::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || !undo_.restore(fd.get())) {
      say("restore " + path_ + ": the file could not be given its old bytes back");
      return failWriting("the file could not be given its old bytes back");
    }
  }
  unverifiable(checked.error().message());
  return false;
}

bool FileSigner::placeAppended() {
  // An appended signature replaces the old one or goes behind the last
  // byte: only what lies from there on changes.
  std::int64_t existing = 0;
  if (auto sig = file_.appendedSignature()) existing = static_cast<std::int64_t>(sig->size());
  {
    sys::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    undo_.reset(static_cast<std::uint64_t>(st_.st_size));
    const auto keep = static_cast<std::uint64_t>(st_.st_size - existing);
    if (!fd) {
      say("UpdateSignV2 error");
      return fail("reading " + name(), sys::errnoText(errno));
    }
    if (auto saved = undo_.save(fd.get(), keep, static_cast<std::uint64_t>(existing)); !saved) {
      say("UpdateSignV2 error");
      return fail("reading " + name(), saved.error().message());
    }
  }
  if (auto written = elf::writeAppendedSignature(file_, path_, pem_, st_.st_size, existing);
      !written) {
    say("UpdateSignV2 error");
    return failWriting(written.error().message());
  }
  return checkWritten(path_);
}

bool FileSigner::insertInPlace(std::string* md5Out, bool* tooMuch) {
  // In the file itself: only what lies behind its loaded sections is
  // rewritten, and the MD5 for the package's md5sums is completed on the
  // way.
  elf::SectionInsertion::InPlaceOptions inPlace;
  inPlace.digest = &*md5_;
  if (!front_.empty()) inPlace.digestFrom = front_.back().at + front_.back().len;
  inPlace.front = std::move(front_);
  inPlace.undo = &undo_;
  Status inserted = insertion_.insertSectionInPlace(path_, kSigName, pem_, inPlace);
  if (!inserted && inserted.error().is(elf::kFrontChanged)) {
    // Laid out differently than planned: the MD5 starts over.
    auto md5 = sha256::Stream::create(sha256::Algorithm::kMd5);
    if (!md5) {
      say(md5.error().message());
      return failSigning(md5.error().message());
    }
    md5_.emplace(std::move(*md5));
    inPlace = {};
    inPlace.digest = &*md5_;
    inPlace.undo = &undo_;
    inserted = insertion_.insertSectionInPlace(path_, kSigName, pem_, inPlace);
  }
  if (!inserted && inserted.error().is(elf::kTooMuchToMove)) {
    *tooMuch = true;
    return false;
  }
  for (std::string_view notice : insertion_.notices()) std::cout << notice << std::flush;
  if (!inserted) {
    // Cut short while writing: what was written is taken back.
    if (undo_.armed()) {
      sys::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd) (void)undo_.restore(fd.get());
    }
    say("updateSection error");
    return failWriting(inserted.error().message());
  }
  if (!checkWritten(path_)) return false;
  auto hex = md5Hex(*md5_);
  if (!hex) {
    say(hex.error().message());
    return failSigning(hex.error().message());
  }
  if (md5Out) *md5Out = std::move(*hex);
  return true;
}

bool FileSigner::insertIntoCopy(std::string* md5Out) {
  // Large non-loaded sections (debugging data, say) behind the code: a
  // copy beside the file, copied back.
  temp_ = makeTempBeside(path_);
  Status inserted = insertion_.insertSection(path_, temp_, kSigName, pem_);
  for (std::string_view notice : insertion_.notices()) std::cout << notice << std::flush;
  if (!inserted) {
    say("updateSection error");
    return failWriting(inserted.error().message());
  }
  if (!checkWritten(temp_)) return false;
  auto copied = copyInto(temp_, path_);
  if (!copied) {
    say("copy signFile error");
    return failWriting(copied.error().message());
  }
  if (md5Out) *md5Out = std::move(*copied);
  return true;
}

bool FileSigner::sign(std::string* md5Out) {
  if (::fstat(file_.fd(), &st_) != 0) {
    say("");
    return fail("reading " + name(), sys::errnoText(errno));
  }
  placement_ = file_.placementToWrite();
  // The verifier refuses a program that starts outside its signed code,
  // whatever the signature: no signature is asked for.
  if (!file_.entryInCodeData()) {
    unverifiable(elf::kPlacedEntry);
    return false;
  }
  if (!takeDigests() || !requestSignature()) return false;
  if (placement_ == elf::Placement::Appended) return placeAppended();
  bool tooMuch = false;
  if (!insertInPlace(md5Out, &tooMuch) && !(tooMuch && insertIntoCopy(md5Out))) return false;
  // Writing may have cleared the set-user-ID and set-group-ID bits.
  if (::fchmod(file_.fd(), st_.st_mode & 07777) != 0) {
    say("Chmod error");
    return failWriting(sys::errnoText(errno));
  }
  return true;
}

}  // namespace

Status clientSign(const std::string& path, const SignConfig& cfg, std::string* md5Out,
                  std::string_view shown) {
  const std::string name = shown.empty() ? path : std::string(shown);
  auto opened = elf::File::open(path);
  if (!opened) {
    // The reader's own text, without a line end, as the file's only line.
    std::cout << opened.error().message() << std::flush;
    return Error(kElfSignError, "reading " + name + ": " + opened.error().message());
  }
  FileSigner signer(path, cfg, shown, *opened);
  if (!signer.sign(md5Out)) {
    return Error(kElfSignError,
                 signer.failure().empty() ? "signing " + name + ": failed" : signer.failure());
  }
  return okStatus();
}

namespace {

Result<std::string> md5File(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error("open " + path + ": " + sys::errnoText(errno));
  auto md5 = sha256::Stream::create(sha256::Algorithm::kMd5);
  if (!md5) return md5.error();
  if (auto s = md5->updateFromFile(fd.get(), 0, sha256::kToEnd); !s) {
    return Error("read " + path + ": " + s.error().message());
  }
  return md5Hex(*md5);
}

// The file name of an md5sum line after the digest and its separator;
// a line that starts with "\" carries an escaped name.
std::string unescapeName(std::string_view name, bool escaped) {
  if (!escaped) return std::string(name);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size()) {
      ++i;
      out += name[i] == 'n' ? '\n' : name[i];
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace

Status updateMd5sums(const std::string& root, const std::vector<SignedFile>& changed) {
  const std::string path = root + "/DEBIAN/md5sums";
  struct stat st {};
  if (changed.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return okStatus();
  auto content = sys::readFile(path);
  if (!content) return content.error();
  std::map<std::string, std::string> wanted;
  for (const auto& f : changed) wanted.emplace(f.path, f.md5);

  std::string text(content->begin(), content->end());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool touched = false;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::size_t end = eol == std::string::npos ? text.size() : eol;
    std::string line = text.substr(pos, end - pos);
    const bool escaped = !line.empty() && line[0] == '\\';
    const std::size_t at = escaped ? 1 : 0;
    // "<32 hex>  name" or "<32 hex> *name"
    if (line.size() > at + 34 && line.find_first_not_of("0123456789abcdefABCDEF", at) == at + 32 &&
        line[at + 32] == ' ' && (line[at + 33] == ' ' || line[at + 33] == '*')) {
      std::string name = unescapeName(std::string_view(line).substr(at + 34), escaped);
      if (name.starts_with("./")) name.erase(0, 2);
      if (auto it = wanted.find(name); it != wanted.end()) {
        // Files signed in the appended placement were changed in place; their
        // digest is taken now.
        std::string md5 = it->second;
        if (md5.empty()) {
          auto computed = md5File(root + "/" + name);
          if (!computed) return computed.error();
          md5 = std::move(*computed);
        }
        line.replace(at, 32, md5);
        touched = true;
      }
    }
    out += line;
    if (eol != std::string::npos) out += '\n';
    pos = end + 1;
  }
  if (!touched) return okStatus();
  // Rewritten in place, so the file keeps the owner and mode the package
  // gave it, and given its time back, as the package records it.
  sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Error("open " + path + ": " + sys::errnoText(errno));
  if (auto w = sys::writeFull(fd.get(), out.data(), out.size()); !w) return w.error();
  if (::ftruncate(fd.get(), static_cast<off_t>(out.size())) != 0) {
    return Error("truncate " + path + ": " + sys::errnoText(errno));
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd.get(), times) != 0)
    return Error("set time of " + path + ": " + sys::errnoText(errno));
  if (::close(fd.release()) != 0) return Error("close " + path + ": " + sys::errnoText(errno));
  return okStatus();
}

}  // namespace quorin::sign
