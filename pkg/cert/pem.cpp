/*
 * Scans text for armoured blocks and hands back the first whose BEGIN line, headers, Base64 body
 * and END line all hold together. A single view of the unread text only moves forward, so a block
 * that fails a check is dropped and the search goes on from there. The decoded block owns its
 * data, while the optional remainder points into the caller's buffer.
 */
#include "pkg/cert/pem.h"

#include <algorithm>

#include "pkg/ossl/ossl.h"

namespace quorin::cert {
namespace {

// The leading newline ties both markers to a line start; substr(1) drops it where the text already
// stands at one.
constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trimRight(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) {
  s = trimRight(s, " \t\r\n");
  while (!s.empty() && std::string_view(" \t\r\n").find(s.front()) != std::string_view::npos) {
    s.remove_prefix(1);
  }
  return s;
}

// One line without its end and trailing blanks, and what follows it.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  auto nl = data.find('\n');
  // The second view has a null data pointer here, so it must be tested for empty before any
  // pointer arithmetic.
  if (nl == std::string_view::npos) return {trimRight(data, " \t\r"), {}};
  return {trimRight(data.substr(0, nl), " \t\r"), data.substr(nl + 1)};
}

}  // namespace

std::optional<PemBlock> pemDecode(ByteSpan bytes, ByteSpan* restOut) {
  const std::string_view data = asText(bytes);
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (auto at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      return std::nullopt;
    }
    auto [typeLine, afterType] = getLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kDashes)) continue;
    typeLine.remove_suffix(kDashes.size());

    PemBlock block;
    block.type = std::string(typeLine);
    bool truncated = false;
    for (;;) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = getLine(rest);
      auto colon = line.find(':');
      // The first line without a colon ends the headers and stays unread, as it may be body text
      // or the END line.
      if (colon == std::string_view::npos) break;
      block.headers[std::string(trim(line.substr(0, colon)))] =
          std::string(trim(line.substr(colon + 1)));
      rest = next;
    }
    if (truncated) return std::nullopt;

    std::size_t endIndex, trailerIndex;
    // With an empty body getLine has already taken the newline before END, so kEnd would not match
    // in full.
    if (block.headers.empty() && rest.starts_with(kEnd.substr(1))) {
      endIndex = 0;
      trailerIndex = kEnd.size() - 1;
    } else {
      endIndex = rest.find(kEnd);
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailerIndex);
    std::size_t trailerLen = typeLine.size() + kDashes.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view afterEndLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    // The slice is exactly the type plus five dashes long, 16 characters for CERTIFICATE, so both
    // tests together demand the same type.
    if (!trailer.starts_with(typeLine) || !trailer.ends_with(kDashes)) continue;
    if (!getLine(afterEndLine).first.empty()) continue;

    std::string body;
    body.reserve(endIndex);
    for (char c : rest.substr(0, endIndex)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
    }
    auto decoded = ossl::base64Decode(body);
    if (!decoded) continue;
    block.bytes = std::move(*decoded);
    if (restOut) {
      // This offset falls inside the END line in both cases above, and getLine skips what is left
      // of it.
      auto after = getLine(rest.substr(endIndex + kEnd.size() - 1)).second;
      *restOut = after.empty()
                     ? bytes.subspan(bytes.size())
                     : bytes.subspan(static_cast<std::size_t>(after.data() - data.data()));
    }
    return block;
  }
}

}  // namespace quorin::cert
