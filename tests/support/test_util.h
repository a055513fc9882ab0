// Helpers shared by the tests: private temporary directories, running a
// program and capturing what it prints, small file helpers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/sys/sys.h"

namespace quorin::test {

// A private directory under $TMPDIR (or /tmp), removed with its contents:
// the programs' own sys::TempDir, made on construction, since a test cannot
// go on without it (it throws instead). One that is never destroyed (a
// fixture of the whole test program) is removed when the program exits.
class TempDir : public sys::TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH) with the given arguments, standard input
// from /dev/null, in cwd when not empty, with extra environment entries.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = "",
              const std::map<std::string, std::string>& env = {});
// Runs a shell snippet with /bin/sh -c; for test set-up only.
RunResult sh(const std::string& script, const std::string& cwd = "");

std::string readFile(const std::string& path);
Bytes readBytes(const std::string& path);
void writeFile(const std::string& path, std::string_view contents);

// Path of a built program ("quorin-security-sign", ...) or a source file.
std::string sourcePath(const std::string& rel);

}  // namespace quorin::test
