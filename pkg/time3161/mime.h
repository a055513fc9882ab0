// A process-wide table from file-name extensions to media types, filled by
// start-up steps and read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace quorin::time3161::mime {

// Registers ext (which must start with ".") as mediaType (type "/" subtype,
// optionally followed by ";" parameters). Lookups of ext are
// case-insensitive, like file systems users rely on for extensions.
Status addExtensionType(std::string_view ext, std::string_view mediaType);

// The registered media type of ext, or the empty text.
std::string typeByExtension(std::string_view ext);

}  // namespace quorin::time3161::mime
