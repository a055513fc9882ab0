// The inspection tool: what the verifier decides about packages and ELF
// files, and what their signatures hold, as a report for people (text) or
// scripts (JSON, laid out in docs/inspect.schema.json). The verdict is the
// one every program gets from pkg/verify; nothing is reported to the
// permission manager.
#pragma once

#include <cstdio>
#include <deque>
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

// Version of the JSON layout; raised only when a member changes meaning or
// goes away (new members may be added within a version).
inline constexpr int kLayoutVersion = 2;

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

// The files under a root (the root itself when it is not a directory);
// symbolic links are not followed, special files are counted, not listed.
struct WalkResult {
  std::vector<std::string> files;
  std::size_t links = 0, special = 0, unreadable = 0;
};
WalkResult walk(const std::string& root);

// The same walk over several roots in turn, one file at a time: the files
// come in the order walk() lists them, and the counts grow as the walk
// goes (its files list stays empty).
class Walker {
 public:
  explicit Walker(std::vector<std::string> roots);
  // The next file, or none when the walk is over.
  std::optional<std::string> next();
  const WalkResult& counts() const { return counts_; }

 private:
  void list(const std::filesystem::path& dir);

  std::vector<std::string> roots_;
  std::size_t nextRoot_ = 0;
  std::vector<std::filesystem::path> dirs_;  // to list, the next one last
  std::deque<std::string> files_;            // listed, not yet handed out
  WalkResult counts_;
};

// Inspects every package and ELF file under the roots with up to jobs
// worker processes; one report line per input as each finishes (a JSON
// object, or "PATH: verified" text), then a summary line. Returns the exit
// status.
int runRecursive(const std::vector<std::string>& roots, int jobs, bool asJson,
                 const verify::Context& context, std::FILE* report);

// Parses the options, inspects the inputs, prints the report; returns the
// exit status (the verifier's: 0 all verified, 1 some not, 2 option error).
int run(int argc, char** argv);

}  // namespace quorin::inspect
