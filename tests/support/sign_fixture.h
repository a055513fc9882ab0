// Running the real signing tool on packages built in the test: a private
// directory for the packages, a private TMPDIR for the tool, a YAML
// configuration, and checks that nothing of a run is left behind.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace quorin::test {

struct PackageFile {
  std::string path;  // relative to the package root
  std::string content;
  std::string owner = "root:root";
  int mode = 0644;
};

// Builds a binary package from files with dpkg-deb under fakeroot, so that
// owners, groups and modes are recorded as given.
// Entries already in root (links, pipes) are packaged too. With md5sums, a
// DEBIAN/md5sums of every regular file is written first, as packages have.
void buildDeb(const std::string& root, const std::string& out, const std::string& name,
              const std::vector<PackageFile>& files, bool md5sums = false);

// The processes whose parent is pid and whose name starts with prefix (a
// run's fakeroot daemon, a shell's signer).
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& prefix);

class SignFixture {
 public:
  SignFixture();
  const std::string& dir() const { return pkgs_.path(); }
  std::string path(const std::string& name) const { return pkgs_ / name; }
  std::string tmpdir() const { return tmp_.path(); }

  // Writes sign.yaml (host, cert 007, appid, secret) into the package directory.
  std::string writeConfig(const std::string& host, const std::string& extra = "");
  // quorin-security-sign with args, TMPDIR set to the private one, in cwd
  // (default: the package directory), with extra environment entries.
  RunResult sign(const std::vector<std::string>& args, const std::string& cwd = "",
                 std::map<std::string, std::string> env = {}) const;
  // Names in the package directory and the private TMPDIR that a run may
  // have left behind (working directories, partial outputs ".signed_*",
  // arDeb_ and fakeroot dirs).
  std::vector<std::string> leftovers() const;

 private:
  TempDir pkgs_;
  TempDir tmp_;
};

// Lines of text.
std::vector<std::string> lines(const std::string& text);
// `ar t` of an archive.
std::vector<std::string> arMembers(const std::string& archive);
// The owner/group and mode columns of `dpkg-deb -c`, per path.
std::vector<std::string> ownershipListing(const std::string& deb);

}  // namespace quorin::test
