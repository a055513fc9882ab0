// quorin-sign-archive end to end: a small pool of real and built packages
// signed against the development signing service, interrupted and resumed;
// and the signed pool, unpacked, audited with quorin-security-inspect.
#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "dev_service.h"
#include "sign_fixture.h"
#include "test_util.h"

// Drives the archive signer as a child process and judges it by its exit status, its printed text,
// the JSON report inside the output directory and the files it leaves. The fixture gives a test
// its own service, a configuration pointing at it, and separate directories for pool, output,
// temporary files, working files and trust store. Tests fill the pool with built(), then either
// run to the end with signArchive() or hold a run open with Interactive so that they can interrupt
// it or stop the service. The report describes the latest run, so it has to be read before the
// next one starts.
extern char** environ;

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Packages from the archive that the pool mixes in, as the sign tests use.
const std::vector<std::string> kArchivePackages = {"hello", "mount"};

// Lists the directory instead of predicting file names, because apt-get puts the version and
// architecture into them. The directory must therefore be empty beforehand: whatever lies in it is
// returned as a package.
std::vector<std::string> fetchFromArchive(const std::string& dir) {
  auto got = run(
      [&] {
        std::vector<std::string> argv = {"apt-get", "download"};
        argv.insert(argv.end(), kArchivePackages.begin(), kArchivePackages.end());
        return argv;
      }(),
      dir);
  // An empty list means the download failed, which the caller turns into a skipped test and not a
  // failure.
  if (got.status != 0) return {};
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

class SignArchive : public ::testing::Test {
 protected:
  // Writes the configuration from the running service's own values, so it needs svc_ to be up
  // already. The trust store receives the RSA root because the configured certificate is the RSA
  // one; the audits later verify against that root.
  void SetUp() override {
    writeFile(config_, "host: " + svc_.url() + "\ncert: \"" +
                           DevSigningService::certNumber(devsign::KeyType::kRsa, 2) +
                           "\"\nappid: \"" + svc_.appid() + "\"\nsecret: \"" + svc_.secret() +
                           "\"\n");
    fs::create_directories(store_ / "certs");
    fs::copy_file(svc_.rsaRootCert(), store_ / "certs/root-rsa.crt");
  }

  // A package built here: two programs (copies of system ones) and a text.
  std::string built(const std::string& rel, const std::string& name) {
    std::string out = pool_ / rel;
    fs::create_directories(fs::path(out).parent_path());
    // The package tree is staged under work_, outside the pool, so the signer never comes across
    // the loose files. The two programs give a package two ELF files to sign, and the README is a
    // file that an audit counts but does not verify.
    buildDeb(
        work_ / ("root-" + name), out, name,
        {{.path = "usr/bin/" + name, .content = readFile("/bin/true"), .mode = 0755},
         {.path = "usr/lib/" + name + "/helper", .content = readFile("/bin/false"), .mode = 0755},
         {.path = "usr/share/doc/" + name + "/README", .content = name + "\n"}},
        true);
    return out;
  }

  // Places the caller's options before the two directories, and the signer's own options after the
  // "--". With {"-j", "2"} the tail becomes "--safety-priority low -j 2 POOL OUT -- -tsa -1".
  std::vector<std::string> archiveArgs(const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {
        QUORIN_SIGN_ARCHIVE_BIN, "--signer", QUORIN_SECURITY_SIGN_BIN, "-c", config_,
        "--safety-priority",     "low"};
    argv.insert(argv.end(), more.begin(), more.end());
    for (const auto& a :
         {pool_.path(), out_.path(), std::string("--"), std::string("-tsa"), std::string("-1")}) {
      argv.push_back(a);
    }
    return argv;
  }

  // Points TMPDIR at tmp_, a directory nothing else writes to, so that tmpLeftovers() can blame
  // whatever it finds there on the run.
  RunResult signArchive(const std::vector<std::string>& more = {}) {
    return run(archiveArgs(more), "", {{"TMPDIR", tmp_.path()}});
  }

  std::string reportPath() const { return out_ / ".quorin-sign-archive/report.jsonl"; }

  // The report, every line a JSON object with the members it promises.
  std::vector<json> report() {
    std::vector<json> out;
    for (const auto& l : lines(readFile(reportPath()))) {
      // Parsing without exceptions turns a damaged line into a discarded value, which fails the
      // is_object() check with the line shown and is then left out, so the remaining lines are
      // still examined.
      json j = json::parse(l, nullptr, false);
      EXPECT_TRUE(j.is_object()) << l;
      if (!j.is_object()) continue;
      for (const char* m : {"input", "output", "status", "reason", "seconds"}) {
        EXPECT_TRUE(j.contains(m)) << m << " in " << l;
      }
      EXPECT_TRUE(j["seconds"].is_number()) << l;
      // The two sides must agree: a signed package has no reason text, while a skipped or failed
      // one must have it. A signed line with a null reason compares false with false and passes.
      EXPECT_EQ(j["status"] != "signed", j["reason"].is_string()) << l;
      out.push_back(j);
    }
    return out;
  }

  // Looks at the top level only; a forgotten directory counts as one entry, which is enough for
  // the emptiness checks.
  std::vector<std::string> tmpLeftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path());
    return out;
  }

  // Maps every .deb in the output tree to its modification time. Comparing two such maps shows
  // both that no package came or went and that none was rewritten; the extension filter keeps the
  // report, which changes with each run, out of the comparison.
  std::map<std::string, fs::file_time_type> outputTimes() const {
    std::map<std::string, fs::file_time_type> out;
    for (const auto& e : fs::recursive_directory_iterator(out_.path())) {
      if (e.is_regular_file() && e.path().extension() == ".deb") {
        out[e.path()] = e.last_write_time();
      }
    }
    return out;
  }

  DevSigningService svc_;
  TempDir pool_, out_, tmp_, work_, store_;
  // Must stay below work_: members are initialised in order of declaration, and this path is built
  // from that directory.
  std::string config_ = work_ / "sign.yaml";
};

// The run as a person at a terminal starts it: its own process group, so a
// Ctrl-C (SIGINT to the group) reaches the script, parallel and every signer.
class Interactive {
 public:
  // Uses posix_spawn directly because the test needs control over the process group, signal state
  // and log file, and has to go on while the child runs. The program is not searched for in PATH,
  // so argv[0] must be a path.
  Interactive(const std::vector<std::string>& argv, const std::string& tmpdir,
              const std::string& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      // An inherited TMPDIR is dropped before the new one is added; with both present, which one
      // the child sees would depend on how it searches its environment.
      if (!std::string_view(*e).starts_with("TMPDIR=")) envText.push_back(*e);
    }
    envText.push_back("TMPDIR=" + tmpdir);
    // Pointers are taken only after envText is complete, since a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so descriptor 1 is already the log when it is
    // duplicated. Both streams thus end up in one file, in the order written.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive exec. If the test runner had SIGINT blocked or ignored,
    // the child would inherit that and the simulated Ctrl-C would do nothing, so the mask is
    // cleared and the dispositions are reset.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 makes the child the leader of a new group whose id is its own pid. That is what lets
    // kill(-pid_) reach the child and its descendants without hitting the test itself.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &fa, &attr, args.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  // Covers a test that leaves early through a failed ASSERT: the whole group is killed and the
  // child reaped. After a normal wait() pid_ is -1 and nothing happens here.
  ~Interactive() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      wait();
    }
  }
  void interrupt() const { ::kill(-pid_, SIGINT); }
  // waitpid gives 0 only while the child is still alive. The first call after its end collects it
  // and later calls get -1, so the answer stays false; wait() is for a child last seen running.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Returns the raw wait status, to be taken apart with WIFEXITED or WIFSIGNALED, so that death by
  // a signal can be told from an exit code. Clearing pid_ keeps the destructor from signalling an
  // id that may have been reused.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

std::size_t countStatus(const std::vector<json>& report, const std::string& status) {
  std::size_t n = 0;
  for (const auto& j : report) n += j["status"] == status;
  return n;
}

// Runs the signer three times over one pool, first interrupted, then resumed, then with nothing
// left to do. The state kept from each run (signed inputs, output times) is what the next is
// measured against, so the order of the blocks matters.
TEST_F(SignArchive, InterruptedResumedAndRepeated) {
  // Holds input paths exactly as the report's "input" member gives them, so the two can be
  // compared as sets at the end.
  std::set<std::string> signable;
  TempDir dl;
  auto fetched = fetchFromArchive(dl.path());
  if (fetched.empty()) GTEST_SKIP() << "the Debian archive cannot be reached";
  fs::create_directories(pool_ / "main/archive");
  for (const auto& f : fetched) {
    std::string to = pool_ / ("main/archive/" + fs::path(f).filename().string());
    fs::copy_file(f, to);
    signable.insert(to);
  }
  for (int i = 0; i < 9; ++i) {
    std::string name = "built" + std::to_string(i);
    // Even numbers go to contrib (five packages) and odd ones to main/b (four), so that the output
    // tree has to reproduce several directories.
    signable.insert(built((i % 2 ? "main/b/" : "contrib/") + name + "_1.0_all.deb", name));
  }
  // Named like a package, but none.
  const std::string broken = pool_ / "main/b/broken_1.0_all.deb";
  // The first line is the magic of an ar archive, the container of a Debian package, but no valid
  // member follows. The file is taken up as a package and fails only at unpacking.
  writeFile(broken, "!<arch>\nnot a package at all\n");
  // Has no package name, so it must not get a report line; the size check on the second report
  // would notice one.
  writeFile(pool_ / "main/README", "not a package\n");

  // The first run, stopped with Ctrl-C once a few packages are signed.
  {
    Interactive first(archiveArgs({"-j", "2"}), tmp_.path(), work_ / "first.log");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline && first.running()) {
      // Three lines are waited for because one of them may belong to the broken package, which
      // still leaves the two signed ones demanded below.
      if (fs::exists(reportPath()) && lines(readFile(reportPath())).size() >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(first.running()) << readFile(work_ / "first.log");
    first.interrupt();
    int status = first.wait();
    // The run must die of SIGINT itself and not exit with a code of its own; only then does a
    // calling shell know that it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
        << status << readFile(work_ / "first.log");
    EXPECT_THAT(readFile(work_ / "first.log"), HasSubstr("run the same command again to resume"));
  }
  EXPECT_THAT(tmpLeftovers(), IsEmpty());
  auto firstReport = report();
  std::set<std::string> signedFirst;
  for (const auto& j : firstReport) {
    if (j["status"] == "signed") signedFirst.insert(j["input"]);
  }
  ASSERT_GE(signedFirst.size(), 2u);
  // With everything signed already, the resumed run would have nothing to prove, so the test stops
  // here instead of passing emptily.
  ASSERT_LT(signedFirst.size(), signable.size()) << "the run was not stopped early enough";
  auto timesFirst = outputTimes();
  // Only whole signed packages reached the output tree.
  EXPECT_EQ(timesFirst.size(), signedFirst.size());

  // The second run resumes: signs the rest, each once, and fails the broken one.
  auto second = signArchive();
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("failed: " + broken +
                                    ": the package could not be unpacked (exit status 1 after "
                                    "10%)\n"));
  EXPECT_THAT(tmpLeftovers(), IsEmpty());
  auto secondReport = report();
  // One line for each signable package plus one for the broken one: with eleven signable packages,
  // twelve lines.
  EXPECT_EQ(secondReport.size(), signable.size() + 1);
  // Starts from what the first run signed, so that insert() below fails for a package signed in
  // either run before.
  std::set<std::string> signedOnce = signedFirst;
  for (const auto& j : secondReport) {
    SCOPED_TRACE(j.dump());
    std::string in = j["input"];
    if (in == broken) {
      EXPECT_EQ(j["status"], "failed");
      EXPECT_EQ(j["output"], out_ / "main/b/broken_1.0_all.deb");
      continue;
    }
    EXPECT_EQ(j["output"], out_ / fs::relative(in, pool_.path()).string());
    if (j["status"] == "signed") {
      EXPECT_TRUE(signedOnce.insert(in).second) << "signed twice";
    } else {
      EXPECT_EQ(j["status"], "skipped");
      EXPECT_TRUE(signedFirst.contains(in));
    }
  }
  EXPECT_EQ(signedOnce, signable);
  auto timesSecond = outputTimes();
  EXPECT_EQ(timesSecond.size(), signable.size());
  EXPECT_FALSE(fs::exists(out_ / "main/b/broken_1.0_all.deb"));
  // The time must be unchanged for outputs of the first run. A path that has vanished would be
  // looked up as a default time and fail as well.
  for (const auto& [path, when] : timesFirst) EXPECT_EQ(timesSecond[path], when) << path;
  EXPECT_THAT(second.out,
              HasSubstr("signed " + std::to_string(signable.size() - signedFirst.size()) +
                        ", skipped " + std::to_string(signedFirst.size()) + ", failed 1 of " +
                        std::to_string(signable.size() + 1) + "\n"));

  // Every output verifies.
  auto audit = run(
      {QUORIN_SECURITY_INSPECT_BIN, "--recursive", "--trust-store", store_.path(), out_.path()});
  EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
  EXPECT_THAT(audit.out,
              HasSubstr("summary: " + std::to_string(signable.size()) + " verified, 0 refused"));

  // The third run has nothing to sign; the broken package still fails.
  auto third = signArchive();
  EXPECT_EQ(third.status, 1) << third.out;
  auto thirdReport = report();
  // Packages signed by either earlier run are now skipped, while the failed one is tried again: a
  // failure is not remembered as done.
  EXPECT_EQ(countStatus(thirdReport, "skipped"), signable.size());
  EXPECT_EQ(countStatus(thirdReport, "failed"), 1u);
  EXPECT_EQ(outputTimes(), timesSecond);
  EXPECT_THAT(tmpLeftovers(), IsEmpty());
}

// Checks option errors first, while the output tree is still empty, then selection through
// standard input, and last a temporary directory on another file system.
TEST_F(SignArchive, CommandLine) {
  built("a/one_1.0_all.deb", "one");
  struct Row {
    std::vector<std::string> args;
    int status;
    // Searched for in both streams joined together, so a row does not fix whether help or an error
    // goes to standard output or standard error.
    std::string says;
  } rows[] = {
      {{QUORIN_SIGN_ARCHIVE_BIN, "--help"}, 0, "Usage: quorin-sign-archive"},
      {{QUORIN_SIGN_ARCHIVE_BIN, "--version"}, 0, "quorin-sign-archive "},
      {{QUORIN_SIGN_ARCHIVE_BIN}, 2, "an input and an output directory are needed"},
      {{QUORIN_SIGN_ARCHIVE_BIN, pool_.path(), out_.path()}, 2, "no signer configuration"},
      {{QUORIN_SIGN_ARCHIVE_BIN, "-c", config_, "-j", "0", pool_.path(), out_.path()},
       2,
       "not a positive number"},
      {{QUORIN_SIGN_ARCHIVE_BIN, "-c", config_, "--nope", pool_.path(), out_.path()},
       2,
       "unknown option --nope"},
      {{QUORIN_SIGN_ARCHIVE_BIN, "-c", work_ / "missing.yaml", pool_.path(), out_.path()},
       2,
       "not a readable file"},
      {{QUORIN_SIGN_ARCHIVE_BIN, "-c", config_, "--max-service-failures", "-1", pool_.path(),
        out_.path()},
       2,
       "--max-service-failures -1: not a whole number"},
      {{QUORIN_SIGN_ARCHIVE_BIN, "-c", config_, pool_.path(), pool_.path()},
       2,
       "must not be the input directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    auto r = run(row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_THAT(r.out + r.err, HasSubstr(row.says));
  }
  // The pool did hold a package during all those calls, so its absence here shows that a rejected
  // command line signs nothing.
  EXPECT_FALSE(fs::exists(out_ / "a/one_1.0_all.deb"));

  // Packages named on standard input: only those, wherever the list says.
  built("b/two_1.0_all.deb", "two");
  // The shell takes the word after the script as $0 and the rest as "$@", so the command passes
  // through without further quoting. The listed name is relative to the input directory.
  auto listed = [&](const std::string& tsa) {
    return run({"sh", "-c", "printf 'b/two_1.0_all.deb\\n' | \"$@\"", "sh", QUORIN_SIGN_ARCHIVE_BIN,
                "--stdin", "--signer", QUORIN_SECURITY_SIGN_BIN, "-c", config_, "--safety-priority",
                "low", pool_.path(), out_.path(), "--", "-tsa", tsa},
               "", {{"TMPDIR", tmp_.path()}});
  };
  auto once = listed("-1");
  EXPECT_EQ(once.status, 0) << once.out << once.err;
  EXPECT_THAT(once.out, HasSubstr("signed 1, skipped 0, failed 0 of 1\n"));
  EXPECT_TRUE(fs::exists(out_ / "b/two_1.0_all.deb"));
  // Present in the pool but not in the list, so it must not have been signed.
  EXPECT_FALSE(fs::exists(out_ / "a/one_1.0_all.deb"));
  EXPECT_THAT(listed("-1").out, HasSubstr("signed 0, skipped 1, failed 0 of 1\n"));
  // Other signer options are another configuration: signed again.
  EXPECT_THAT(listed("0").out, HasSubstr("signed 1, skipped 0, failed 0 of 1\n"));
  EXPECT_THAT(tmpLeftovers(), IsEmpty());

  // A listed pipe is refused, not read (it would never end).
  fs::create_directories(pool_ / "d");
  // Opening a pipe that has no writer blocks, so a signer that tried to read it would hang the
  // test.
  ASSERT_EQ(::mkfifo((pool_ / "d/pipe.deb").c_str(), 0644), 0);
  auto piped =
      run({"sh", "-c", "printf 'd/pipe.deb\\n' | \"$@\"", "sh", QUORIN_SIGN_ARCHIVE_BIN, "--stdin",
           "--signer", QUORIN_SECURITY_SIGN_BIN, "-c", config_, pool_.path(), out_.path()},
          "", {{"TMPDIR", tmp_.path()}});
  // A refused entry counts as a failed package (1), not as a wrong command line (2).
  EXPECT_EQ(piped.status, 1);
  EXPECT_THAT(piped.out, HasSubstr("d/pipe.deb: not a regular file"));
  fs::remove(pool_ / "d/pipe.deb");

  // Temporary files on another file system than the output tree (a tmpfs):
  // the signed package is copied across, whole, with the input's mode.
  if (fs::is_directory("/dev/shm")) {
    std::string shm = "/dev/shm/quorin-archive-test-XXXXXX";
    // mkdtemp fills in the X characters in place, which is why the string cannot be const.
    ASSERT_NE(::mkdtemp(shm.data()), nullptr);
    const std::string three = built("c/three_1.0_all.deb", "three");
    // A mode unlike the 0600 or 0644 that newly created files commonly get, so a copy that forgot
    // to carry the input's mode would show.
    fs::permissions(three, fs::perms(0640));
    auto r = run({"sh", "-c", "printf 'c/three_1.0_all.deb\\n' | \"$@\"", "sh",
                  QUORIN_SIGN_ARCHIVE_BIN, "--stdin", "--signer", QUORIN_SECURITY_SIGN_BIN, "-c",
                  config_, pool_.path(), out_.path(), "--", "-tsa", "-1"},
                 "", {{"TMPDIR", shm}});
    // The contents are noted before the directory is deleted. It is not a TempDir, so it is
    // removed by hand, ahead of the checks.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(shm)) left.push_back(e.path());
    fs::remove_all(shm);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(left, IsEmpty());
    const std::string signedThree = out_ / "c/three_1.0_all.deb";
    EXPECT_EQ(fs::status(signedThree).permissions(), fs::perms(0640));
    // Reading a control field back shows that the copied file is still a package dpkg can open,
    // not merely a file of the right name.
    EXPECT_EQ(run({"dpkg-deb", "--field", signedThree, "Package"}).out, "three\n");
    for (const auto& e : fs::directory_iterator(out_ / "c")) {
      EXPECT_EQ(e.path().filename(), "three_1.0_all.deb");  // no hidden partial file left
    }
  }
}

// A signing service that cannot be used stops the run: at the start, after
// the trial exchange, before any package; during the run, after the given
// number of packages in a row failed for it, with the way to resume. The
// report names the service and the cause.
TEST_F(SignArchive, StopsWhenTheServiceCannotBeUsed) {
  // Eight packages leave room for at least two signed, two failed and some never reached.
  for (int i = 0; i < 8; ++i)
    built("p" + std::to_string(i) + "_1.0_all.deb", "p" + std::to_string(i));

  // Down at the start: the trial exchange fails, nothing is signed.
  const std::string good = readFile(config_);
  const std::string closed = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
  std::string down = good;
  // The address is replaced inside the text that SetUp wrote, leaving the other settings alone, so
  // that the connection is the only thing that can fail.
  down.replace(down.find(svc_.url()), svc_.url().size(), closed);
  writeFile(config_, down);
  auto atStart = signArchive();
  EXPECT_EQ(atStart.status, 3) << atStart.out << atStart.err;
  // Not even a summary is printed, because the run ended before the first package; status 3 sets
  // this apart from failed packages (1) and wrong usage (2).
  EXPECT_EQ(atStart.out, "");
  EXPECT_EQ(atStart.err, "quorin-security-sign: the signing service at " + closed +
                             " is unreachable: Connection refused\n"
                             "quorin-sign-archive: stopped before the first package: the signing "
                             "service cannot be used; run the same command again once it can\n");
  EXPECT_TRUE(outputTimes().empty());
  EXPECT_THAT(tmpLeftovers(), IsEmpty());
  // Restores the text byte for byte, so the runs below use the configuration from SetUp.
  writeFile(config_, good);

  // Fails during the run: stopped after two packages in a row.
  std::vector<std::string> argv = archiveArgs({"-j", "1", "--max-service-failures", "2"});
  {
    Interactive first(argv, tmp_.path(), work_ / "first.log");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline && first.running()) {
      if (fs::exists(reportPath()) && lines(readFile(reportPath())).size() >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(first.running()) << readFile(work_ / "first.log");
    // The service disappears while a package may be half done, so how many were signed is not
    // known in advance; it is read from the report afterwards.
    svc_.stop();
    const int status = first.wait();
    const std::string log = readFile(work_ / "first.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << log;
    EXPECT_THAT(log, HasSubstr("quorin-sign-archive: stopped after 2 packages in a row failed "
                               "because the signing service could not be used; the last: the "
                               "signing service at " +
                               svc_.url() + " is unreachable: Connection refused\n"));
    EXPECT_THAT(log, HasSubstr("run the same command again: it resumes"));
  }
  auto stopped = report();
  // Exactly as many failures as the option allows: the run must neither give up after the first
  // nor try a third.
  ASSERT_EQ(countStatus(stopped, "failed"), 2u);
  for (const auto& j : stopped) {
    if (j["status"] != "failed") continue;
    EXPECT_EQ(j["reason"],
              "the signing service at " + svc_.url() + " is unreachable: Connection refused");
  }
  const std::size_t signedFirst = countStatus(stopped, "signed");
  EXPECT_GE(signedFirst, 2u);
  // Two failed packages are added to the signed ones; fewer than eight together means that some
  // package had not been tried at all.
  ASSERT_LT(signedFirst + 2, 8u) << "nothing was left for the resumed run";
  EXPECT_THAT(tmpLeftovers(), IsEmpty());

  // The same command once the service is back: the rest is signed.
  svc_.start();
  auto resumed = run(argv, "", {{"TMPDIR", tmp_.path()}});
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  // Failed packages are signed along with the untried ones. With three signed before the stop,
  // this expects "signed 5, skipped 3, failed 0 of 8".
  EXPECT_THAT(resumed.out, HasSubstr("signed " + std::to_string(8 - signedFirst) + ", skipped " +
                                     std::to_string(signedFirst) + ", failed 0 of 8\n"));
  EXPECT_EQ(outputTimes().size(), 8u);
}

// The progress a run prints on standard error without a terminal (a CI log):
// one line per package as it finishes, in the report's order, and nothing
// that needs a terminal, with or without --progress.
TEST_F(SignArchive, ProgressLinesWithoutATerminal) {
  built("a/one_1.0_all.deb", "one");
  built("b/two_1.0_all.deb", "two");
  built("c/three_1.0_all.deb", "three");
  fs::create_directories(pool_ / "z");
  writeFile(pool_ / "z/bad_1.0_all.deb", "garbage\n");
  // Groups 1 to 3 are the counter, the status and the path; then exactly one of 4 (seconds), 5
  // (skip reason) or 6 (failure reason) matches. "[2/4] signed b/two_1.0_all.deb (1.3 s)" gives 2,
  // signed, the path and 1.3. The path may hold no colon, since a colon starts the failure reason.
  static const std::regex kLine(
      R"(\[([0-9]+)/4\] (signed|skipped|failed) ([^ :]+)(?: \(([0-9]+\.[0-9]) s\)| \((.+)\)|: (.+))$)");
  // Each stderr line of a run against its report, line by line.
  auto check = [&](const RunResult& r, const std::string& wantSkipReason) {
    // A terminal shows itself by an escape sequence, a carriage return or a complaint about
    // /dev/tty; none of them belongs in a log.
    EXPECT_THAT(r.err, Not(HasSubstr("/dev/tty")));
    EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
    EXPECT_THAT(r.err, Not(HasSubstr("\r")));
    auto got = lines(r.err);
    auto rep = report();
    // A failed ASSERT returns only from this lambda, not from the test. The sizes are checked
    // before the loop indexes both lists with the same i.
    ASSERT_EQ(got.size(), rep.size()) << r.err;
    ASSERT_EQ(got.size(), 4u) << r.err;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(got[i]);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(got[i], m, kLine));
      EXPECT_EQ(m[1], std::to_string(i + 1));
      EXPECT_EQ(m[2], rep[i]["status"].get<std::string>());
      // The printed path is relative to the pool while the report has the full one, so the pool
      // directory is put in front before comparing.
      EXPECT_EQ(pool_ / m[3].str(), rep[i]["input"].get<std::string>());
      if (m[2] == "signed") {
        EXPECT_TRUE(m[4].matched);
      } else if (m[2] == "skipped") {
        EXPECT_EQ(m[5], wantSkipReason);
      } else {
        EXPECT_EQ(m[3], "z/bad_1.0_all.deb");
        EXPECT_EQ(m[6], rep[i]["reason"].get<std::string>());
      }
    }
  };
  auto first = signArchive({"-j", "2"});
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("signed 3, skipped 0, failed 1 of 4\n"));
  // No package can be skipped in a first run. The empty reason enforces that, because the pattern
  // never captures an empty skip reason.
  check(first, "");
  // --progress without a terminal: the same lines, no bar.
  auto again = signArchive({"--progress"});
  EXPECT_THAT(again.out, HasSubstr("signed 0, skipped 3, failed 1 of 4\n"));
  // Has to come before the quiet run, whose report would replace the one compared here.
  check(again, "already signed with this configuration");
  auto quiet = signArchive({"--no-progress"});
  // Silence covers the failed package too; the summary on standard output still counts it.
  EXPECT_EQ(quiet.err, "");
  EXPECT_THAT(quiet.out, HasSubstr("signed 0, skipped 3, failed 1 of 4\n"));
}

// On a terminal (a pseudo-terminal from script(1)) the bar counts bytes: with
// one slot the largest package goes first, and once it is done the bar
// shows its share of the bytes, not one package of four.
TEST_F(SignArchive, ByteBarOnATerminal) {
  if (run({"script", "--version"}).status != 0) GTEST_SKIP() << "script(1) is missing";
  built("one_1.0_all.deb", "one");
  built("two_1.0_all.deb", "two");
  built("three_1.0_all.deb", "three");
  std::string noise(1 << 20, '\0');  // incompressible: the package weighs 1 MB
  // A fixed seed gives the same bytes on every run, so the package size and the expected share do
  // not vary.
  std::mt19937_64 random(7);
  for (auto& c : noise) c = static_cast<char>(random());
  buildDeb(work_ / "root-big", pool_ / "big_1.0_all.deb", "big",
           {{.path = "usr/bin/big", .content = readFile("/bin/true"), .mode = 0755},
            {.path = "usr/share/big/noise", .content = noise}},
           true);
  std::string cmd;
  // Single quotes carry each argument through the shell that script(1) starts; this relies on no
  // argument containing a single quote.
  for (const auto& a : archiveArgs({"-j", "1"})) cmd += "'" + a + "' ";
  auto r =
      run({"script", "-qec", cmd + "2>&1 >/dev/null", "/dev/null"}, "", {{"TMPDIR", tmp_.path()}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("/dev/tty")));
  static const std::regex kFrame(R"(\[[#.]+\] +([0-9]+)% .* ([0-9])/4 packages)");
  std::map<int, int> shareAfter;  // packages done -> percent
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), kFrame);
       it != std::sregex_iterator(); ++it) {
    // Later frames overwrite earlier ones, so the map keeps the last percentage shown for each
    // number of finished packages.
    shareAfter[std::stoi((*it)[2])] = std::stoi((*it)[1]);
  }
  // Checked first because operator[] would quietly add a 0 for a count that never appeared.
  ASSERT_TRUE(shareAfter.contains(1) && shareAfter.contains(4)) << r.out;
  // A bar that counted packages would stand at 25 here, so the limit of 80 clearly separates the
  // two ways of counting.
  EXPECT_GT(shareAfter[1], 80) << r.out;  // 1 MB of about 1.1 MB
  EXPECT_EQ(shareAfter[4], 100) << r.out;
}

// An unpacked signed pool as an audit finds it: every ELF file verified, one
// changed after signing and one never signed reported as such.
TEST_F(SignArchive, AuditOfTheUnpackedPool) {
  std::vector<std::string> names = {"alpha", "beta", "gamma"};
  for (const auto& n : names) built(n + "_1.0_all.deb", n);
  auto signedRun = signArchive({"-j", "2"});
  ASSERT_EQ(signedRun.status, 0) << signedRun.out << signedRun.err;
  // Each package's properties are its own, bound to it.
  auto one = run({QUORIN_SECURITY_INSPECT_BIN, "--json", "--trust-store", store_.path(),
                  out_ / "beta_1.0_all.deb"});
  EXPECT_EQ(one.status, 0) << one.out;
  json props = json::parse(one.out, nullptr, false)["inputs"][0]["properties"];
  // The whole object is compared, so an additional or missing member fails as much as a wrong
  // value does.
  EXPECT_EQ(props["decoded"], (json{{"package", "beta"},
                                    {"maintainer", "Test <test@example.org>"},
                                    {"section", ""},
                                    {"safety_priority", "low"}}));
  EXPECT_EQ(props["bound"], true);
  TempDir tree;
  for (const auto& n : names) {
    // The packages share one tree without overwriting each other, as their file paths contain the
    // package name.
    ASSERT_EQ(run({"dpkg-deb", "-x", out_ / (n + "_1.0_all.deb"), tree.path()}).status, 0);
  }
  // A byte of code changed behind the signature (the middle of the
  // executable segment), and a program nobody signed.
  {
    std::string p = tree / "usr/bin/beta";
    std::string bytes = readFile(p);
    Elf64_Ehdr eh;
    // Headers are copied out with memcpy because a position inside a string carries no promise of
    // alignment for these structures.
    std::memcpy(&eh, bytes.data(), sizeof eh);
    for (int i = 0; i < eh.e_phnum; ++i) {
      Elf64_Phdr ph;
      std::memcpy(&ph, bytes.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
      if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
        // For a segment at offset 0x1000 with 0x800 bytes in the file, this changes the byte at
        // 0x1400. XOR with a nonzero value always alters it, so the code is sure to differ from
        // what was signed.
        bytes[ph.p_offset + ph.p_filesz / 2] ^= 0x5a;
        break;
      }
    }
    writeFile(p, bytes);
  }
  fs::copy_file("/bin/true", tree / "usr/bin/stray");
  // A link leading out of the tree must be counted but not followed; otherwise files from /usr/bin
  // would turn up among the verdicts.
  fs::create_directory_symlink("/usr/bin", tree / "usr/outside");

  auto r = run({QUORIN_SECURITY_INSPECT_BIN, "--recursive", "--json", "--trust-store",
                store_.path(), tree.path()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto got = lines(r.out);
  ASSERT_FALSE(got.empty());
  std::map<std::string, std::string> verdicts;
  // Stops before the last line, which is the summary; the check above makes sure that there is
  // one.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    json in = json::parse(got[i], nullptr, false);
    ASSERT_TRUE(in.is_object()) << got[i];
    // Joins verdict and reason into one text, such as "unsigned check elf sign version failed", so
    // that a single map comparison covers paths, verdicts and reasons.
    verdicts[fs::relative(in["path"].get<std::string>(), tree.path())] =
        in["verdict"].get<std::string>() +
        (in["reason"].is_string() ? " " + in["reason"].get<std::string>() : "");
  }
  std::map<std::string, std::string> want;
  for (const auto& n : names) {
    want["usr/bin/" + n] = "verified";
    want["usr/lib/" + n + "/helper"] = "verified";
  }
  // Replaces the "verified" that the loop has just set for this path.
  want["usr/bin/beta"] = "refused [ERR] pkcs#7: failed to compare code digest";
  want["usr/bin/stray"] = "unsigned check elf sign version failed";
  EXPECT_EQ(verdicts, want);
  json sum = json::parse(got.back(), nullptr, false);
  // Three packages with two programs each make six signed files, less the altered beta. The
  // unsigned program is counted separately.
  EXPECT_EQ(sum["summary"]["verified"], 5);
  EXPECT_EQ(sum["summary"]["refused"], 1);
  EXPECT_EQ(sum["summary"]["unsigned"], 1);
  EXPECT_EQ(sum["summary"]["other"], 3);  // the READMEs
  EXPECT_EQ(sum["summary"]["links"], 1);
}

}  // namespace
}  // namespace quorin::test
