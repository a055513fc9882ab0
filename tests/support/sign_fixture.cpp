/*
 * Builds Debian packages, runs the signing tool on them and examines the results with ar, dpkg-deb
 * and /proc. buildDeb() lays out a tree and packs it; SignFixture keeps one temporary directory
 * for packages and configuration and another that the tool gets as TMPDIR, so leftovers() can
 * search both after a run. The listing helpers turn command output into vectors that tests can
 * compare. Commands are started through run(), which captures their output and status.
 */
#include "sign_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorin::test {

namespace fs = std::filesystem;

void buildDeb(const std::string& root, const std::string& out, const std::string& name,
              const std::vector<PackageFile>& files, bool md5sums) {
  fs::create_directories(root + "/DEBIAN");
  writeFile(root + "/DEBIAN/control", "Package: " + name +
                                          "\nVersion: 1.0\nArchitecture: all\n"
                                          "Maintainer: Test <test@example.org>\n"
                                          "Description: test package\n");
  // Ownership set under fakeroot lasts only for that session, so chown, chmod and dpkg-deb have to
  // share one script. With set -e a failed chown or chmod reaches the status check below.
  std::string script = "set -e\n";
  for (const auto& f : files) {
    std::string p = root + "/" + f.path;
    fs::create_directories(fs::path(p).parent_path());
    writeFile(p, f.content);
    char mode[8];
    // Octal text is what chmod expects: 0644 becomes "644".
    std::snprintf(mode, sizeof mode, "%o", f.mode);
    script += "chown " + f.owner + " '" + p + "'\nchmod " + mode + " '" + p + "'\n";
  }
  if (md5sums) {
    // Names are separated by NUL so that spaces in them survive, and sorted in the C locale so
    // that the order does not depend on the environment.
    script += "cd '" + root +
              "' && find . -type f ! -path './DEBIAN/*' -printf '%P\\0' | "
              "LC_ALL=C sort -z | xargs -0 md5sum > DEBIAN/md5sums && cd /\n";
  }
  script += "dpkg-deb -b '" + root + "' '" + out + "' >/dev/null\n";
  auto r = run({"fakeroot", "sh", "-c", script});
  // ASSERT_EQ leaves only this function, which is why it returns void; the calling test carries on
  // after a failure.
  ASSERT_EQ(r.status, 0) << r.err;
}

SignFixture::SignFixture() = default;

std::string SignFixture::writeConfig(const std::string& host, const std::string& extra) {
  std::string p = pkgs_ / "sign.yaml";
  writeFile(p, "host: " + host + "\ncert: 007\nappid: test-app\nsecret: test-secret\n" + extra);
  return p;
}

RunResult SignFixture::sign(const std::vector<std::string>& args, const std::string& cwd,
                            std::map<std::string, std::string> env) const {
  std::vector<std::string> argv{QUORIN_SECURITY_SIGN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // emplace keeps an existing entry, so a TMPDIR given by the caller wins.
  env.emplace("TMPDIR", tmp_.path());
  return run(argv, cwd.empty() ? pkgs_.path() : cwd, env);
}

std::vector<std::string> SignFixture::leftovers() const {
  std::vector<std::string> out;
  // Every entry in the tool's TMPDIR counts. The package directory also holds the inputs, so there
  // only names of a known form do.
  for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().string());
  for (const auto& e : fs::directory_iterator(pkgs_.path())) {
    std::string n = e.path().filename();
    // Working directories beside the input (as runs once made them) and
    // partial outputs.
    if ((n.size() == 64 && n.find_first_not_of("0123456789abcdef") == std::string::npos) ||
        n.starts_with(".signed_")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> arMembers(const std::string& archive) {
  return lines(run({"ar", "t", archive}).out);
}

std::vector<std::string> ownershipListing(const std::string& deb) {
  std::vector<std::string> out;
  // Reading by whitespace keeps the first word of a path and drops a link's target. An entry comes
  // out as "./a -rw-r--r-- root/root".
  for (const auto& l : lines(run({"dpkg-deb", "-c", deb}).out)) {
    std::istringstream in(l);
    std::string mode, owner, size, date, time, path;
    in >> mode >> owner >> size >> date >> time >> path;
    out.push_back(path + " " + mode + " " + owner);
  }
  return out;
}

std::vector<pid_t> childrenNamed(pid_t parent, const std::string& prefix) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may exit during the scan; its stat then reads as empty and is skipped below.
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // A process name may itself contain spaces and parentheses, so the last ")" ends it: "12 (a)
    // b) S 7" gives the name "a) b", state S and parent 7.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && comm.starts_with(prefix)) out.push_back(std::stoi(n));
  }
  return out;
}

}  // namespace quorin::test
