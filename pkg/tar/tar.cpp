/*
 * Walks a tar archive block by block, turning headers into entries while passing over file
 * contents. list pulls 512-byte headers from a Source, checks them, and holds a long name or pax
 * time until the next ordinary header takes it. Contents and metadata are padded to whole blocks,
 * so reads and skips must add up exactly or the next header would be read from the wrong place.
 * Source hides whether the bytes come from a descriptor or from memory; both are consumed forward.
 */
#include "pkg/tar/tar.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "pkg/sys/sys.h"

namespace quorin::tar {
namespace {

constexpr std::size_t kBlock = 512;
// Long names and pax records are read whole; real ones are far smaller.
constexpr std::uint64_t kMaxMeta = 1 << 20;

// Contents fill whole blocks: 0 stays 0, 1 and 512 become 512, and 513 becomes 1024.
std::uint64_t padded(std::uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// A numeric header field: octal digits between optional leading blanks and a
// NUL or blank, or GNU's base-256 form (first byte 0x80) for large values.
std::optional<std::uint64_t> number(const std::uint8_t* f, std::size_t n) {
  if (f[0] == 0x80) {
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (v >> 56) return std::nullopt;
      v = v << 8 | f[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < n && f[i] == ' ') ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
    // Stops while v * 8 + 7 still fits, which keeps octal results below 2^63. The field "0000644"
    // followed by a NUL gives 420.
    if (v >> 60) return std::nullopt;
    v = v * 8 + (f[i] - '0');
  }
  if (i < n && f[i] != 0 && f[i] != ' ') return std::nullopt;
  if (digits == 0) return std::nullopt;
  return v;
}

// A name that fills its field has no NUL after it, so the search is bounded by n and the full
// width is then taken.
std::string field(const std::uint8_t* f, std::size_t n) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(f, 0, n));
  return std::string(reinterpret_cast<const char*>(f), end ? static_cast<std::size_t>(end - f) : n);
}

bool checksumOk(const std::uint8_t* h) {
  auto stored = number(h + 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  // The checksum is defined with its own eight bytes, 148 to 155, counted as blanks, so they add 8
  // * 32 = 256 here whatever they hold.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == *stored;
}

// "mtime=1700000000.25": whole seconds and nanoseconds.
std::optional<std::pair<std::int64_t, std::int64_t>> paxTime(std::string_view v) {
  bool negative = !v.empty() && v[0] == '-';
  if (negative) v.remove_prefix(1);
  std::int64_t sec = 0, nsec = 0;
  std::size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    if (sec > (INT64_MAX - 9) / 10) return std::nullopt;
    sec = sec * 10 + (v[i] - '0');
  }
  if (i == 0) return std::nullopt;
  if (i < v.size()) {
    if (v[i] != '.') return std::nullopt;
    // The first fraction digit is worth 100000000 ns and each later one a tenth of that; after
    // nine digits scale is 0, so further digits are checked but add nothing. ".25" gives
    // 250000000.
    std::int64_t scale = 100000000;
    for (++i; i < v.size(); ++i) {
      if (v[i] < '0' || v[i] > '9') return std::nullopt;
      nsec += (v[i] - '0') * scale;
      scale /= 10;
    }
  }
  // nsec stays within 0 to 999999999, so a negative time with a fraction moves down one second:
  // "-1.25" becomes -2 s and 750000000 ns.
  if (negative) {
    sec = -sec;
    if (nsec) {
      sec -= 1;
      nsec = 1000000000 - nsec;
    }
  }
  return std::make_pair(sec, nsec);
}

// A pax "mtime": seconds and nanoseconds.
struct PaxTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
};

// The "path" and "mtime" records of a pax extended header.
Status readPax(std::string_view text, std::optional<std::string>& path,
               std::optional<PaxTime>& mtime) {
  while (!text.empty()) {
    std::size_t len = 0, i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      len = len * 10 + static_cast<std::size_t>(text[i] - '0');
      if (len > text.size()) return Error("tar: bad pax record");
    }
    if (i == 0 || i >= text.size() || text[i] != ' ' || len <= i + 1 || len > text.size() ||
        text[len - 1] != '\n') {
      return Error("tar: bad pax record");
    }
    // The length counts the whole record with its own digits, the blank and the newline. In "12
    // path=a/b" plus newline, i is 2 and rec is the 8 characters from position 3.
    std::string_view rec = text.substr(i + 1, len - i - 2);
    text.remove_prefix(len);
    auto eq = rec.find('=');
    if (eq == std::string_view::npos) return Error("tar: bad pax record");
    auto key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") {
      path = std::string(value);
    } else if (key == "mtime") {
      auto t = paxTime(value);
      if (!t) return Error("tar: bad pax mtime");
      mtime = PaxTime{t->first, t->second};
    }
  }
  return okStatus();
}

Result<std::string> readMeta(Source& in, std::uint64_t size) {
  if (size > kMaxMeta) return Error("tar: extended header too large");
  std::string text(static_cast<std::size_t>(size), '\0');
  if (size) {
    if (auto s = in.read(text.data(), text.size(), nullptr); !s)
      return Error("tar: " + s.error().message());
  }
  // 600 bytes of text leave 424 bytes of padding, which must be consumed before the next header is
  // read.
  if (auto s = in.skip(padded(size) - size); !s) return Error("tar: " + s.error().message());
  return text;
}

Type typeOf(char flag) {
  switch (flag) {
    case '0':
    case '\0':
    case '7':
      return Type::kFile;
    case '1':
      return Type::kHardLink;
    case '2':
      return Type::kSymlink;
    case '5':
      return Type::kDirectory;
    default:
      return Type::kOther;
  }
}

}  // namespace

Status Source::read(void* buf, std::size_t n, bool* atEnd) {
  if (fd_ >= 0) return sys::readFull(fd_, buf, n, atEnd);
  // atEnd tells an end on a boundary from a cut: it is true when nothing is left and false when
  // some bytes remain but too few.
  if (atEnd) *atEnd = data_.empty() && n > 0;
  if (n > data_.size()) return Error("read: unexpected end of file");
  std::memcpy(buf, data_.data(), n);
  data_ = data_.subspan(n);
  return okStatus();
}

Status Source::skip(std::uint64_t n) {
  if (fd_ >= 0) return sys::skipBytes(fd_, n);
  if (n > data_.size()) return Error("read: unexpected end of file");
  data_ = data_.subspan(static_cast<std::size_t>(n));
  return okStatus();
}

Result<std::vector<Entry>> list(Source& in) {
  std::vector<Entry> out;
  std::optional<std::string> longName;
  std::optional<PaxTime> paxMtime;
  std::uint8_t h[kBlock];
  for (;;) {
    bool atEnd = false;
    if (auto s = in.read(h, kBlock, &atEnd); !s) {
      // A stream may stop without a zero block, but not while a long name or pax time still waits
      // for its entry.
      if (atEnd && !longName && !paxMtime) return out;
      return Error("tar: " + s.error().message());
    }
    // Must come before the checksum test, which a zero block fails because its checksum field has
    // no digits.
    if (std::all_of(h, h + kBlock, [](std::uint8_t b) { return b == 0; })) return out;
    if (!checksumOk(h)) return Error("tar: header checksum mismatch");
    auto size = number(h + 124, 12);
    auto mtime = number(h + 136, 12);
    if (!size || !mtime) return Error("tar: bad number in header");
    const char flag = static_cast<char>(h[156]);
    if (flag == 'L' || flag == 'x') {
      auto text = readMeta(in, *size);
      if (!text) return text.error();
      if (flag == 'L') {
        longName = field(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
      } else if (auto s = readPax(*text, longName, paxMtime); !s) {
        return s.error();
      }
      continue;
    }
    Entry e;
    e.type = typeOf(flag);
    if (longName) {
      e.name = std::move(*longName);
    } else {
      e.name = field(h, 100);
      // POSIX ustar keeps the leading part of a long name in the prefix field.
      if (std::memcmp(h + 257, "ustar\0", 6) == 0 && h[345] != 0) {
        // Prefix "usr/share" and name "doc/x" give "usr/share/doc/x".
        e.name = field(h + 345, 155) + "/" + e.name;
      }
    }
    if (paxMtime) {
      e.mtimeSec = paxMtime->sec;
      e.mtimeNsec = paxMtime->nsec;
    } else {
      // Octal fields cannot get this high, but the base-256 form can.
      if (*mtime > static_cast<std::uint64_t>(INT64_MAX)) return Error("tar: bad number in header");
      e.mtimeSec = static_cast<std::int64_t>(*mtime);
    }
    longName.reset();
    paxMtime.reset();
    // Only these carry contents in the archive; a hard link's size is its target's.
    const bool hasData = e.type == Type::kFile || e.type == Type::kOther;
    if (hasData) {
      if (auto s = in.skip(padded(*size)); !s) return Error("tar: " + s.error().message());
    }
    // 'g' (pax global), 'K' (long link name) and the like are not entries.
    if (flag == 'g' || flag == 'K') continue;
    out.push_back(std::move(e));
  }
}

}  // namespace quorin::tar
