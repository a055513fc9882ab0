/*
 * Checks option parsing and usage printing from outside, with exact expected text. Most tests
 * register the options of the signing or the verifying command on a FlagSet, run cmd::parseArgs
 * over an argument list, and compare the outcome, the two streams and the option values. Others
 * drive a bare FlagSet, to see the parser without the printing around it. The last test covers
 * quote, which writes an argument safely printable inside a complaint. Options have to be defined
 * before the parse and their pointers read after it.
 */
#include "pkg/flags/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/quorin-deb-sign-extend/options.h"
#include "cmd/quorin-security-verify/options.h"
#include "cmd/usage.h"

namespace quorin::flags {
namespace {

// The expected texts are compared byte for byte, tabs included, so any change to an option's help
// has to be made here too.
const std::string kSignHeader =
    "Usage: \n\tsign   DEB: quorin-security-sign -f DEB_FILENAME --conf config.yaml "
    "--extend PRIORITIES\noption:\n";
// Entries are sorted by name whatever the order of definition. An option that takes a value shows
// its type after the name, a boolean shows none, and further help lines start with four spaces and
// a tab.
const std::string kSignList =
    "  -check-service\n"
    "    \t--check-service\n"
    "    \tsign nothing: one trial exchange with the signing service of --conf\n"
    "  -conf string\n"
    "    \t--conf CONFIGURE\n"
    "    \tabout host, certificate number, appid, secret...\n"
    "  -extend string\n"
    "    \t--extend \n"
    "    \tcustom extension properties for the signature\n"
    "    \t eg:{\"package\":\"domain\", \"maintainer\":\"maintainer@example.org\", "
    "\"section\":\"game\", \"safety_priority\": \"PRIORITY_SEC\"}\n"
    "  -f string\n"
    "    \t-f DEB_FILENAME\n"
    "    \tthe deb file to be signed\n"
    "  -h\tthis help\n"
    "  -o string\n"
    "    \t-o FILE\n"
    "    \twhere the signed package goes; an existing file is replaced\n"
    "    \t(default: signed_NAME.deb beside the deb file)\n"
    "  -output-dir string\n"
    "    \t--output-dir DIR\n"
    "    \tput signed_NAME.deb into DIR instead of beside the deb file\n"
    "  -tsa int\n"
    "    \t-tsa timeType\n"
    "    \t-1 no tsa;0 the service's default time-stamp authority;1 its second time-stamp "
    "authority\n";
const std::string kVerifyHeader =
    "Usage: \n\tverify security properties: quorin-security-properties [--packages DEB_PATH] "
    "[-f FILE_PATH]\noption:\n";
const std::string kVerifyList =
    // Options added later sort in among the original entries, which stay
    // as they were.
    "  -allow-unbound\n"
    "    \talso accept signatures that bind nothing to the package or file they\n"
    "    \tdescribe (older signatures, the legacy sections): only while an archive\n"
    "    \tis being re-signed, since their properties can be moved onto other\n"
    "    \tcontent\n"
    "  -f string\n"
    "    \t-f FILE_PATH\n"
    "    \tverify the ELF\n"
    "  -h\tthis help\n"
    "  -packages string\n"
    "    \t--packages DEB_PATH\n"
    "    \tverify the debs\n"
    "    \t eg:a.deb;b.deb;c.deb\n"
    "  -require-content-binding\n"
    "    \trefuse signed properties that are not bound to the package or file they describe\n"
    "    \t(the default; kept for scripts that ask for it)\n";

// Holds copies, so a test can look at the results after the FlagSet and the streams of parseSign
// are gone.
struct Parsed {
  Outcome outcome;
  std::string out, err;
  std::string f, conf, extend;
  std::int64_t tsa = 0;
  bool h = false;
  std::vector<std::string> rest;
};

// Runs one command line through the signing options: define, parse, then read. The values are read
// after a failed parse as well, so a caller checks outcome before it relies on them.
Parsed parseSign(std::vector<std::string> args) {
  FlagSet fs;
  std::ostringstream out, err;
  auto o = sign::defineOptions(fs);
  Parsed p;
  p.outcome = cmd::parseArgs(fs, args, out, err);
  p.out = out.str();
  p.err = err.str();
  p.f = *o.f;
  p.conf = *o.conf;
  p.extend = *o.extend;
  p.tsa = *o.tsa;
  p.h = *o.h;
  p.rest = fs.args();
  return p;
}

// The whole text goes to the one stream passed in, header first.
TEST(Usage, HeaderAndOptionListOnOneStream) {
  {
    FlagSet fs;
    std::ostringstream out;
    // The returned option pointers are dropped: printing needs only what defineOptions registered
    // in fs.
    sign::defineOptions(fs);
    cmd::printUsage(fs, out);
    EXPECT_EQ(out.str(), kSignHeader + kSignList);
  }
  {
    FlagSet fs;
    std::ostringstream out;
    verify::defineOptions(fs);
    cmd::printUsage(fs, out);
    EXPECT_EQ(out.str(), kVerifyHeader + kVerifyList);
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  // Written without its newline, which the test adds before the usage text.
  std::string message;  // first line on stderr
};

class SignParseErrors : public ::testing::TestWithParam<ErrorCase> {};

// A refused command line leaves stdout empty, so a script that reads it never takes usage text for
// a result.
TEST_P(SignParseErrors, ComplainThenUsage) {
  auto p = parseSign(GetParam().args);
  EXPECT_EQ(p.outcome, Outcome::kError);
  EXPECT_EQ(p.err, GetParam().message + "\n" + kSignHeader + kSignList);
  EXPECT_EQ(p.out, "");
}

// The limits of the table: 9223372036854775808 is one above the largest 64-bit signed value and is
// reported as out of range, while text that is no integer, the empty string included, is a parse
// error. In the value with odd bytes, the quote, backslash and tab get short escapes, 0x01 and
// 0xff become \x01 and \xff, and the three-byte UTF-8 character is printed as it is.
INSTANTIATE_TEST_SUITE_P(
    Table, SignParseErrors,
    ::testing::Values(
        // Options are named as they were typed, one dash or two.
        ErrorCase{{"--config", "x.yaml"}, "flag provided but not defined: --config"},
        ErrorCase{{"-f", "a.deb", "-nope=1"}, "flag provided but not defined: -nope"},
        ErrorCase{{"-conf"}, "flag needs an argument: -conf"},
        ErrorCase{{"-f", "a", "--tsa"}, "flag needs an argument: --tsa"},
        ErrorCase{{"--tsa=x"}, "invalid value \"x\" for flag --tsa: parse error"},
        ErrorCase{{"--h=x"}, "invalid boolean value \"x\" for --h: parse error"},
        // One package per run: a second -f is refused however it is spelled.
        ErrorCase{{"-f", "a.deb", "-f", "b.deb"}, "flag provided twice: -f"},
        ErrorCase{{"-f=a.deb", "--conf", "c", "--f", "a.deb"}, "flag provided twice: --f"},
        ErrorCase{{"-tsa", "abc"}, "invalid value \"abc\" for flag -tsa: parse error"},
        ErrorCase{{"-tsa=1.5"}, "invalid value \"1.5\" for flag -tsa: parse error"},
        ErrorCase{{"-tsa", ""}, "invalid value \"\" for flag -tsa: parse error"},
        ErrorCase{{"-tsa", "9223372036854775808"},
                  "invalid value \"9223372036854775808\" for flag -tsa: value out of range"},
        ErrorCase{{"-tsa", "a\"b\\c\t\x01\xff\xe4\xb8\xad"},
                  "invalid value \"a\\\"b\\\\c\\t\\x01\\xff\xe4\xb8\xad\" for flag -tsa: parse "
                  "error"},
        ErrorCase{{"-h=maybe"}, "invalid boolean value \"maybe\" for -h: parse error"},
        ErrorCase{{"-h="}, "invalid boolean value \"\" for -h: parse error"},
        ErrorCase{{"---x"}, "bad flag syntax: ---x"}, ErrorCase{{"-=x"}, "bad flag syntax: -=x"},
        ErrorCase{{"--=x"}, "bad flag syntax: --=x"}));

// Without setOptionsAnywhere the parse ends at the first argument that is not an option, and
// everything from there on is left in args(). A "--" ends it too but is itself dropped, while a
// lone "-" counts as an argument and stays.
TEST(SignParse, ValuesAndStopRules) {
  struct Case {
    std::vector<std::string> args;
    std::string f, conf;
    std::int64_t tsa;
    bool h;
    std::vector<std::string> rest;
  };
  // Only the first "=" splits name from value, so -conf=c=d.yaml gives c=d.yaml. Integers take
  // their base from the prefix: 0x10 is 16 and 017 is octal, 15. A value may start with a dash, as
  // in -tsa -1, because an option that needs a value takes the next argument whatever it looks
  // like. A boolean does not: its value has to be joined with "=".
  std::vector<Case> cases = {
      {{"-f", "a.deb", "--conf", "c.yaml"}, "a.deb", "c.yaml", 0, false, {}},
      {{"--f=a.deb", "-conf=c=d.yaml"}, "a.deb", "c=d.yaml", 0, false, {}},
      {{"-f", "-conf"}, "-conf", "", 0, false, {}},           // the next argument is the value
      {{"-conf", "a", "-conf", "b"}, "", "b", 0, false, {}},  // only -f refuses a repeat
      {{"-tsa", "-1"}, "", "", -1, false, {}},
      {{"-tsa=0x10"}, "", "", 16, false, {}},
      {{"-tsa", "017"}, "", "", 15, false, {}},
      {{"-tsa", "-9223372036854775808"}, "", "", INT64_MIN, false, {}},
      {{"-h"}, "", "", 0, true, {}},
      {{"-h=false", "-f", "x"}, "x", "", 0, false, {}},
      {{"-h=T"}, "", "", 0, true, {}},
      {{"-h", "-h=0"}, "", "", 0, false, {}},
      {{"a.deb", "-f", "x"}, "", "", 0, false, {"a.deb", "-f", "x"}},
      {{"-f", "x", "--", "-conf", "c"}, "x", "", 0, false, {"-conf", "c"}},
      {{"-", "-f", "x"}, "", "", 0, false, {"-", "-f", "x"}},
  };
  for (const auto& c : cases) {
    auto p = parseSign(c.args);
    // Names the failing argument list, since all cases share the same checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(p.outcome, Outcome::kOk);
    EXPECT_EQ(p.f, c.f);
    EXPECT_EQ(p.conf, c.conf);
    EXPECT_EQ(p.tsa, c.tsa);
    EXPECT_EQ(p.h, c.h);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.err, "");
  }
}

// With options anywhere, the arguments are what is left before "--" in
// their order, and everything after it; "-" is an argument.
TEST(OptionsAnywhere, ArgumentsAndOptionsMixUpToTheEnd) {
  struct Case {
    std::vector<std::string> args;
    bool json;
    std::string store;
    std::vector<std::string> rest;
  };
  // "-json=false" is still taken after two arguments, and only the first "--" is special: in the
  // last case the second one comes out as an argument.
  std::vector<Case> cases = {
      {{"a", "--json", "b"}, true, "", {"a", "b"}},
      {{"a", "--store", "s", "b", "-json=false"}, false, "s", {"a", "b"}},
      {{"-", "--json"}, true, "", {"-"}},
      {{"a", "--", "--json", "b"}, false, "", {"a", "--json", "b"}},
      {{"--json", "--", "--"}, true, "", {"--"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh set for each case, so no value or leftover argument carries over to the next.
    FlagSet fs;
    fs.setOptionsAnywhere(true);
    const bool* json = fs.boolOption("json", false, "");
    const std::string* store = fs.stringOption("store", "", "");
    ASSERT_EQ(fs.parse(c.args), Outcome::kOk);
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(*store, c.store);
    EXPECT_EQ(fs.args(), c.rest);
  }
  // An unknown option is an error even behind an argument. FlagSet::parse only keeps the
  // complaint; the newline and the usage text seen in the other tests come with cmd::parseArgs.
  FlagSet fs;
  fs.setOptionsAnywhere(true);
  EXPECT_EQ(fs.parse(std::vector<std::string>{"a", "--nope"}), Outcome::kError);
  EXPECT_EQ(fs.complaint(), "flag provided but not defined: --nope");
}

// "help" is not among the defined options, yet it gives an outcome of its own, with the usage on
// stdout and nothing on stderr. Even -help=x does so, its value unread. By contrast -h is an
// ordinary boolean that parses to kOk, and the command has to look at it.
TEST(SignParse, HelpWordsPrintUsage) {
  for (const char* word : {"-help", "--help", "-help=x"}) {
    auto p = parseSign({word, "-f", "a"});
    EXPECT_EQ(p.outcome, Outcome::kHelp) << word;
    EXPECT_EQ(p.out, kSignHeader + kSignList);
    EXPECT_EQ(p.err, "");
  }
}

TEST(VerifyParse, ErrorsAndValues) {
  // Fills every output on failure too, so each call overwrites what the one before it left in the
  // shared variables.
  auto parse = [](std::vector<std::string> args, std::string* packages, std::string* f, bool* h,
                  std::string* err) {
    FlagSet fs;
    std::ostringstream out, e;
    auto o = verify::defineOptions(fs);
    auto r = cmd::parseArgs(fs, args, out, e);
    *packages = *o.packages;
    *f = *o.f;
    *h = *o.h;
    *err = e.str();
    return r;
  };
  std::string pk, f, err;
  bool h;
  EXPECT_EQ(parse({"-packages=a.deb;b.deb", "-f", "x"}, &pk, &f, &h, &err), Outcome::kOk);
  EXPECT_EQ(pk, "a.deb;b.deb");
  EXPECT_EQ(f, "x");
  EXPECT_EQ(parse({"--packages"}, &pk, &f, &h, &err), Outcome::kError);
  EXPECT_EQ(err, "flag needs an argument: --packages\n" + kVerifyHeader + kVerifyList);
  EXPECT_EQ(parse({"-h=yes"}, &pk, &f, &h, &err), Outcome::kError);
  EXPECT_EQ(err,
            "invalid boolean value \"yes\" for -h: parse error\n" + kVerifyHeader + kVerifyList);
  // -tsa belongs to the signing options, so the verifier does not know it: the two sets are
  // separate.
  EXPECT_EQ(parse({"-tsa", "1"}, &pk, &f, &h, &err), Outcome::kError);
  EXPECT_EQ(err, "flag provided but not defined: -tsa\n" + kVerifyHeader + kVerifyList);
  // The last of a repeated verifier option wins, as scripts rely on.
  EXPECT_EQ(parse({"-f", "x", "-f", "y"}, &pk, &f, &h, &err), Outcome::kOk);
  EXPECT_EQ(f, "y");
  EXPECT_EQ(parse({"-h=false"}, &pk, &f, &h, &err), Outcome::kOk);
  EXPECT_FALSE(h);
  {
    FlagSet fs;
    auto o = verify::defineOptions(fs);
    // Both switches start out false and are set independently: giving the two together is no parse
    // error.
    EXPECT_FALSE(*o.requireContentBinding);
    EXPECT_FALSE(*o.allowUnbound);
    EXPECT_EQ(fs.parse(std::vector<std::string>{"--require-content-binding", "--allow-unbound",
                                                "--packages", "a.deb"}),
              Outcome::kOk);
    EXPECT_TRUE(*o.requireContentBinding);
    EXPECT_TRUE(*o.allowUnbound);
    EXPECT_EQ(*o.packages, "a.deb");
  }
  EXPECT_EQ(parse({"--help"}, &pk, &f, &h, &err), Outcome::kHelp);
}

// Bytes that are not valid UTF-8 are escaped one by one as \x and two hex digits, so the original
// bytes can be read back from the message.
TEST(Quote, Escapes) {
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("\a\b\f\n\r\t\v"), "\"\\a\\b\\f\\n\\r\\t\\v\"");
  // The length is given because a string built from the bare literal would end at the zero byte.
  EXPECT_EQ(quote(std::string("\0\x7f", 2)), "\"\\x00\\x7f\"");
  EXPECT_EQ(quote("\xc3\xa9"), "\"\xc3\xa9\"");             // é stays
  EXPECT_EQ(quote("\xc3"), "\"\\xc3\"");                    // truncated sequence
  // These two bytes would decode to "/", which has a one-byte form, so they are not valid UTF-8.
  EXPECT_EQ(quote("\xc0\xaf"), "\"\\xc0\\xaf\"");           // overlong
  EXPECT_EQ(quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // surrogate
}

}  // namespace
}  // namespace quorin::flags
