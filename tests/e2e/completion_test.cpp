// The bash completion of every program, sourced into a bash of its own as
// bash-completion would load it: an option prefix completes to the options
// that start with it, an option's value to what it takes, and every option
// a program's --help names is offered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "sign_fixture.h"
#include "test_util.h"

namespace quorin::test {
namespace {

using ::testing::ElementsAreArray;

// What the completion of program offers for words (the last one being
// completed), in the order it offers it.
std::vector<std::string> completions(const std::string& program,
                                     const std::vector<std::string>& words,
                                     const std::string& cwd = "") {
  std::string script =
      "source \"$1\" || exit 3\nf=$(complete -p \"$2\" | sed -E 's/.* -F ([^ ]+) .*/\\1/')\n"
      "shift 2\nCOMP_WORDS=(\"$@\")\nCOMP_CWORD=$(($# - 1))\n\"$f\"\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  // The inspection tool's completion is kept under its sources' name.
  const std::string file = program == "quorin-security-inspect" ? "quorin-security-audit" : program;
  std::vector<std::string> argv = {
      "bash", "--norc", "-c", script, "bash", sourcePath("completions/" + file), program};
  argv.insert(argv.end(), words.begin(), words.end());
  auto r = run(argv, cwd);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  for (const auto& l : lines(r.out)) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

TEST(Completion, OptionPrefixesAndValues) {
  TempDir dir;
  writeFile(dir / "a.deb", "");
  writeFile(dir / "notes.txt", "");
  std::filesystem::create_directory(dir / "store");
  struct Row {
    std::string program;
    std::vector<std::string> words;
    std::vector<std::string> want;
  } rows[] = {
      {"quorin-security-sign", {"quorin-security-sign", "--co"}, {"--conf"}},
      {"quorin-security-sign", {"quorin-security-sign", "--ou"}, {"--output-dir"}},
      {"quorin-security-sign", {"quorin-security-sign", "-tsa", ""}, {"-1", "0", "1"}},
      {"quorin-security-sign", {"quorin-security-sign", "-f", ""}, {"a.deb", "store"}},
      {"quorin-security-properties", {"quorin-security-properties", "--a"}, {"--allow-unbound"}},
      {"quorin-security-inspect", {"quorin-security-inspect", "--tr"}, {"--trust-store"}},
      {"quorin-security-inspect", {"quorin-security-inspect", "--trust-store", ""}, {"store"}},
      {"quorin-security-inspect", {"quorin-security-inspect", "--", "-"}, {}},
      {"quorin-sign-archive", {"quorin-sign-archive", "--no"}, {"--no-progress"}},
      {"quorin-sign-archive",
       {"quorin-sign-archive", "-c", "x", "in", "out", "--", "-ts"},
       {"-tsa"}},
      {"quorin-dev-signing-service", {"quorin-dev-signing-service", "s"}, {"serve"}},
      {"quorin-dev-signing-service", {"quorin-dev-signing-service", "serve", "-p"}, {"-port-file"}},
      {"quorin-dev-signing-service", {"quorin-dev-signing-service", "pki", "-f"}, {"-force"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.words));
    auto got = completions(row.program, row.words, dir.path());
    std::sort(got.begin(), got.end());
    EXPECT_THAT(got, ElementsAreArray(row.want));
  }
}

// The options a program's --help lists: the dashed words that open its
// option lines ("  -jobs int", "  -c, --config CONFIG   the ...").
std::set<std::string> helpOptions(const std::vector<std::string>& argv) {
  auto r = run(argv);
  static const std::regex kHead(R"(^ +(-[^\t]*?)(?:  |\t|$))");
  static const std::regex kOption(R"((?:^|[ ,])(--?[a-z][a-z-]*))");
  std::set<std::string> out;
  for (const auto& l : lines(r.out + r.err)) {
    std::smatch head;
    if (!std::regex_search(l, head, kHead)) continue;
    const std::string h = head[1];
    for (auto it = std::sregex_iterator(h.begin(), h.end(), kOption); it != std::sregex_iterator();
         ++it) {
      out.insert((*it)[1]);
    }
  }
  return out;
}

TEST(Completion, OffersEveryOptionTheHelpNames) {
  struct Row {
    std::string program;
    std::vector<std::string> help;
    std::vector<std::string> words;
  } rows[] = {
      {"quorin-security-sign", {QUORIN_SECURITY_SIGN_BIN, "--help"}, {"quorin-security-sign", "-"}},
      {"quorin-security-properties",
       {QUORIN_SECURITY_PROPERTIES_BIN, "--help"},
       {"quorin-security-properties", "-"}},
      {"quorin-security-inspect",
       {QUORIN_SECURITY_INSPECT_BIN, "--help"},
       {"quorin-security-inspect", "-"}},
      {"quorin-sign-archive", {QUORIN_SIGN_ARCHIVE_BIN, "--help"}, {"quorin-sign-archive", "-"}},
      {"quorin-dev-signing-service",
       {QUORIN_DEV_SIGNING_SERVICE_BIN, "pki", "--help"},
       {"quorin-dev-signing-service", "pki", "-"}},
      {"quorin-dev-signing-service",
       {QUORIN_DEV_SIGNING_SERVICE_BIN, "serve", "--help"},
       {"quorin-dev-signing-service", "serve", "-"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.help));
    auto named = helpOptions(row.help);
    EXPECT_FALSE(named.empty());
    auto offered = completions(row.program, row.words);
    // An option is offered with the dashes the help shows, or the other way.
    std::set<std::string> bare;
    for (const auto& o : offered) {
      if (o != "--") bare.insert(o.substr(o.find_first_not_of('-')));
    }
    for (const auto& o : named) {
      EXPECT_TRUE(bare.contains(o.substr(o.find_first_not_of('-')))) << o << " is not offered";
    }
  }
}

}  // namespace
}  // namespace quorin::test
