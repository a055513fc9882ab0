// The verification tool: the package list, each input's verdict printed
// and reported to the permission manager. The flows' own lines go to
// standard output, as they always did; what this tool adds (a line naming
// every input that did not verify, with its cause, and warnings) goes to
// standard error. Whether an input verifies is decided in pkg/verify.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/verify/verify.h"

namespace quorin::verify {

// Start-up steps that run before the command line is read: the time-stamp
// subsystem's entropy wait and media types.
void startUp();

// Exit statuses: every input verified; some input was refused, unsigned,
// missing or unreadable; the command line was wrong.
inline constexpr int kExitVerified = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

// Parses the options and dispatches; returns the exit status.
int run(int argc, char** argv);

// Verifies each package of a ";"-separated list, in order, then each of
// extra; returns whether every one verified.
bool verifyPackageList(const std::string& list, const std::vector<std::string>& extra,
                       const Context& context);

// One package, printed, and reported to the permission manager when it
// verified; returns whether it did and the manager took it.
bool debVerify(const std::string& path, const Context& context);
// One ELF file, printed, and reported to the permission manager's test
// method when it verified; returns whether it verified.
bool elfVerify(const std::string& path, const Context& context);

// Hand the package name and safety priority to the permission manager.
Status requestElfSendPermission(const std::string& package, const std::string& priority);
void testRequestElfSendPermission(const std::string& package, const std::string& priority);

// One line on standard output; controls in text (text::printable) are
// escaped, so that a name from a file cannot start a line of its own.
void printLine(std::string_view text);
// One line on standard error, escaped as printLine escapes.
void printNote(std::string_view text);
// What a verdict has to say before its end: the reader's note, then the
// lines.
void printVerdictLines(const Verdict& v);
// What the tool adds about the input at path, on standard error: its
// warnings, and when it did not verify, "PATH: CAUSE".
void noteVerdict(const std::string& path, const Verdict& v);

}  // namespace quorin::verify
