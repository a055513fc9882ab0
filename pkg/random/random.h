// Random suffixes for temporary file names. Not a cryptographic source: the
// names only need to avoid colliding with the files beside them.
#pragma once

#include <string>

namespace quorin::random {

inline constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// n characters drawn uniformly from kAlphabet by a generator seeded once per
// process from the clock (nanoseconds since 1970).
std::string randomString(int n);

}  // namespace quorin::random
