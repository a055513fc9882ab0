// The time-stamp subsystem's start-up step: wait for kernel entropy, then
// register the media types of time-stamp queries and replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/result.h"

namespace quorin::time3161 {

inline constexpr const char* kEntropyAvailPath = "/proc/sys/kernel/random/entropy_avail";
inline constexpr std::int64_t kEntropyThreshold = 128;  // more than this is enough
inline constexpr std::chrono::milliseconds kEntropyPollInterval{50};
inline constexpr std::chrono::milliseconds kEntropyTimeout{10'000};

extern const ErrorTag kErrUnsupportedOS;
extern const ErrorTag kErrEntropyTimeout;

// The kernel's count of available entropy bits, read from path.
Result<std::int64_t> entropyAvailable(const std::string& path = kEntropyAvailPath);

// Polls entropyAvailable until the count exceeds the threshold; gives up with
// kErrEntropyTimeout once timeout has passed.
Status waitForEntropy(const std::string& path = kEntropyAvailPath,
                      std::chrono::milliseconds timeout = kEntropyTimeout);

// Registers ".tsq" and ".tsr"; returns the first failure.
Status setMimeTypes();

// Runs once before the verification tool reads its command line. Start-up
// always continues; the problems met are returned as lines (without the
// line end) for the program to print.
std::vector<std::string> startUp();
std::vector<std::string> startUp(const std::string& entropyPath, std::chrono::milliseconds timeout);

}  // namespace quorin::time3161
