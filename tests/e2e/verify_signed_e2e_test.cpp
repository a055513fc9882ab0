// The whole chain as users run it: packages signed by the real signing tool
// against the development signing service, then verified by the shipped
// verifier in a private mount namespace whose trust store is the
// development root, with a private bus and a test permission manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "dev_service.h"
#include "private_bus.h"
#include "sign_fixture.h"
#include "test_util.h"
#include "verifier_run.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr char kOk[] = "signature verify success!\n";

class SignedByTheTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = namespaceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(store_ / "certs");
    fs::create_directories(store_ / "app");
    fs::create_directories(store_ / "tmp");
    fs::copy_file(svc_.rsaRootCert(), store_ / "certs/root-rsa.crt");
    fs::copy_file(svc_.sm2RootCert(), store_ / "certs/root-sm2.crt");
    manager_ = std::make_unique<TestService>(
        bus_.address(), "org.quorin.PermissionManager",
        "/org/quorin/PermissionManager/DBusProtect", replyEmpty);
  }

  std::string config(devsign::KeyType type, int certType) {
    std::string p = fx_.dir() + "/sign-" + std::to_string(static_cast<int>(type)) + "-" +
                    std::to_string(certType) + ".yaml";
    writeFile(p, "host: " + svc_.url() + "\ncert: \"" + svc_.certNumber(type, certType) +
                     "\"\nappid: " + svc_.appid() + "\nsecret: " + svc_.secret() + "\n");
    return p;
  }

  // Builds NAME.deb with a copy of /bin/true and signs it; returns the signed package.
  std::string signedPackage(const std::string& name, const std::string& properties,
                            devsign::KeyType type, int tsa) {
    std::string deb = fx_.path(name + ".deb");
    buildDeb(fx_.path("root-" + name), deb, name,
             {{.path = "usr/bin/" + name, .content = readFile("/bin/true"), .mode = 0755}});
    auto r = fx_.sign({"-f", deb, "--conf", config(type, 2), "--extend", properties, "--tsa",
                       std::to_string(tsa)});
    EXPECT_EQ(r.status, 0) << r.out << r.err << svc_.log();
    EXPECT_THAT(r.out, ::testing::HasSubstr("success to sign the package"));
    return fx_.path("signed_" + name + ".deb");
  }

  RunResult verify(const std::vector<std::string>& args) {
    auto r = runVerifier({store_ / "certs", store_ / "app", bus_.address(), store_ / "tmp"}, args);
    EXPECT_TRUE(fs::is_empty(store_ / "tmp"));
    return r;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : manager_->calls()) {
      std::string line = c.member;
      for (const auto& a : c.args) line += "|" + a;
      out.push_back(line);
    }
    return out;
  }

  DevSigningService svc_;
  SignFixture fx_;
  TempDir store_;
  PrivateBus bus_;
  std::unique_ptr<TestService> manager_;
};

TEST_F(SignedByTheTool, PackagesAndTheirElfFilesVerify) {
  auto rsa = signedPackage("alpha", R"({"package":"alpha","safety_priority":"high"})",
                           devsign::KeyType::kRsa, -1);
  auto sm2 = signedPackage("beta", R"({"package":"beta","safety_priority":"low"})",
                           devsign::KeyType::kSm2, 0);
  auto rsaTsa = signedPackage("gamma", R"({"package":"gamma","safetyPriority":"x"})",
                              devsign::KeyType::kRsa, 0);
  auto r = verify({"--packages", sm2 + ";" + rsa + ";" + rsaTsa});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kOk) + "beta low\n" + kOk + "alpha high\n" + kOk + "gamma \n");
  EXPECT_THAT(calls(), ElementsAre("RequestElfSendPermission|beta|low",
                                   "RequestElfSendPermission|alpha|high",
                                   "RequestElfSendPermission|gamma|"));

  // The ELF file inside the signed package carries its own signature.
  TempDir x;
  ASSERT_EQ(run({"dpkg-deb", "-x", sm2, x.path()}).status, 0);
  r = verify({"-f", x / "usr/bin/beta"});
  EXPECT_EQ(r.out, std::string(kOk) + "beta low\n");
  EXPECT_EQ(calls().back(), "TestRequestElfSendPermission|beta|low");
}

TEST_F(SignedByTheTool, TamperedPackageIsRefused) {
  auto deb = signedPackage("delta", R"({"package":"delta","safety_priority":"1"})",
                           devsign::KeyType::kRsa, -1);
  TempDir t;
  std::string data;
  for (const auto& m : arMembers(deb)) {
    if (m.starts_with("data.tar")) data = m;
  }
  ASSERT_EQ(run({"ar", "x", deb, data}, t.path()).status, 0);
  ASSERT_EQ(sh("printf x >> '" + data + "' && ar r '" + deb + "' '" + data + "'", t.path()).status, 0);
  auto r = verify({"--packages", deb});
  EXPECT_EQ(r.out, std::string(kOk) + "[ERR] pkcs#7: failed to compare code digest\n");
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace quorin::test
