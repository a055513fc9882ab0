// What a signing run that fails says and leaves: one line on standard
// error naming the input, the step and the tool's or the system's words,
// the progress lines unchanged on standard output, no partial package under
// any name and nothing in TMPDIR. Full disks and read-only directories are
// made in a mount namespace of the run's own, so nothing outside changes.
// Also where the output goes (-o, --output-dir, TMPDIR) and the notes for a
// replaced output, an already signed input and what a killed run left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "dev_service.h"
#include "pkg/ossl/ossl.h"
#include "pkg/sys/sys.h"
#include "scripted_server.h"
#include "sign_fixture.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using ::testing::ContainsRegex;

// Large enough that placing it needs pages a full disk no longer has.
const std::string kPem =
    "-----BEGIN PKCS7-----\n" + std::string(16384, 'A') + "\n-----END PKCS7-----\n";

ScriptStep signReply() {
  return ScriptStep::reply(200, R"({"code":0,"message":"","data":{"sign_data":")" +
                                    ossl::base64Encode(asBytes(kPem)) + R"("}})");
}

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(n);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// A package of 3 MiB that does not compress.
void buildLargePackage(const SignFixture& fx) {
  buildDeb(fx.path("root"), fx.path("p.deb"), "p", {{"usr/share/p/noise", randomBytes(3 << 20)}});
}

void buildElfPackage(const SignFixture& fx) {
  const std::string program = readFile("/usr/bin/true");
  buildDeb(fx.path("root"), fx.path("p.deb"), "p",
           {{"usr/bin/a", program, "root:root", 0755}, {"usr/bin/b", program, "root:root", 0755}});
}

// The signer in a mount namespace of its own: setup (shell commands, run
// with set -e) first, then the signer with args in the package directory,
// then the names in each of listed written into the package directory's
// file "after" (one "DIR: NAMES" line each).
std::vector<std::string> namespaced(const SignFixture& fx, const std::string& setup,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& listed) {
  std::string script = "set -e\n" + setup + "\nset +e\n\"$0\" \"$@\"\ns=$?\n";
  if (!listed.empty()) script += ": > '" + fx.path("after") + "'\n";
  for (const auto& d : listed) {
    script +=
        "echo \"" + d + ": $(ls -A '" + d + "' | tr '\\n' ' ')\" >> '" + fx.path("after") + "'\n";
  }
  script += "exit $s\n";
  std::vector<std::string> argv{"unshare", "-m", "sh", "-c", script, QUORIN_SECURITY_SIGN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// "DIR: " lines of what namespaced() listed, for dirs holding nothing
// beyond the names allowed.
Lines listedAfter(const SignFixture& fx, const std::vector<std::string>& allowed = {}) {
  Lines out;
  for (const auto& l : lines(readFile(fx.path("after")))) {
    std::string kept = l.substr(0, l.find(": ") + 2);
    std::istringstream names(l.substr(kept.size()));
    for (std::string n; names >> n;) {
      if (std::find(allowed.begin(), allowed.end(), n) == allowed.end()) kept += n + " ";
    }
    out.push_back(kept);
  }
  return out;
}

// The run's standard error is one line, matching pattern.
void expectOneLine(const std::string& err, const std::string& pattern) {
  auto got = lines(err);
  ASSERT_EQ(got.size(), 1u) << err;
  EXPECT_TRUE(std::regex_match(got[0], std::regex(pattern))) << got[0] << "\n" << pattern;
}

TEST(SignFailures, FileFailuresSayWhatAndWhyAndLeaveNothing) {
  struct Case {
    const char* name;
    bool elf = false;  // the package holds programs (else 3 MiB of noise)
    std::string setup;
    Lines args;
    std::vector<std::string> listed;  // directories that must be left empty
    Lines out;                        // standard output
    std::string err;                  // pattern of the line on standard error
    int status = 1;
  };
  const std::string T = "/mnt";  // a tmpfs over it inside the namespace
  const Lines started{"0%", "10%"};
  std::vector<Case> cases{
      {"not a package",
       false,
       "echo garbage > n.deb",
       {"-f", "n.deb"},
       {},
       started,
       R"(quorin-security-sign: n\.deb: unpack: dpkg-deb: error: '.*/n\.deb' is not a Debian format archive)"},
      {"read-only output directory",
       false,
       "mount --bind . . && mount -o remount,bind,ro . .",
       {"-f", "p.deb"},
       {},
       started,
       R"(quorin-security-sign: p\.deb: writing the output: cannot create .*/\.signed_p\.deb\.XXXXXX: Read-only file system)"},
      {"disk full in the unpack",
       false,
       "mount -t tmpfs -o size=1m quorin " + T,
       {"-f", "p.deb"},
       {T},
       started,
       R"(quorin-security-sign: p\.deb: unpack: tar: \./usr/share/p/noise: Wrote only .*)"},
      {"disk full in the rebuild",
       false,
       "mount -t tmpfs -o size=1m quorin " + T,
       {"-f", "p.deb", "--output-dir", T},
       {T},
       {"0%", "10%", "30%", "60%", "exit status 2"},
       R"(quorin-security-sign: p\.deb: rebuild: dpkg-deb.*No space left on device.*)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignFixture fx;
    if (c.elf) {
      buildElfPackage(fx);
    } else {
      buildLargePackage(fx);
    }
    ScriptedServer server({});
    fx.writeConfig(server.url());
    Lines args = c.args;
    args.insert(args.end(), {"--conf", "sign.yaml"});
    // TMPDIR is the tmpfs where one is made, so the working directory is there.
    const bool tmpfs = c.setup.find("tmpfs") != std::string::npos;
    const bool outputThere = std::find(args.begin(), args.end(), "--output-dir") != args.end();
    auto r = run(namespaced(fx, c.setup, args, c.listed), fx.dir(),
                 {{"TMPDIR", tmpfs && !outputThere ? T : fx.tmpdir()}});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(lines(r.out), c.out);
    expectOneLine(r.err, c.err);
    if (!c.listed.empty()) {
      Lines empty;
      for (const auto& d : c.listed) empty.push_back(d + ": ");
      EXPECT_EQ(listedAfter(fx), empty);
    }
    EXPECT_EQ(fx.leftovers(), Lines{});
    EXPECT_FALSE(fs::exists(fx.path("signed_p.deb")));
    EXPECT_FALSE(fs::exists(fx.path("signed_n.deb")));
    EXPECT_EQ(server.connections(), 0);
  }
}

// The disk fills while the first program's signature is on its way: the
// service holds the first request until the stall limit, and the test
// fills the run's tmpfs (through the run's own view of its mounts) in the
// meantime.
TEST(SignFailures, DiskFullWhileWritingASignature) {
  SignFixture fx;
  buildElfPackage(fx);
  ScriptedServer server({ScriptStep::hold(), signReply(), signReply(), signReply()});
  fx.writeConfig(server.url(), "stall_timeout: 2\n");
  const std::string T = "/mnt";
  auto argv = namespaced(fx, "mount -t tmpfs -o size=2m quorin " + T,
                         {"-f", "p.deb", "--conf", "sign.yaml"}, {T});
  sys::SpawnOptions o;
  o.cwd = fx.dir();
  o.env = sys::environmentWith({"TMPDIR=" + T});
  o.captureStdout = true;
  auto errors = sys::ChildMessages::create();
  ASSERT_TRUE(errors.ok());
  o.errorFd = errors->fd();
  auto sh = sys::Child::spawn(argv, o);
  ASSERT_TRUE(sh.ok()) << sh.error().message();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.connections() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(server.connections(), 1);
  auto signer = childrenNamed(sh->pid(), "quorin-security");
  ASSERT_EQ(signer.size(), 1u);
  {
    std::ofstream fill("/proc/" + std::to_string(signer[0]) + "/root" + T + "/fill",
                       std::ios::binary);
    const std::string block(1 << 16, 'x');
    for (int i = 0; i < 64 && fill.write(block.data(), block.size()); ++i) fill.flush();
  }
  std::string out;
  char ch;
  while (::read(sh->out(), &ch, 1) == 1) out += ch;
  auto status = sh->wait();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 255);
  EXPECT_EQ(lines(out), (Lines{"0%", "10%", "30%", "updateSection error", "elf sign error"}));
  struct stat st {};
  ASSERT_EQ(::fstat(errors->fd(), &st), 0);
  std::string err(static_cast<std::size_t>(st.st_size), '\0');
  ASSERT_EQ(::pread(errors->fd(), err.data(), err.size(), 0), st.st_size);
  expectOneLine(
      err,
      R"(quorin-security-sign: p\.deb: writing the signature into usr/bin/a: .*No space left on device.*)");
  EXPECT_EQ(listedAfter(fx, {"fill"}), (Lines{T + ": "}));
  EXPECT_EQ(fx.leftovers(), Lines{});
  EXPECT_FALSE(fs::exists(fx.path("signed_p.deb")));
}

// A run killed outright (SIGKILL) cannot clean up: the next run finds its
// working directory and its partial output, removes both and says so.
TEST(SignFailures, NextRunRemovesWhatAKilledRunLeft) {
  DevSigningService svc;
  SignFixture fx;
  buildElfPackage(fx);
  // The killed run waits on its first program's signature.
  ScriptedServer silent({ScriptStep::hold()});
  fx.writeConfig(silent.url());
  std::vector<std::string> argv{QUORIN_SECURITY_SIGN_BIN, "-f", "p.deb", "--conf", "sign.yaml"};
  sys::SpawnOptions o;
  o.cwd = fx.dir();
  o.env = sys::environmentWith({"TMPDIR=" + fx.tmpdir()});
  auto killed = sys::Child::spawn(argv, o);
  ASSERT_TRUE(killed.ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (silent.connections() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(silent.connections(), 1);
  const auto daemons = childrenNamed(killed->pid(), "faked");
  const pid_t killedPid = killed->pid();
  ASSERT_EQ(::kill(killedPid, SIGKILL), 0);
  (void)killed->waitStatus();
  // The fakeroot daemon does not outlive the run: it is told when its
  // parent dies.
  ASSERT_EQ(daemons.size(), 1u);
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::kill(daemons[0], 0) == 0 && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(::kill(daemons[0], 0), 0) << "the fakeroot daemon outlived the killed run";
  if (::kill(daemons[0], 0) == 0) ::kill(daemons[0], SIGTERM);
  const Lines left = fx.leftovers();
  ASSERT_EQ(left.size(), 2u);  // the working directory and the partial output

  test::writeFile(fx.path("sign.yaml"),
                  "host: " + svc.url() + "\ncert: \"" +
                      DevSigningService::certNumber(devsign::KeyType::kRsa, 2) + "\"\nappid: \"" +
                      svc.appid() + "\"\nsecret: \"" + svc.secret() + "\"\n");
  auto r = fx.sign({"-f", "p.deb", "--conf", "sign.yaml", "-tsa", "-1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines(r.out),
            (Lines{"0%", "10%", "30%", "60%", "90%", "100%", "success to sign the package"}));
  const std::string pid = std::to_string(killedPid);
  EXPECT_THAT(
      lines(r.err),
      ::testing::UnorderedElementsAre(
          ::testing::MatchesRegex("quorin-security-sign: removed " + fx.tmpdir() +
                                  "/quorin-sign-[A-Za-z0-9]{6}, the working directory of an "
                                  "earlier run \\(process " +
                                  pid + "\\) that did not finish"),
          ::testing::MatchesRegex("quorin-security-sign: removed " + fx.dir() +
                                  "/\\.signed_p\\.deb\\.[A-Za-z0-9]{6}, a partial output of an "
                                  "earlier run that did not finish")));
  EXPECT_EQ(fx.leftovers(), Lines{});
  EXPECT_EQ(arMembers(fx.path("signed_p.deb")),
            (Lines{"debian-binary", "control.tar.xz", "data.tar.xz", "sign"}));
}

// Where the output goes, and the notes for what a run replaces.
TEST(SignFailures, OutputPlacesAndNotes) {
  DevSigningService svc;
  SignFixture fx;
  buildDeb(fx.path("root"), fx.path("a.deb"), "a", {{"usr/share/a/readme", "hello\n"}});
  test::writeFile(fx.path("sign.yaml"),
                  "host: " + svc.url() + "\ncert: \"" +
                      DevSigningService::certNumber(devsign::KeyType::kRsa, 2) + "\"\nappid: \"" +
                      svc.appid() + "\"\nsecret: \"" + svc.secret() + "\"\n");
  const Lines success{"0%", "10%", "30%", "60%", "90%", "100%", "success to sign the package"};
  TempDir elsewhere;
  fs::create_directory(fx.path("out"));
  struct Case {
    const char* name;
    Lines args;
    std::string output;
    std::string err;
  };
  for (const auto& c : {
           Case{"default", {}, fx.path("signed_a.deb"), ""},
           Case{"again: replaced whole",
                {},
                fx.path("signed_a.deb"),
                "quorin-security-sign: replacing existing signed_a.deb\n"},
           Case{"-o", {"-o", "out/x.deb"}, fx.path("out/x.deb"), ""},
           Case{"--output-dir", {"--output-dir", "out/"}, fx.path("out/signed_a.deb"), ""},
           Case{"--output-dir elsewhere",
                {"--output-dir", elsewhere.path()},
                elsewhere / "signed_a.deb",
                ""},
           Case{"a signed input",
                {"-f", "signed_a.deb"},
                fx.path("signed_signed_a.deb"),
                "quorin-security-sign: signed_a.deb is already signed; its signature is "
                "replaced\n"},
       }) {
    SCOPED_TRACE(c.name);
    Lines args{"--conf", "sign.yaml", "-tsa", "-1"};
    if (std::find(c.args.begin(), c.args.end(), "-f") == c.args.end()) {
      args.insert(args.end(), {"-f", "a.deb"});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = fx.sign(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lines(r.out), success);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(arMembers(c.output),
              (Lines{"debian-binary", "control.tar.xz", "data.tar.xz", "sign"}));
    struct stat st {};
    ASSERT_EQ(::stat(c.output.c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);  // as a new file
    EXPECT_EQ(fx.leftovers(), Lines{});
  }
  // The working directory is made under TMPDIR, not beside the input.
  auto r = fx.sign({"-f", "a.deb", "--conf", "sign.yaml", "-o", "out/y.deb"}, "",
                   {{"TMPDIR", fx.path("nosuch")}});
  EXPECT_EQ(r.status, 1);
  expectOneLine(r.err, "quorin-security-sign: a\\.deb: making the working directory: mkdtemp " +
                           fx.path("nosuch") +
                           "/quorin-sign-[A-Za-z0-9]{6}: No such file or directory");
  EXPECT_FALSE(fs::exists(fx.path("out/y.deb")));
  EXPECT_EQ(fx.leftovers(), Lines{});
  // A directory named by -o is found out before anything is unpacked.
  r = fx.sign({"-f", "a.deb", "--conf", "sign.yaml", "-o", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out), (Lines{"0%"}));
  EXPECT_EQ(r.err, "quorin-security-sign: a.deb: writing the output: out is a directory\n");
}

// Where the configuration comes from without --conf (the environment, then
// the system's file), the warning for a secret every user can read, and the
// file named when it cannot be read. --check-service against a closed port
// shows which configuration a run took: its line names the host.
TEST(SignConfiguration, FoundWithoutConfAndCheckedForReaders) {
  SignFixture fx;
  auto config = [&](const std::string& name, int port, mode_t mode) {
    const std::string path = fx.path(name);
    test::writeFile(path, "host: http://127.0.0.1:" + std::to_string(port) +
                              "\ncert: c\nappid: a\nsecret: s\n");
    ::chmod(path.c_str(), mode);
    return path;
  };
  const int envPort = freeLoopbackPort(), confPort = envPort + 1, etcPort = envPort + 2;
  const std::string fromEnv = config("env.yaml", envPort, 0600);
  const std::string given = config("given.yaml", confPort, 0600);
  const std::string forEtc = config("etc.yaml", etcPort, 0600);
  auto unreachable = [](int port) {
    return "quorin-security-sign: the signing service at http://127.0.0.1:" + std::to_string(port) +
           " is unreachable: Connection refused\n";
  };
  auto r = fx.sign({"--check-service"}, "", {{"QUORIN_SIGN_CONFIG", fromEnv}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, unreachable(envPort));
  r = fx.sign({"--check-service", "--conf", given}, "", {{"QUORIN_SIGN_CONFIG", fromEnv}});
  EXPECT_EQ(r.err, unreachable(confPort));

  // The system's file, in a namespace where /etc is an overlay of its own;
  // made readable by everyone, it is warned about.
  const std::string etc =
      "T=$(mktemp -d); mount -t tmpfs none \"$T\"; mkdir \"$T/u\" \"$T/w\"\n"
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$T/u\","
      "workdir=\"$T/w\" /etc\nmkdir -p -m 755 /etc/quorin\n"
      "cp '" +
      forEtc + "' /etc/quorin/sign.yaml\n";
  r = run({"unshare", "-m", "sh", "-c", "set -e\n" + etc + "exec \"$0\" --check-service",
           QUORIN_SECURITY_SIGN_BIN},
          fx.path(""), {{"QUORIN_SIGN_CONFIG", ""}});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, unreachable(etcPort));
  r = run({"unshare", "-m", "sh", "-c",
           "set -e\n" + etc + "chmod 644 /etc/quorin/sign.yaml\nexec \"$0\" --check-service",
           QUORIN_SECURITY_SIGN_BIN},
          fx.path(""), {{"QUORIN_SIGN_CONFIG", ""}});
  EXPECT_EQ(r.err,
            "quorin-security-sign: warning: /etc/quorin/sign.yaml holds the signing service's "
            "secret and every user can read it; make it readable by its owner only (chmod 600 "
            "/etc/quorin/sign.yaml)\n" +
                unreachable(etcPort));
  EXPECT_FALSE(fs::exists("/etc/quorin/sign.yaml"));

  // Readable by everyone, but in a directory only its owner enters: no warning.
  ::chmod(given.c_str(), 0644);
  r = fx.sign({"--check-service", "--conf", given});
  EXPECT_EQ(r.err, unreachable(confPort));

  // A configuration that cannot be read: the reader's line stays on standard
  // output, and the line on standard error names the input and the file.
  buildDeb(fx.path("root"), fx.path("a.deb"), "a", {{"usr/share/a/readme", "a\n"}});
  test::writeFile(fx.path("broken.yaml"), "host: [unclosed\n");
  r = fx.sign({"-f", "a.deb", "--conf", "broken.yaml"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
  EXPECT_EQ(r.err, "quorin-security-sign: a.deb: reading the configuration broken.yaml: " +
                       lines(r.out)[0] + "\n");
  r = fx.sign({"-f", "a.deb", "--conf", "nosuch.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quorin-security-sign: a.deb: reading the configuration nosuch.yaml: " +
                       lines(r.out)[0] + "\n");
  EXPECT_NE(r.err.find(fx.path("nosuch.yaml")), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quorin::test
