// Running the shipped verifier as users do, with its fixed trust-store
// directories: inside a private mount namespace where a tmpfs covers the
// system's certificate directory and the two fixed directories are bind
// mounts of the test's own. Nothing outside the namespace changes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace quorin::test {

struct VerifierEnv {
  std::string trustDir;     // mounted on the fixed trust-store directory; empty: it does not exist
  std::string appStoreDir;  // mounted on the internal application-store directory
  std::string busAddress;   // DBUS_SYSTEM_BUS_ADDRESS
  std::string tmpDir;       // TMPDIR; empty: inherited
};

// Empty when private mount namespaces can be used here, else the reason.
std::string namespaceUnavailable();

// program: what to run in the namespace; empty: the verifier.
RunResult runVerifier(const VerifierEnv& env, const std::vector<std::string>& args,
                      const std::string& cwd = "", const std::string& program = "");

}  // namespace quorin::test
