// Builds ar archives byte by byte, including malformed ones, for the package
// container's tests, fuzz seeds and benchmarks.
#pragma once

#include <string>
#include <vector>

namespace quorin::test {

struct ArField {
  std::string date = "0", uid = "0", gid = "0", mode = "100644";
  std::string size;  // empty: the content's length
  std::string fmag = "`\n";
};

// One 60-byte member header.
std::string arHeader(const std::string& name, std::size_t size, const ArField& f = {});
// Header, content and the pad byte to an even length.
std::string arMember(const std::string& name, const std::string& content, const ArField& f = {});
// A member with a BSD "#1/N" name.
std::string arBsdMember(const std::string& name, const std::string& content);
// The GNU long-name table member "//" for names; offsets[i] is where name i starts.
std::string arNameTable(const std::vector<std::string>& names, std::vector<std::size_t>* offsets);

inline const std::string kArMagic = "!<arch>\n";

// What `ar -x` into an empty directory followed by the listing gives:
// "<hex control><hex data>" computed with sha256sum, or "FAIL" when ar
// exits non-zero.
std::string digestByArTool(const std::string& archive);

}  // namespace quorin::test
