// The inspection tool: what the verifier decides about packages and ELF
// files, and what their signatures hold, as a report for people (text) or
// scripts (JSON, laid out in docs/audit.schema.json). The verdict is the
// one every program gets from pkg/verify; nothing is reported to the
// permission manager.
#pragma once

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/pkcs7/pkcs7.h"
#include "pkg/verify/verify.h"

namespace quorin::inspect {

using json = nlohmann::ordered_json;

// Exit statuses, the verifier's: every input verified; some input was
// not; the command line was wrong.
inline constexpr int kExitVerified = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

// Version of the JSON layout; raised when a member changes meaning or goes
// away, or a kind of line is added (new members may be added within a
// version).
inline constexpr int kLayoutVersion = 4;

// One input: its verdict (pkg/verify, against the context's trust store),
// its placement, its envelopes and properties. Packages and ELF files are
// told apart by their first bytes.
json inspectInput(const std::string& path, const verify::Context& context);

// The envelopes of a DER signature, outer first, each followed by what it
// nests (chunk-digest signers and nested envelopes), depth first.
json describeEnvelopes(ByteSpan der, const cert::TrustStore& store);

// The signer certificate's facts, as openssl prints them where it does.
json describeCertificate(X509* cert, const cert::TrustStore& store);

// The readable report of one input (what inspectInput returned).
std::string textReport(const json& input);

// The summary object over several inputs.
json summary(const json& inputs);

// What an input is by its first bytes, so that neither flow is run on the
// other's kind (the ELF reader would complain on standard output about a
// package). flags are added to O_RDONLY | O_CLOEXEC for the open.
enum class Kind { kUnreadable, kPackage, kElf, kOther };
Kind kindByHead(const std::string& path, int flags = 0);

// What the walk meets that is counted rather than listed: links, special
// files, and the entries it could not read (each also handed out, named).
struct WalkResult {
  std::vector<std::string> files;
  std::size_t links = 0, special = 0, unreadable = 0;
};

// One step of the walk: a regular file to inspect, or an entry the walk
// could not read (a directory it cannot list, an entry whose type cannot be
// read, a path too long) with why.
struct WalkEntry {
  std::string path;
  std::optional<std::string> unreadable;
};

// The walk over several roots in turn, one entry at a time, in a fixed
// order: the roots as given, each directory's entries in byte order of
// their names, a subdirectory's contents in its place (depth first). A root
// that is not a directory is handed out as a file. Symbolic links are not
// followed; special files are counted, not handed out. The counts grow as
// the walk goes (its files list stays empty).
class Walker {
 public:
  explicit Walker(std::vector<std::string> roots);
  // The next entry, or none when the walk is over.
  std::optional<WalkEntry> next();
  const WalkResult& counts() const { return counts_; }

 private:
  // A directory's entries as listed, sorted, and how far the walk is.
  struct Listed {
    enum class Is { kFile, kDirectory, kUnreadable };
    std::string path;
    Is is;
    std::string why;  // kUnreadable
  };
  struct Frame {
    std::vector<Listed> entries;
    std::size_t at = 0;
  };
  // Lists dir into a new frame; the entry naming it when it could not be
  // listed, or only in part.
  std::optional<WalkEntry> enter(const std::string& dir);

  std::vector<std::string> roots_;
  std::size_t nextRoot_ = 0;
  std::vector<Frame> frames_;  // the directories being walked, innermost last
  WalkResult counts_;
};

// The regular files under a root, in walk order (the root itself when it
// is not a directory), and the counts.
WalkResult walk(const std::string& root);

// Inspects every package and ELF file under the roots with up to jobs
// worker processes; one report line per input (a JSON object, or
// "PATH: verified" text) and per unreadable entry, in walk order whatever
// order the workers finish in, then a summary line. Returns the exit status.
int runRecursive(const std::vector<std::string>& roots, int jobs, bool asJson,
                 const verify::Context& context, std::FILE* report);

// Parses the options, inspects the inputs, prints the report; returns the
// exit status (the verifier's: 0 all verified, 1 some not, 2 option error).
int run(int argc, char** argv);

}  // namespace quorin::inspect
