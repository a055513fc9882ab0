/*
 * Verifies one package, prints its verdict and hands its name and safety priority to the
 * permission manager.
 */
#include <string>

#include "cmd/quorin-security-verify/verify.h"

namespace quorin::verify {

bool debVerify(const std::string& path, const Context& context) {
  Verdict v = verifyPackage(path, context);
  printVerdictLines(v);
  noteVerdict(path, v);
  // Leaving here keeps v.properties from being read for an unverified package.
  if (!v.verified()) return false;
  auto notified = requestElfSendPermission(v.properties->package, v.properties->safetyPriority);
  printLine(v.properties->package + " " + v.properties->safetyPriority);
  if (!notified) {
    printLine(notified.error().message());
    printNote(path + ": verified, but the permission manager did not take it: " +
              notified.error().message());
    // A verified package still counts as failed here, so run() ends with kExitRefused.
    return false;
  }
  return true;
}

}  // namespace quorin::verify
