// The shipped verification tool end to end: run in a private mount
// namespace whose fixed trust store is the test's own, with a private system
// bus and a test permission manager that records every call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "private_bus.h"
#include "test_util.h"
#include "verifier_run.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kUsageOut[] =
    "Usage: \n\tverify security properties: quorin-security-properties [--packages DEB_PATH] "
    "[-f FILE_PATH]\noption:\n";
constexpr char kUsageErr[] =
    "  -f string\n    \t-f FILE_PATH\n    \tverify the ELF\n  -h\tthis help\n  -packages string\n"
    "    \t--packages DEB_PATH\n    \tverify the debs\n    \t eg:a.deb;b.deb;c.deb\n";

// How the test permission manager answers.
enum class Answer { kEmpty, kErrorWithMessage, kErrorBare, kValue };

class VerifierE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = namespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(trust_ / "certs");
    fs::create_directories(trust_ / "app");
    fs::create_directories(trust_ / "tmp");
  }

  void startManager() {
    manager_ = std::make_unique<TestService>(
        bus_.address(), "org.quorin.PermissionManager", "/org/quorin/PermissionManager/DBusProtect",
        [this](sd_bus_message* m) {
          switch (answer_.load()) {
            case Answer::kEmpty: return replyEmpty(m);
            case Answer::kErrorWithMessage:
              return replyError(m, "org.quorin.PermissionManager.Error.Denied", "permission denied");
            case Answer::kErrorBare:
              return replyError(m, "org.quorin.PermissionManager.Error.Bare", nullptr);
            case Answer::kValue: return replyBool(m, true);
          }
          return replyEmpty(m);
        });
  }

  VerifierEnv env(const std::string& busAddress = "") const {
    return {trust_ / "certs", trust_ / "app", busAddress.empty() ? bus_.address() : busAddress,
            trust_ / "tmp"};
  }

  RunResult verify(const std::vector<std::string>& args, const std::string& cwd = "",
                   const std::string& busAddress = "") {
    auto r = runVerifier(env(busAddress), args, cwd);
    // Whatever happened, the package flow leaves no working directory.
    for (const auto& e : fs::directory_iterator(trust_ / "tmp")) {
      ADD_FAILURE() << "left behind: " << e.path();
    }
    return r;
  }

  // (member, package, priority) of every call the manager received.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    if (!manager_) return out;
    for (const auto& c : manager_->calls()) {
      std::string line = c.member;
      for (const auto& a : c.args) line += "|" + a;
      out.push_back(line);
    }
    return out;
  }

  TempDir trust_;
  TempDir work_;
  PrivateBus bus_;
  std::atomic<Answer> answer_{Answer::kEmpty};
  std::unique_ptr<TestService> manager_;
};

TEST_F(VerifierE2E, UsageAndDispatch) {
  struct Row {
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {{}, 0},
      {{"-h"}, 0},
      {{"-h", "--packages", "a.deb"}, 0},
      {{"--packages", "a.deb", "-f", "/bin/true"}, 0},
      {{"--packages="}, 0},
      {{"-help"}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    auto r = verify(row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, kUsageOut);
    EXPECT_EQ(r.err, kUsageErr);
  }
  auto bad = verify({"--nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, kUsageOut);
  EXPECT_EQ(bad.err, std::string("flag provided but not defined: -nope\n") + kUsageErr);
}

TEST_F(VerifierE2E, MissingPackagesAndDirectoriesPrintNothing) {
  startManager();
  fs::create_directories(work_ / "sub");
  auto r = verify({"--packages", "missing.deb; b.deb;;../sub/../none.deb;"}, work_ / "sub");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(calls().empty());
}

TEST_F(VerifierE2E, ElfFilesThatCannotBeVerified) {
  startManager();
  writeFile(work_ / "text", "just text\n");
  auto missing = verify({"-f", "nothing-here"}, work_.path());
  EXPECT_EQ(missing.out, "[ELF] failed to open elfnew elf error code :  -1\nnew elf error\n");
  auto text = verify({"-f", "text"}, work_.path());
  EXPECT_THAT(text.out, HasSubstr("new elf error code :  -2\nnew elf error\n"));
  // A plain executable with sections and no signature.
  fs::copy_file("/bin/true", work_ / "true");
  auto unsigned_ = verify({"-f", work_ / "true"});
  EXPECT_EQ(unsigned_.out, "check elf sign version failed\n");
  // Without a section table and with nothing appended.
  ASSERT_EQ(sh("objcopy --strip-section-headers true nosections 2>/dev/null || "
               "cp true nosections && python3 - <<'EOF'\n"
               "import struct\n"
               "b=bytearray(open('nosections','rb').read())\n"
               "b[0x28:0x30]=struct.pack('<Q',0)\n"
               "b[0x3c:0x40]=struct.pack('<HH',0,0)\n"
               "open('nosections','wb').write(b)\nEOF",
               work_.path())
                .status,
            0);
  auto bare = verify({"-f", work_ / "nosections"});
  EXPECT_EQ(bare.out, "no signature data\n");
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace quorin::test
