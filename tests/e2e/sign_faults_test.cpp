// A run that fails, is stopped half way or gives up on a silent service
// leaves nothing behind: no faked daemon, no working or temporary directory,
// no output package. Also the tools the workflow needs, when missing, are
// named with their package, and a bad time-out in the configuration is named
// with its file and key.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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

const std::string kPem = "-----BEGIN PKCS7-----\nMIIBfilesignature\n-----END PKCS7-----\n";

ScriptStep signReply() {
  return ScriptStep::reply(200, R"({"code":0,"message":"","data":{"sign_data":")" +
                                    ossl::base64Encode(asBytes(kPem)) + R"("}})");
}

// Three programs, so a failure or a stop can come on the second.
void buildElfPackage(const SignFixture& fx) {
  const std::string program = readFile("/usr/bin/true");
  buildDeb(fx.path("root"), fx.path("p.deb"), "p",
           {{"usr/bin/a", program, "root:root", 0755},
            {"usr/bin/b", program, "root:root", 0755},
            {"usr/bin/c", program, "root:root", 0755}});
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The signing tool running in the background, its lines read as they come.
class RunningSign {
 public:
  RunningSign(const SignFixture& fx, const std::vector<std::string>& args) {
    std::vector<std::string> argv{QUORIN_SECURITY_SIGN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    sys::SpawnOptions o;
    o.cwd = fx.dir();
    o.env = sys::environmentWith({"TMPDIR=" + fx.tmpdir()});
    o.captureStdout = true;
    auto c = sys::Child::spawn(argv, o);
    EXPECT_TRUE(c.ok());
    if (c.ok()) child_ = std::move(*c);
  }
  pid_t pid() const { return child_.pid(); }
  // Reads up to "30%", when the walk begins, and returns the run's faked
  // daemon (-1 when there is not exactly one).
  pid_t daemonOnceUnpacked() {
    Lines out;
    for (int i = 0; i < 3; ++i) out.push_back(line());
    EXPECT_EQ(out, (Lines{"0%", "10%", "30%"}));
    auto daemons = childrenNamed(pid(), "faked");
    return daemons.size() == 1 ? daemons[0] : -1;
  }
  // The next line, "" at the end.
  std::string line() {
    std::string l;
    char ch;
    while (::read(child_.out(), &ch, 1) == 1) {
      if (ch == '\n') return l;
      l += ch;
    }
    return l;
  }
  Result<int> wait() { return child_.wait(); }

 private:
  sys::Child child_;
};

TEST(SignFaults, ServiceFailingOnTheSecondFileLeavesNothing) {
  SignFixture fx;
  buildElfPackage(fx);
  // Two dropped connections hold the first file's request long enough (the
  // client waits before each retry) to see the run's daemon.
  ScriptedServer server({ScriptStep::drop(), ScriptStep::drop(), signReply(),
                         ScriptStep::reply(200, R"({"code":500,"message":"signer offline"})")});
  fx.writeConfig(server.url());
  RunningSign run(fx, {"-f", "p.deb", "--conf", "sign.yaml"});
  const pid_t daemon = run.daemonOnceUnpacked();
  ASSERT_GT(daemon, 0);
  Lines out;
  for (std::string l; !(l = run.line()).empty();) out.push_back(l);
  auto status = run.wait();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 255);
  EXPECT_EQ(out, (Lines{"signer offline", "elf sign error"}));
  EXPECT_FALSE(alive(daemon));
  EXPECT_EQ(fx.leftovers(), Lines{});
  EXPECT_FALSE(fs::exists(fx.path("signed_p.deb")));
}

TEST(SignFaults, TerminatedMidWalkLeavesNothing) {
  SignFixture fx;
  buildElfPackage(fx);
  // The second file's request is never answered: the run is waiting on the
  // service when it is told to stop.
  ScriptedServer server({ScriptStep::drop(), ScriptStep::drop(), signReply(), ScriptStep::hold()});
  fx.writeConfig(server.url());
  RunningSign run(fx, {"-f", "p.deb", "--conf", "sign.yaml"});
  const pid_t daemon = run.daemonOnceUnpacked();
  ASSERT_GT(daemon, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.connections() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(server.connections(), 4);

  const auto stopAt = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  EXPECT_EQ(run.line(), "");  // nothing more is printed
  auto status = run.wait();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "signal: Terminated");
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10));
  EXPECT_FALSE(alive(daemon));
  EXPECT_EQ(fx.leftovers(), Lines{});
  EXPECT_FALSE(fs::exists(fx.path("signed_p.deb")));
}

// A service that takes each request and never answers ends the run within
// the configured deadline: one line naming the service and the limit, the
// run's usual last line for a file or a package that was not signed, and
// nothing left behind. The same limits do not stand in the way of a
// service that answers.
TEST(SignFaults, SilentServiceEndsTheRunByTheDeadline) {
  const std::string limits = "connect_timeout: 2\nstall_timeout: 1\ndeadline: 3\n";
  struct Case {
    const char* name;
    bool elf;
    int status;
    Lines before, after;  // the lines around the service's
  };
  for (const auto& c :
       {Case{"ELF file", true, 3, {"0%", "10%", "30%"}, {"elf sign error"}},
        Case{"package signature", false, 3, {"0%", "10%", "30%", "60%", "90%"}, {}}}) {
    SCOPED_TRACE(c.name);
    SignFixture fx;
    if (c.elf) {
      buildElfPackage(fx);
    } else {
      buildDeb(fx.path("root"), fx.path("p.deb"), "p", {{"usr/share/p/readme", "hello\n"}});
    }
    ScriptedServer server(std::vector(20, ScriptStep::hold()));
    fx.writeConfig(server.url(), limits);
    const auto started = std::chrono::steady_clock::now();
    auto r = fx.sign({"-f", "p.deb", "--conf", "sign.yaml"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(r.status, c.status) << r.err;
    Lines want = c.before;
    want.push_back("signing service " + server.url() +
                   ": no complete answer within the 3 s deadline");
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(lines(r.out), want);
    // One line: the input, the step that met the service, and the service.
    EXPECT_TRUE(r.err.starts_with("quorin-security-sign: p.deb: signing ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(": the signing service at " + server.url() +
                                " did not answer in time: no complete answer within the 3 s "
                                "deadline\n"))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out.find("test-secret"), std::string::npos);
    EXPECT_GE(server.requests().size(), 2u);  // retried, within the deadline
    EXPECT_EQ(fx.leftovers(), Lines{});
    EXPECT_FALSE(fs::exists(fx.path("signed_p.deb")));
  }

  DevSigningService svc;
  SignFixture fx;
  buildElfPackage(fx);
  test::writeFile(fx.path("sign.yaml"),
                  "host: " + svc.url() + "\ncert: \"" +
                      DevSigningService::certNumber(devsign::KeyType::kRsa, 2) + "\"\nappid: \"" +
                      svc.appid() + "\"\nsecret: \"" + svc.secret() + "\"\n" + limits);
  auto r = fx.sign({"-f", "p.deb", "--conf", "sign.yaml", "-tsa", "-1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines(r.out),
            (Lines{"0%", "10%", "30%", "60%", "90%", "100%", "success to sign the package"}));
  EXPECT_EQ(arMembers(fx.path("signed_p.deb")),
            (Lines{"debian-binary", "control.tar.xz", "data.tar.xz", "sign"}));
}

TEST(SignFaults, BadTimeoutIsAConfigurationError) {
  SignFixture fx;
  buildDeb(fx.path("root"), fx.path("a.deb"), "a", {{"usr/share/a/readme", "hello\n"}});
  ScriptedServer server({});
  const std::string conf = fx.writeConfig(server.url(), "stall_timeout: 1m\n");
  auto r = fx.sign({"-f", "a.deb", "--conf", "sign.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out), (Lines{conf + ": line 5: stall_timeout: \"1m\" is not a whole number of "
                                        "seconds from 1 to 86400"}));
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(fx.leftovers(), Lines{});
}

TEST(SignFaults, MissingToolsAreNamedWithTheirPackage) {
  SignFixture fx;
  buildDeb(fx.path("root"), fx.path("a.deb"), "a", {{"usr/share/a/readme", "hello\n"}});
  ScriptedServer server({});
  fx.writeConfig(server.url());
  TempDir none, onlyDpkg;
  fs::create_symlink(*sys::findOnPath("dpkg-deb"), onlyDpkg / "dpkg-deb");
  struct Case {
    std::string path;
    std::string line;
  };
  for (const auto& c :
       {Case{none.path(), "dpkg-deb is missing: install the Debian package dpkg"},
        Case{onlyDpkg.path(), "fakeroot is missing: install the Debian package fakeroot"}}) {
    SCOPED_TRACE(c.path);
    auto r = fx.sign({"-f", "a.deb", "--conf", "sign.yaml"}, "", {{"PATH", c.path}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.out), (Lines{"0%", "10%", c.line}));
    EXPECT_EQ(r.err, "quorin-security-sign: a.deb: unpack: " + c.line + "\n");
    EXPECT_FALSE(fs::exists(fx.path("signed_a.deb")));
    EXPECT_EQ(fx.leftovers(), Lines{});
  }
  EXPECT_EQ(server.connections(), 0);
}

// A service that cannot be used at all is told apart from a file that
// cannot be signed: exit status 3 and one line on standard error naming the
// service and the cause, after the lines the failing step has always
// printed; the trial exchange of --check-service says the same. A
// configuration without a key it needs is refused before anything is sent.
// A reply that says success but carries no signature is a failure, for an
// ELF file and for the package: nothing unsigned is passed off as signed.
TEST(SignFaults, SuccessWithoutASignatureIsAFailure) {
  const auto empty =
      ScriptStep::reply(200, R"({"code":0,"message":"success","data":{"sign_data":""}})");
  struct Case {
    const char* name;
    bool elf;
    int status;
    Lines out;
    std::string err;
  };
  for (const auto& c : {
           Case{"an ELF file",
                true,
                255,
                {"0%", "10%", "30%", "the signing service's reply carries no signature",
                 "elf sign error"},
                "quorin-security-sign: p.deb: signing usr/bin/a: the signing service's reply "
                "carries no signature\n"},
           Case{"the package",
                false,
                1,
                {"0%", "10%", "30%", "60%", "90%",
                 "the signing service's reply carries no signature",
                 "the signing service's reply carries no signature"},
                "quorin-security-sign: p.deb: signing the package: the signing service's reply "
                "carries no signature\n"},
       }) {
    SCOPED_TRACE(c.name);
    SignFixture fx;
    if (c.elf) {
      buildElfPackage(fx);
    } else {
      buildDeb(fx.path("root"), fx.path("p.deb"), "p", {{"usr/share/p/readme", "hello\n"}});
    }
    ScriptedServer server(std::vector(4, empty));
    fx.writeConfig(server.url());
    auto r = fx.sign({"-f", "p.deb", "--conf", "sign.yaml", "-tsa", "-1"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(lines(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(fx.path("signed_p.deb")));
    EXPECT_EQ(fx.leftovers(), Lines{});
  }
}

TEST(SignFaults, ServiceFailuresAreToldApart) {
  DevSigningService svc;
  const std::string cert = DevSigningService::certNumber(devsign::KeyType::kRsa, 2);
  int closedPort = 0;
  {
    ScriptedServer gone({});
    closedPort = gone.port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort);
  ScriptedServer web(std::vector(30, ScriptStep::reply(200,
                                                       "<!DOCTYPE html>\n<html><body>It works!"
                                                       "</body></html>\n",
                                                       "text/html")));
  auto config = [&](const std::string& host, const std::string& certNumber,
                    const std::string& secret) {
    return "host: " + host + "\ncert: \"" + certNumber + "\"\nappid: \"" + svc.appid() +
           "\"\nsecret: \"" + secret + "\"\n";
  };
  struct Case {
    const char* name;
    std::string yaml;
    std::string cause;  // after "the signing service at URL"
    std::string url;
    std::string said;  // the service's or the client's line on standard output
  };
  const std::string notJson =
      "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
      "parsing value - invalid literal; last read: '<'";
  const Case cases[] = {
      {"service down", config(closed, cert, svc.secret()), " is unreachable: Connection refused",
       closed, ""},
      {"wrong secret", config(svc.url(), cert, "not-the-secret"),
       " refused the credentials: invalid request signature", svc.url(),
       "invalid request signature"},
      {"unknown certificate number", config(svc.url(), "4711", svc.secret()),
       " refused the certificate number \"4711\": unknown cert_number", svc.url(),
       "unknown cert_number"},
      {"not the service", config(web.url(), cert, svc.secret()),
       " did not answer as the signing service (the reply is not JSON: it begins with "
       "\"<!DOCTYPE\")",
       web.url(), notJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignFixture fx;
    buildElfPackage(fx);
    test::writeFile(fx.path("sign.yaml"), c.yaml);
    const std::string service = "the signing service at " + c.url + c.cause;
    const std::string line = "quorin-security-sign: " + service;

    auto r = fx.sign({"-f", "p.deb", "--conf", "sign.yaml", "-tsa", "-1"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    // The run's one failure line names the input, the file it was signing
    // and the service.
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex("quorin-security-sign: p\\.deb: signing [^:]+: (.*)\n")))
        << r.err;
    EXPECT_TRUE(r.err.ends_with(": " + service + "\n")) << r.err;
    Lines out = lines(r.out);
    ASSERT_EQ(out.size(), 5u) << r.out;
    EXPECT_EQ(Lines(out.begin(), out.begin() + 3), (Lines{"0%", "10%", "30%"}));
    if (c.said.empty()) {
      EXPECT_TRUE(out[3].starts_with("Post \"" + c.url + "/api/v1/pkcs7/sign\": ")) << out[3];
    } else {
      EXPECT_EQ(out[3], c.said);
    }
    EXPECT_EQ(out[4], "elf sign error");
    EXPECT_EQ(fx.leftovers(), Lines{});
    EXPECT_FALSE(fs::exists(fx.path("signed_p.deb")));

    auto check = fx.sign({"--conf", "sign.yaml", "--check-service"});
    EXPECT_EQ(check.status, 3);
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err, line + "\n");
  }

  // The service that works: the trial signature is accepted.
  SignFixture fx;
  test::writeFile(fx.path("sign.yaml"), config(svc.url(), cert, svc.secret()));
  auto ok = fx.sign({"--conf", "sign.yaml", "--check-service", "-tsa", "-1"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "the signing service at " + svc.url() + " accepted a trial signature\n");
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(fx.leftovers(), Lines{});

  // Keys missing or empty: a configuration error before "0%", nothing sent.
  buildElfPackage(fx);
  ScriptedServer listening({});
  struct Incomplete {
    std::string yaml, keys;
  } incomplete[] = {
      {"host: " + listening.url() + "\ncert: \"1\"\nsecret: s\n", "appid is"},
      {"host: " + listening.url() + "\ncert: \"\"\nappid: a\nsecret: s\n", "cert is"},
      {"host: " + listening.url() + "\ncert: \"1\"\nappid: a\nsecret:\n", "secret is"},
      {"host: " + listening.url() + "\n", "appid, cert and secret are"},
  };
  for (const auto& c : incomplete) {
    SCOPED_TRACE(c.yaml);
    test::writeFile(fx.path("c.yaml"), c.yaml);
    const std::string line =
        "quorin-security-sign: " + fx.path("c.yaml") + ": " + c.keys + " missing or empty\n";
    auto r = fx.sign({"-f", "p.deb", "--conf", "c.yaml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line);
    auto check = fx.sign({"--conf", "c.yaml", "--check-service"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, line);
  }
  EXPECT_EQ(listening.connections(), 0);
  EXPECT_EQ(fx.leftovers(), Lines{});
}

}  // namespace
}  // namespace quorin::test
