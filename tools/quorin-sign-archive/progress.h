// The progress of a quorin-sign-archive run, read from its report as the
// jobs append to it: a line per finished package, or a bar that counts the
// bytes of the finished inputs. Jobs on other machines write into the same
// report, so following the report sees every job wherever it ran.
#pragma once

#include <string>

namespace quorin::archive {

enum class ProgressStyle { kLines, kBar };

struct ProgressRun {
  std::string report;  // the report the jobs append to
  std::string jobs;    // the run's list: paths under inputDir, each ended by NUL
  std::string inputDir;
  long long total = 0;  // the packages of the run
  ProgressStyle style = ProgressStyle::kLines;
};

// Follows the report from its start until standard input reaches its end
// (the script closes it once GNU parallel has ended), then reads what is
// left and returns. Writes to standard error only; exits 0.
int followProgress(const ProgressRun& run);

}  // namespace quorin::archive
