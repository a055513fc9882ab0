/*
 * Runs a program through unshare and a small shell script that mounts the test's directories
 * before handing over to it. The mounts belong to that process's namespace and vanish with it.
 * Tests can ask namespaceUnavailable first, which tries such a mount once and remembers the
 * answer.
 */
#include "verifier_run.h"

#include <unistd.h>

namespace quorin::test {
namespace {

// $1 is the trust directory, possibly empty, and $2 the application store; after the shift, "$@"
// is the program with its arguments. exec makes the program's exit status the result.
constexpr char kMountScript[] = R"(set -e
base=/usr/share/ca-certificates
mount -t tmpfs none "$base"
mkdir -p "$base/quorin/internal_appstore"
if [ -n "$1" ]; then
  mkdir -p "$base/quorin/certs"
  mount --bind "$1" "$base/quorin/certs"
fi
mount --bind "$2" "$base/quorin/internal_appstore"
shift 2
exec "$@"
)";

}  // namespace

std::string namespaceUnavailable() {
  static const std::string reason = [] {
    if (::geteuid() != 0) return std::string("private mount namespaces need root");
    if (::access("/usr/share/ca-certificates", F_OK) != 0) {
      return std::string("/usr/share/ca-certificates is missing (package ca-certificates)");
    }
    auto r = run({"unshare", "-m", "sh", "-c", "mount -t tmpfs none /usr/share/ca-certificates"});
    if (r.status != 0) return "unshare -m failed: " + r.err;
    return std::string();
  }();
  return reason;
}

RunResult runVerifier(const VerifierEnv& env, const std::vector<std::string>& args,
                      const std::string& cwd, const std::string& program) {
  // The second "sh" fills $0, so that trustDir arrives as $1.
  std::vector<std::string> argv = {"unshare",
                                   "-m",
                                   "sh",
                                   "-c",
                                   kMountScript,
                                   "sh",
                                   env.trustDir,
                                   env.appStoreDir,
                                   program.empty() ? QUORIN_SECURITY_PROPERTIES_BIN : program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> vars = {{"DBUS_SYSTEM_BUS_ADDRESS", env.busAddress}};
  if (!env.tmpDir.empty()) vars["TMPDIR"] = env.tmpDir;
  return run(argv, cwd, vars);
}

}  // namespace quorin::test
