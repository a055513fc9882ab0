/*
 * Runs the start-up step: polls the kernel's entropy count until it is high enough or the time is
 * up, then registers two media types. startUp collects failures as text instead of stopping,
 * waitForEntropy repeats entropyAvailable against a deadline, and entropyAvailable reads and
 * strictly parses a one-number file. On systems other than Linux the wait returns at once with
 * kErrUnsupportedOS, which startUp drops silently.
 */
#include "pkg/time3161/entropy.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "pkg/time3161/mime.h"

namespace quorin::time3161 {

const ErrorTag kErrUnsupportedOS{"Unsupported OS. Only Linux is supported"};
const ErrorTag kErrEntropyTimeout{"Timed out waiting for sufficient entropy"};

namespace {

#ifdef __linux__
constexpr bool kLinux = true;
#else
constexpr bool kLinux = false;
#endif

Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  // The kernel file is a handful of bytes; a larger file is not the one we want.
  constexpr std::size_t kLimit = 4096;
  // One byte over the limit, so that a file of exactly 4096 bytes passes and a longer one is
  // noticed.
  std::string text(kLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; badbit
  // is what marks a read error.
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kLimit) return Error("read " + path + ": file too large");
  return text;
}

// The file's text for a message: quoted, control characters escaped, so
// the message stays on one line.
std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // unsigned char keeps bytes from 0x80 up positive for the comparisons and the kHex index. A tab
  // comes out as \x09.
  for (unsigned char c : s.substr(0, 64)) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + (s.size() > 64 ? "...\"" : "\"");
}

}  // namespace

Result<std::int64_t> entropyAvailable(const std::string& path) {
  if (!kLinux) return kErrUnsupportedOS;
  auto text = readWhole(path);
  if (!text) return text.error();
  std::string_view s = *text;
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  std::string_view digits = s;
  // from_chars accepts a minus but no plus, so one leading plus is removed here; the last test
  // below then refuses "+-5".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Error("entropy count " + quoted(s) + ": value out of range");
  }
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (s.size() != digits.size() && digits.front() == '-')) {
    return Error("entropy count " + quoted(s) + ": not a decimal number");
  }
  return value;
}

Status waitForEntropy(const std::string& path, std::chrono::milliseconds timeout) {
  if (!kLinux) return kErrUnsupportedOS;
  // A deadline rather than a timer thread: the wait is over at once on any
  // machine with entropy, and every start of the verifier pays for it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto count = entropyAvailable(path);
    if (!count) return count.error();
    // Tested before the deadline, so even a zero timeout reads the count once and can succeed.
    if (*count > kEntropyThreshold) return okStatus();
    if (std::chrono::steady_clock::now() >= deadline) return kErrEntropyTimeout;
    std::this_thread::sleep_for(kEntropyPollInterval);
  }
}

Status setMimeTypes() {
  if (auto s = mime::addExtensionType(".tsq", "application/timestamp-query"); !s) return s;
  return mime::addExtensionType(".tsr", "application/timestamp-reply");
}

std::vector<std::string> startUp(const std::string& entropyPath,
                                 std::chrono::milliseconds timeout) {
  std::vector<std::string> problems;
  if (auto s = waitForEntropy(entropyPath, timeout); !s && !s.error().is(kErrUnsupportedOS)) {
    problems.push_back(s.error().message());
  }
  // Runs whatever the wait returned, so the media types are registered even after a timeout.
  if (auto s = setMimeTypes(); !s) problems.push_back(s.error().message());
  return problems;
}

std::vector<std::string> startUp() { return startUp(kEntropyAvailPath, kEntropyTimeout); }

}  // namespace quorin::time3161
