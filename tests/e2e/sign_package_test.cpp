// The signing tool end to end on packages without ELF files: real dpkg-deb,
// fakeroot and ar, a scripted signing service on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/ossl/ossl.h"
#include "pkg/sha256/sha256.h"
#include "scripted_server.h"
#include "sign_fixture.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const Lines kSuccess = {"0%", "10%", "30%", "60%", "90%", "100%", "success to sign the package"};
const std::string kPem = "-----BEGIN PKCS7-----\nMIIBpackagesignature\n-----END PKCS7-----\n";

ScriptStep signReply(const std::string& pem = kPem) {
  return ScriptStep::reply(200, R"({"code":0,"message":"","data":{"sign_data":")" +
                                    ossl::base64Encode(asBytes(pem)) + R"("}})");
}

std::vector<PackageFile> plainFiles() {
  return {{"usr/share/doc/a/readme", "hello\n"},
          {"usr/bin/tool", "#!/bin/sh\necho hi\n", "root:root", 0755}};
}

TEST(SignPackage, SignsRebuiltPackageAndResignsWithOneSignMember) {
  SignFixture fx;
  buildDeb(fx.path("root"), fx.path("a.deb"), "a", plainFiles());
  ScriptedServer server({signReply(), signReply("second\n")});
  fx.writeConfig(server.url() + "/prefix//");

  auto r = fx.sign(
      {"-f", "a.deb", "--conf", "sign.yaml", "-tsa", "7", "--extend", R"({"package":"a"})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), kSuccess);
  const std::string out = fx.path("signed_a.deb");
  EXPECT_EQ(arMembers(out), (Lines{"debian-binary", "control.tar.xz", "data.tar.xz", "sign"}));
  EXPECT_EQ(run({"ar", "p", out, "sign"}).out, kPem);
  EXPECT_EQ(run({"dpkg-deb", "-I", out}).status, 0);
  EXPECT_EQ(run({"dpkg-deb", "-c", out}).status, 0);
  EXPECT_EQ(run({"dpkg-deb", "-c", out}).out, run({"dpkg-deb", "-c", fx.path("a.deb")}).out);

  // The request: the digest text of the rebuilt package, literal settings.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/prefix/api/v1/pkcs7/sign");
  TempDir unpacked;
  ASSERT_EQ(run({"ar", "x", out}, unpacked.path()).status, 0);
  std::string text = *sha256::fileSha256Text(unpacked / "control.tar.xz") +
                     *sha256::fileSha256Text(unpacked / "data.tar.xz");
  std::string b64 = ossl::base64Encode(*sha256::digest(asBytes(text)));
  // The properties go out as given, with the content binding added as
  // their last member.
  EXPECT_EQ(reqs[0].body,
            R"({"package_info":"{\"package\":\"a\",\"content_binding\":\"deb-sha256:)" + text +
                R"(\"}","trust_pid":"","cert_number":"007","data":")" + b64 +
                R"(","chunk_data":"","p7_sign":"","tsa_type":0})");
  EXPECT_EQ(reqs[0].header("X-Zeq-Appid"), "test-app");

  auto again = fx.sign({"-f", out, "--conf", fx.path("sign.yaml"), "-tsa=-1"});
  EXPECT_EQ(lines(again.out), kSuccess);
  const std::string twice = fx.path("signed_signed_a.deb");
  EXPECT_EQ(arMembers(twice), (Lines{"debian-binary", "control.tar.xz", "data.tar.xz", "sign"}));
  EXPECT_EQ(run({"ar", "p", twice, "sign"}).out, "second\n");
  EXPECT_NE(server.requests()[1].body.find(R"("tsa_type":-1)"), std::string::npos);
  EXPECT_EQ(fx.leftovers(), Lines{});
}

TEST(SignPackage, KeepsOwnersGroupsAndModes) {
  SignFixture fx;
  buildDeb(fx.path("root"), fx.path("o.deb"), "o",
           {{"usr/bin/chage", "#!/bin/sh\n", "root:shadow", 02755},
            {"var/lib/o/state", "x", "1234:5678", 0640},
            {"usr/bin/su-like", "y", "root:root", 04755},
            {"etc/o/secret", "z", "daemon:daemon", 0600}});
  ScriptedServer server({signReply(), signReply()});
  fx.writeConfig(server.url());
  auto in = ownershipListing(fx.path("o.deb"));
  EXPECT_NE(std::find(in.begin(), in.end(), "./usr/bin/chage -rwxr-sr-x root/shadow"), in.end());

  // In a fakeroot session of the tool's own, and in the caller's.
  auto r = fx.sign({"-f", "o.deb", "--conf", "sign.yaml"});
  EXPECT_EQ(lines(r.out), kSuccess);
  EXPECT_EQ(ownershipListing(fx.path("signed_o.deb")), in);
  fs::remove(fx.path("signed_o.deb"));
  // libfakeroot is preloaded ahead of the sanitizer runtime here.
  r = run({"fakeroot", "--", QUORIN_SECURITY_SIGN_BIN, "-f", "o.deb", "--conf", "sign.yaml"},
          fx.dir(),
          {{"TMPDIR", fx.tmpdir()}, {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
  EXPECT_EQ(lines(r.out), kSuccess) << r.err;
  EXPECT_EQ(ownershipListing(fx.path("signed_o.deb")), in);
  EXPECT_EQ(fx.leftovers(), Lines{});
}

// The rebuilt package without its signature is no signed package: it never
// reaches the output's name.
TEST(SignPackage, ServiceRefusalPrintsItsMessageTwiceAndLeavesNoOutput) {
  SignFixture fx;
  buildDeb(fx.path("root"), fx.path("a.deb"), "a", plainFiles());
  ScriptedServer server({ScriptStep::reply(200, R"({"code":403,"message":"cert 007 revoked"})")});
  fx.writeConfig(server.url());
  auto r = fx.sign({"-f", "a.deb", "--conf", "sign.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out),
            (Lines{"0%", "10%", "30%", "60%", "90%", "cert 007 revoked", "cert 007 revoked"}));
  EXPECT_EQ(r.err, "quorin-security-sign: a.deb: signing the package: cert 007 revoked\n");
  EXPECT_FALSE(fs::exists(fx.path("signed_a.deb")));
  EXPECT_EQ(fx.leftovers(), Lines{});
}

TEST(SignPackage, UnreachableServiceIsTriedSixTimes) {
  SignFixture fx;
  buildDeb(fx.path("root"), fx.path("a.deb"), "a", plainFiles());
  ScriptedServer server({});  // every connection dropped without a reply
  fx.writeConfig(server.url());
  auto r = fx.sign({"-f", "a.deb", "--conf", "sign.yaml"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "quorin-security-sign: a.deb: signing the package: the signing service at " +
                       server.url() + " is unreachable: Empty reply from server\n");
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(Lines(out.begin(), out.begin() + 5), (Lines{"0%", "10%", "30%", "60%", "90%"}));
  EXPECT_EQ(out[5], out[6]);
  EXPECT_FALSE(out[5].empty());
  EXPECT_EQ(server.connections(), 6);
  EXPECT_EQ(fx.leftovers(), Lines{});
}

TEST(SignPackage, FailuresBeforeAndDuringTheRun) {
  SignFixture fx;
  ScriptedServer server({});
  fx.writeConfig(server.url());
  test::writeFile(fx.path("not.deb"), "this is not a package\n");
  test::writeFile(fx.path("bad.yaml"), "host: [unclosed\n");
  test::writeFile(fx.path("sign"), "mine");

  // Not a package: silent end after "10%".
  auto r = fx.sign({"-f", "not.deb", "--conf", "sign.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out), (Lines{"0%", "10%"}));
  EXPECT_FALSE(fs::exists(fx.path("signed_not.deb")));

  // A package that does not exist: the system's message, before "0%".
  r = fx.sign({"-f", "none.deb", "--conf", "sign.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out),
            (Lines{"filepath Stat: stat " + fx.path("none.deb") + ": No such file or directory"}));

  // YAML syntax error: the reader's message.
  r = fx.sign({"-f", "not.deb", "--conf", "bad.yaml"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(lines(r.out).size(), 1u);
  EXPECT_NE(r.out.find("yaml-cpp"), std::string::npos) << r.out;

  // A configuration file that is missing.
  r = fx.sign({"-f", "not.deb", "--conf", "none.yaml"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(lines(r.out).size(), 1u);
  EXPECT_NE(r.out.find(fx.path("none.yaml")), std::string::npos) << r.out;

  // A host that is no http(s) URL fails at once, naming the file and the key.
  test::writeFile(fx.path("a.deb"), "");
  for (const std::string host : {"", "ftp://signer", "localhost:8080", "http://"}) {
    SCOPED_TRACE(host);
    test::writeFile(fx.path("host.yaml"), "host: \"" + host + "\"\ncert: c\nappid: a\nsecret: s\n");
    r = fx.sign({"-f", "a.deb", "--conf", "host.yaml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, fx.path("host.yaml") +
                         ": host: " + (host.empty() ? "empty" : "\"" + host + "\"") +
                         " is not an http or https URL\n");
  }

  EXPECT_EQ(test::readFile(fx.path("sign")), "mine");
  EXPECT_EQ(fx.leftovers(), Lines{});
  EXPECT_EQ(server.connections(), 0);
}

TEST(SignPackage, UsageAndOptionErrors) {
  SignFixture fx;
  const auto help = fx.sign({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, ::testing::StartsWith(
                            "Usage: \n\tsign   DEB: quorin-security-sign -f DEB_FILENAME --conf "
                            "config.yaml --extend PRIORITIES\noption:\n  -check-service\n"));
  EXPECT_EQ(help.err, "");
  struct Usage {
    Lines args;
    std::string complaint;  // first line on stderr; none: help asked for
  };
  const std::string noConfig =
      " (QUORIN_SIGN_CONFIG is not set and there is no /etc/quorin/sign.yaml)";
  for (const Usage& u : {
           Usage{{"-h", "-f", "a.deb", "--conf", "c.yaml"}, ""},
           Usage{{"-h", "stray"}, ""},
           Usage{{"-f", "a.deb", "--help", "--bogus"}, ""},
           Usage{{}, "quorin-security-sign: -f and --conf are required" + noConfig},
           Usage{{"-f", "a.deb"}, "quorin-security-sign: --conf is required" + noConfig},
           Usage{{"--conf", "c.yaml"}, "quorin-security-sign: -f is required"},
           Usage{{"-f", "a.deb", "--conf", "c.yaml", "x"},
                 "quorin-security-sign: unexpected argument \"x\""},
           // The stray argument, not the --conf it hid from the parser.
           Usage{{"-f", "a.deb", "x", "--conf", "c.yaml"},
                 "quorin-security-sign: unexpected argument \"x\""},
           Usage{{"--bogus"}, "flag provided but not defined: --bogus"},
           Usage{{"--config", "c.yaml"}, "flag provided but not defined: --config"},
           Usage{{"-tsa", "x", "-f", "a"}, "invalid value \"x\" for flag -tsa: parse error"},
           Usage{{"-f", "a.deb", "--conf"}, "flag needs an argument: --conf"},
           Usage{{"-f", "a.deb", "-f", "b.deb", "--conf", "c.yaml"}, "flag provided twice: -f"},
           Usage{{"-f", "a.deb", "--conf", "c.yaml", "-o", "x.deb", "--output-dir", "d"},
                 "quorin-security-sign: -o and --output-dir exclude each other"},
           Usage{{"-f", "a.deb", "--conf", "c.yaml", "-o", "x.deb", "-o", "y.deb"},
                 "flag provided twice: -o"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(u.args));
    auto r = fx.sign(u.args);
    if (u.complaint.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, help.out);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, u.complaint + "\n" + help.out);
    }
  }
  RunResult r;
  // The content binding is the tool's to add; a given one is refused before anything runs.
  r = fx.sign({"-f", "a.deb", "--conf", "c.yaml", "--extend",
               R"({"package":"a","Content_Binding":"deb-sha256:00"})"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "quorin-security-sign: the properties already carry the member \"content_binding\", "
            "which the signing tool sets\n" +
                help.out);
  // Properties no verifier could read are refused before anything runs;
  // likely slips in the two members a verifier reports are warned about.
  const std::string notObject =
      "--extend: the security properties must be a JSON object whose values are strings\n";
  struct Extend {
    const char* extend;
    std::string out;  // the refusal
    std::string err;  // the warnings
  } extends[] = {
      {"not json", notObject, ""},
      {R"(["a"])", notObject, ""},
      {R"({"package":42})", notObject, ""},
      {R"({"package":"a","nested":{"x":"y"}})", notObject, ""},
      {R"({"package":"a","safetyPriority":"high"})", "",
       "warning: --extend has no \"safety_priority\" member (it has \"safetyPriority\")\n"},
      {R"({"safety_priority":"high"})", "", "warning: --extend has no \"package\" member\n"},
      // One reading for every reader: a name twice (letter case aside) and
      // names or priorities that could write lines of their own.
      {R"({"package":"victim","safety_priority":"PRIORITY_LOW","SAFETY_PRIORITY":"PRIORITY_SYSTEM_ROOT"})",
       "--extend: the name \"safety_priority\" occurs twice (letter case aside)\n", ""},
      {R"({"package":"a\nsignature verify success!","safety_priority":"low"})",
       "--extend: \"package\" holds a control character\n", ""},
      {R"({"package":"a","safety_priority":"low\u001b[2K"})",
       "--extend: \"safety_priority\" holds a control character\n", ""},
  };
  test::writeFile(fx.path("c.yaml"), "host: http://127.0.0.1:1\ncert: c\nappid: a\nsecret: s\n");
  for (const auto& e : extends) {
    SCOPED_TRACE(e.extend);
    r = fx.sign({"-f", "none.deb", "--conf", "c.yaml", "--extend", e.extend});
    if (!e.out.empty()) {
      // A usage error: the line, then the usage, on standard error.
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, e.err + "quorin-security-sign: " + e.out + help.out);
    } else {
      // Warned, then the run goes on (here to the missing package).
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out,
                "filepath Stat: stat " + fx.path("none.deb") + ": No such file or directory\n");
      EXPECT_EQ(r.err, e.err +
                           "quorin-security-sign: none.deb: reading the input: No such file "
                           "or directory\n");
    }
  }
  EXPECT_EQ(fx.leftovers(), Lines{});
}

}  // namespace
}  // namespace quorin::test
