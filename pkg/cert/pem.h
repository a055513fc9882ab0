// PEM text: the first well-formed block of a buffer, whatever its type line.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "pkg/base/result.h"

namespace quorin::cert {

struct PemBlock {
  std::string type;
  std::map<std::string, std::string> headers;
  Bytes bytes;
};

// Finds the first well-formed block ("-----BEGIN T-----", optional
// "Key: value" headers, Base64 body, "-----END T-----"); malformed blocks
// before it are passed over. When rest is given it receives what follows the
// block. nullopt when there is no block.
std::optional<PemBlock> pemDecode(ByteSpan data, ByteSpan* rest = nullptr);

}  // namespace quorin::cert
