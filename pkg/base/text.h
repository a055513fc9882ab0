// Text that reaches a terminal or a line-oriented reader: what counts as a
// control there, and a printable form of text that may hold one. Names and
// paths come from files anybody can make, so nothing of theirs may start a
// line, move the cursor or reorder what a terminal shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::text {

// One character of UTF-8 text: how many bytes it takes, and whether it is
// a control. Controls are the C0 controls and DEL; the C1 controls
// U+0080..U+009F, the line and paragraph separators U+2028 and U+2029, and
// the bidirectional embeddings, overrides and isolates U+202A..U+202E and
// U+2066..U+2069; and any byte that does not start a well-formed UTF-8
// sequence, taken alone (a terminal reading another encoding may take it
// for a C1 control).
struct Character {
  std::size_t length;
  bool control;
};

inline Character characterAt(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
  const std::uint8_t c = at(0);
  if (c < 0x80) return {1, c < 0x20 || c == 0x7f};
  const std::size_t left = text.size() - i;
  const auto cont = [&](std::size_t k) { return k < left && (at(k) & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf && cont(1)) return {2, c == 0xc2 && at(1) <= 0x9f};
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    const std::uint32_t cp = (c & 0x0fu) << 12 | (at(1) & 0x3fu) << 6 | (at(2) & 0x3fu);
    if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return {1, true};  // overlong, surrogate
    const bool control = cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
                         (cp >= 0x2066 && cp <= 0x2069);
    return {3, control};
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    const std::uint32_t cp =
        (c & 0x07u) << 18 | (at(1) & 0x3fu) << 12 | (at(2) & 0x3fu) << 6 | (at(3) & 0x3fu);
    if (cp < 0x10000 || cp > 0x10ffff) return {1, true};
    return {4, false};
  }
  return {1, true};
}

// The offset of the first control in text, if any.
inline std::optional<std::size_t> firstControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Character ch = characterAt(text, i);
    if (ch.control) return i;
    i += ch.length;
  }
  return std::nullopt;
}

// text with each byte of every control written as \xNN; text without any
// comes back unchanged.
inline std::string printable(std::string_view text) {
  if (!firstControl(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const Character ch = characterAt(text, i);
    for (std::size_t k = 0; k < ch.length; ++k, ++i) {
      const auto b = static_cast<std::uint8_t>(text[i]);
      if (!ch.control) {
        out += static_cast<char>(b);
        continue;
      }
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace quorin::text
