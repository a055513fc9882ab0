// The content binding: one member that the signing tool adds to the
// security properties it sends, tying them to the package or ELF file they
// describe, so that properties taken from one signature and put into
// another no longer verify. The format is written down in
// docs/signature-format.md.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/properties/properties.h"

namespace quorin::binding {

// The member's name; matched without regard to ASCII letter case, like the
// other property names.
inline constexpr std::string_view kMember = properties::kContentBinding;
// The value: a prefix naming what is bound, then lowercase hexadecimal.
inline constexpr std::string_view kPackagePrefix = "deb-sha256:";
// The loader image of an ELF file with a ".sig" section.
inline constexpr std::string_view kElfPrefix = "elf-sha256:";
// Every byte of an ELF file in front of its appended signature.
inline constexpr std::string_view kElfFilePrefix = "elf-file-sha256:";

// Verifier error texts.
inline constexpr const char* kMismatch = "[ERR] properties: bound to other content";
inline constexpr const char* kMalformed = properties::kMalformedBinding.text;
inline constexpr const char* kMissing =
    "[ERR] properties: not bound to the signed content (an older signing tool made the "
    "signature: re-sign it)";
inline constexpr const char* kPartial =
    "[ERR] properties: bound to less than the whole file, which carries an appended signature "
    "(re-sign it)";

// The value for a package: the prefix and the package digest text.
std::string forPackage(std::string_view packageDigestText);
// The value for an ELF file with a ".sig" section: the prefix and the hex
// of its loader image digest.
std::string forElf(ByteSpan loaderImageDigest);
// The value for an ELF file with an appended signature: the prefix and the
// hex of the SHA-256 of every byte in front of the signature.
std::string forElfFile(ByteSpan frontDigest);

// The properties text with the member (value as given) added as its last
// member; the rest of the text is kept byte for byte. An empty text, or one
// that is not a JSON object, carries no properties that could be bound and
// is returned unchanged. A text that already has a member of that name
// fails: the binding is the signing tool's to set.
Result<std::string> bind(std::string_view properties, std::string_view value);
// The same for a text already read (read is what properties::read gave for
// it), so that a text bound to many files is read once.
Result<std::string> bind(std::string_view properties, const Result<properties::Properties>& read,
                         std::string_view value);

// The binding member's value in a properties text, or nullopt when there is
// none. Fails (kMalformed) when the member occurs twice or is not a string,
// and with the reader's error for a text that is not properties at all.
Result<std::optional<std::string>> find(std::string_view properties);

}  // namespace quorin::binding
