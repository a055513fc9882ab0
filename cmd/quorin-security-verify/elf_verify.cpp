/*
 * Verifies one ELF file, prints its verdict and, unless the placement is legacy, sends its
 * properties to the permission manager's test method.
 */
#include <string>

#include "cmd/quorin-security-verify/verify.h"

namespace quorin::verify {

bool elfVerify(const std::string& path, const Context& context) {
  Verdict v = verifyElf(path, context);
  printVerdictLines(v);
  if (!v.verified() && v.said == Verdict::Said::kOnItsOwnLine) printLine(v.reason);
  noteVerdict(path, v);
  if (!v.verified()) return false;
  // The legacy placement prints nothing and notifies nobody.
  if (v.placement == elf::Placement::Legacy) return true;
  printLine(v.properties->package + " " + v.properties->safetyPriority);
  // Gives back no status, so a failed call still leaves the result true, unlike in debVerify.
  testRequestElfSendPermission(v.properties->package, v.properties->safetyPriority);
  return true;
}

}  // namespace quorin::verify
