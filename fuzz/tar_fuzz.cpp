// The tar listing on arbitrary bytes: headers, long names and pax records.
#include <cstdint>

#include "pkg/tar/tar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = quorin::tar::Source::bytes(quorin::ByteSpan(data, size));
  (void)quorin::tar::list(in);
  return 0;
}
