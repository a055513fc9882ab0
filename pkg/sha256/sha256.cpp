#include "pkg/sha256/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <thread>

#include "pkg/ossl/ossl.h"

namespace quorin::sha256 {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool hashInto(EVP_MD_CTX* ctx, ByteSpan data) {
  return EVP_DigestUpdate(ctx, data.data(), data.size()) == 1;
}

bool rawDigest(ByteSpan data, std::uint8_t* out) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out, &len, ossl::digest("SHA256"), nullptr) == 1;
}

}  // namespace

Result<Output> doSha256(const Input& input, int mode) {
  if (std::holds_alternative<std::monostate>(input)) return Error(kInputError);
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), ossl::digest("SHA256"), nullptr) != 1) {
    return Error(kHashFileError);
  }
  if (const auto* buf = std::get_if<ByteSpan>(&input)) {
    if (!hashInto(ctx.get(), *buf)) return Error(kHashFileError);
  } else {
    const auto& path = std::get<FilePath>(input).path;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Error(kOpenError);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Bytes block(kReadBlock);
    for (;;) {
      ssize_t n = ::read(fd.get(), block.data(), block.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(kHashFileError);
      }
      if (n == 0) break;
      if (!hashInto(ctx.get(), ByteSpan(block.data(), static_cast<std::size_t>(n)))) {
        return Error(kHashFileError);
      }
    }
  }
  if (mode != kHex && mode != kRaw) return Error(kHashFileError);
  Bytes digest(32);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return Error(kHashFileError);
  if (mode == kHex) return Output(ossl::hexLower(digest));
  return Output(std::move(digest));
}

struct Stream::State {
  ossl::MdCtx ctx;
  Bytes buffer;
};

Stream::Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

Result<Stream> Stream::create() {
  Stream s;
  s.state_ = std::make_unique<State>();
  s.state_->ctx.reset(EVP_MD_CTX_new());
  if (!s.state_->ctx || EVP_DigestInit_ex(s.state_->ctx.get(), ossl::digest("SHA256"), nullptr) != 1) {
    return Error(kHashFileError);
  }
  return s;
}

Status Stream::update(ByteSpan data) {
  if (!hashInto(state_->ctx.get(), data)) return Error(kHashFileError);
  return okStatus();
}

Status Stream::updateFromFile(int fd, std::uint64_t offset, std::uint64_t len) {
  if (len == 0) return okStatus();
  // The buffer grows to the largest piece asked for, up to one block.
  const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(len, kReadBlock));
  if (state_->buffer.size() < piece) state_->buffer.resize(piece);
  Bytes& buf = state_->buffer;
  for (std::uint64_t done = 0; done < len;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - done));
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(offset + done + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error(kHashFileError);
      got += static_cast<std::size_t>(n);
    }
    if (!hashInto(state_->ctx.get(), ByteSpan(buf.data(), want))) return Error(kHashFileError);
    done += want;
  }
  return okStatus();
}

Result<Bytes> Stream::finish() {
  Bytes digest(32);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &len) != 1) return Error(kHashFileError);
  return digest;
}

Result<Bytes> Sha256(ByteSpan data) {
  auto r = doSha256(Input(data), kRaw);
  if (!r) return r.error();
  return std::get<Bytes>(std::move(*r));
}

Result<std::string> Sha256ToString(ByteSpan data) {
  auto r = doSha256(Input(data), kHex);
  if (!r) return r.error();
  return std::get<std::string>(std::move(*r));
}

Result<std::string> Sha256FileToString(const std::string& path) {
  auto r = doSha256(Input(FilePath{path}), kHex);
  if (!r) return r.error();
  return std::get<std::string>(std::move(*r));
}

ChunkList makeChunk(ByteSpan data) {
  std::size_t n = data.size() / kChunkSize + (data.size() % kChunkSize ? 1 : 0);
  return ChunkList(n);
}

Result<ChunkList> calcChunkHash(ByteSpan data, unsigned workers) {
  ChunkList slots = makeChunk(data);
  const std::size_t n = slots.size();
  if (n == 0) return Error("chunk sha256: empty input");
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, n));

  // Each worker claims the next chunk index and writes only that slot; the
  // joins order every slot write before the caller reads the list.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      std::size_t start = i * kChunkSize;
      std::size_t len = std::min(kChunkSize, data.size() - start);
      slots[i].resize(32);
      if (!rawDigest(data.subspan(start, len), slots[i].data())) failed = true;
    }
  };
  std::vector<std::jthread> pool;
  pool.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  pool.clear();
  if (failed) return Error("chunk sha256: digest failed");
  return slots;
}

Result<Bytes> ChunkSha256(ByteSpan data, unsigned workers) {
  auto slots = calcChunkHash(data, workers);
  if (!slots) return slots.error();
  Bytes joined;
  joined.reserve(slots->size() * 32);
  for (const auto& s : *slots) joined.insert(joined.end(), s.begin(), s.end());
  return Sha256(joined);
}

}  // namespace quorin::sha256
