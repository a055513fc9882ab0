/*
 * Parses property text with properties::read and moves four of its fields into a signExtend,
 * passing a read error back to the caller.
 */
#include <string>

#include "cmd/quorin-security-verify/verify.h"
#include "pkg/properties/properties.h"

namespace quorin::verify {

Result<signExtend> decodeSignExtend(std::string_view text) {
  auto read = properties::read(text);
  if (!read) return read.error();
  return signExtend{std::move(read->package), std::move(read->maintainer), std::move(read->section),
                    std::move(read->safetyPriority)};
}

}  // namespace quorin::verify
