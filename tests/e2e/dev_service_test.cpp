// The client against the development signing service, and the service
// against clients that get things wrong. Signatures are checked by routes
// independent of our code (openssl pkeyutl and openssl ts -verify).
#include "dev_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>

#include "devservice.h"
#include "pkg/ossl/ossl.h"
#include "pkg/pkcs7/pkcs7.h"
#include "quorin/version.h"
#include "sign_fixture.h"
#include "test_util.h"

namespace quorin {
namespace {

using devsign::KeyType;

// Lower-case hex serves two uses here: certificate bytes compared as text, so that a mismatch
// prints readably, and the digest argument of openssl ts.
std::string hex(ByteSpan b) { return ossl::hexLower(b); }
// Gives the raw 32 bytes, not hex. It takes text, so callers holding bytes, such as a signature
// value, pass them through asText first.
Bytes sha256Of(std::string_view s) { return *ossl::digestOf("SHA256", asBytes(s)); }

// Decodes the service's "sign_data": Base64 of a PEM block of type PKCS7.
Bytes pkcs7Der(const std::string& signData) {
  auto pem = ossl::base64Decode(signData);
  EXPECT_TRUE(pem.ok());
  std::string text(asText(*pem));
  EXPECT_EQ(text.rfind("-----BEGIN PKCS7-----\n", 0), 0u) << text;
  // Skips the BEGIN line by starting just past the first newline. The body then runs up to the END
  // line.
  auto begin = text.find('\n') + 1;
  auto end = text.find("-----END PKCS7-----");
  std::string b64;
  // The newlines between the Base64 lines are dropped, so the decoder gets one unbroken run of
  // characters.
  for (char c : text.substr(begin, end - begin)) {
    if (c != '\n') b64 += c;
  }
  return *ossl::base64Decode(b64);
}

// The rebuilt 77-byte attribute block for a 32-byte digest (by the table).
Bytes blockFor(ByteSpan d) {
  // These 7 fixed bytes and the 32 of the digest make the 39 checked below. A digest of another
  // length fails there, because the fixed bytes fit 32 only.
  Bytes desc = {0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20};
  desc.insert(desc.end(), d.begin(), d.end());
  EXPECT_EQ(desc.size(), 39u);
  // The block carries the hash of desc, not the digest itself. A signature over the block
  // therefore covers the digest through one more SHA-256.
  Bytes md = sha256Of(asText(desc));
  Bytes block = {0x31, 0x4B, 0x30, 0x18, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                 0x01, 0x09, 0x03, 0x31, 0x0B, 0x06, 0x09, 0x2A, 0x81, 0x1C, 0x87, 0x84,
                 0x1E, 0x0A, 0x09, 0x01, 0x30, 0x2F, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                 0xF7, 0x0D, 0x01, 0x09, 0x04, 0x31, 0x22, 0x04, 0x20};
  // 45 fixed bytes plus the 32 of md give the 77 checked next.
  block.insert(block.end(), md.begin(), md.end());
  EXPECT_EQ(block.size(), 77u);
  return block;
}

// answered stays false, with status 0 and an empty body, unless a status line and the end of the
// headers came back. That lets a test tell a dropped connection from a refusal the service sent.
struct Raw {
  int status = 0;
  std::string body;
  bool answered = false;
};

// One POST over a fresh connection, bytes exactly as given.
Raw rawPost(int port, const std::vector<std::pair<std::string, std::string>>& headers,
            const std::string& body) {
  Raw out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  // Connection: close asks the server to hang up after its reply. The receive loop below reads
  // until the connection ends, so on a kept-alive connection it would go on waiting.
  std::string req = "POST /api/v1/pkcs7/sign HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  // The length is taken from the string's size, so a body with a zero byte or broken JSON goes out
  // whole and the server knows where it ends.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // In "HTTP/1.1 200 OK" the first space is at index 8, so the three digits of the status are read
  // from index 9.
  auto sp = resp.find(' ');
  auto head = resp.find("\r\n\r\n");
  if (sp == std::string::npos || head == std::string::npos) return out;
  out.answered = true;
  out.status = std::stoi(resp.substr(sp + 1, 3));
  out.body = resp.substr(head + 4);
  return out;
}

// The signature is computed over the form built from the request's fields, the appid and the
// timestamp, not over the JSON bytes. Tests can therefore send one set of headers with many
// altered bodies. The order matters: the in-process test takes the signature as headers[2].
std::vector<std::pair<std::string, std::string>> signedHeaders(const test::DevSigningService& svc,
                                                               const client::PKCS7Req& req,
                                                               const std::string& ts) {
  auto sig = client::requestSignature(client::encodeForm(client::signForm(req, svc.appid(), ts)),
                                      svc.secret());
  return {{"X-Zeq-Appid", svc.appid()}, {"X-Zeq-Timestamp", ts}, {"X-Zeq-Signature", *sig}};
}

// One service is started for the whole suite and shared by its tests, so a test must leave it able
// to serve the next one. Starting it can throw; the text is kept and reported by SetUp for each
// test.
class DevService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An exception is caught here so that svc_ stays null and the reason survives in startError_.
    try {
      svc_ = new test::DevSigningService();
    } catch (const std::exception& e) {
      startError_ = e.what();
    }
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies can dereference svc_
  // without a check of their own.
  void SetUp() override { ASSERT_NE(svc_, nullptr) << startError_; }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static test::DevSigningService* svc_;
  static std::string startError_;
};
test::DevSigningService* DevService::svc_ = nullptr;
std::string DevService::startError_;

// Each case signs one digest through the client, takes the result apart, and has openssl check the
// main signature, the timestamp token and the signature over the properties. What was signed is
// rebuilt from the test's own input instead of being read from the answer.
TEST_F(DevService, SignsDigestsThatCheckOutIndependently) {
  auto& svc = *svc_;
  const std::string props =
      R"({"package":"domain","maintainer":"dev@example.org","section":"game","safety_priority":"PRIORITY_SEC"})";
  struct Case {
    KeyType type;
    int tsa;
    std::string props;
  };
  // Both key types run once bare, with tsa -1 and no properties, and once with a timestamp and
  // properties. The timestamped cases use kinds 0 and 1, so both are covered.
  for (const auto& tc : {Case{KeyType::kRsa, -1, ""}, Case{KeyType::kSm2, -1, ""},
                         Case{KeyType::kRsa, 0, props}, Case{KeyType::kSm2, 1, props}}) {
    SCOPED_TRACE(std::string(tc.type == KeyType::kRsa ? "RSA" : "SM2") + " tsa " +
                 std::to_string(tc.tsa));
    Bytes d = sha256Of("code data " + std::to_string(tc.tsa));
    auto s = client::newSignService(svc.clientConfig(), svc.clientEnvironment());
    client::PKCS7Req req;
    req.packageInfo = tc.props;
    req.certNumber = svc.certNumber(tc.type, 2);
    req.data = ossl::base64Encode(d);
    req.tsaType = static_cast<client::TsaKind>(tc.tsa);
    auto got = s.pkcs7Sign("", {}, req);
    ASSERT_TRUE(got.ok()) << got.error().message();
    Bytes p7 = pkcs7Der(*got);

    auto envelopes = pkcs7::splitEnvelopes(p7);
    ASSERT_TRUE(envelopes.ok()) << envelopes.error().message();
    const auto& sd = envelopes->front();
    EXPECT_EQ(sd.version, 1);
    ASSERT_TRUE(sd.certificates && !sd.certificates->empty());
    auto leafPem = test::readFile(svc.leafCert(tc.type, 2));
    auto leaf = devsign::certFromPem(leafPem);
    ASSERT_TRUE(leaf.ok());
    // The signer's own certificate has to come first in the list; the comparison is over the whole
    // DER encoding.
    EXPECT_EQ(hex(sd.certificates->front().fullBytes()), hex(ossl::certificateDer(leaf->get())));
    auto s0 = pkcs7::parseSignerInfo(sd.signerInfos.at(0).fullBytes());
    ASSERT_TRUE(s0.ok());
    // opensslVerifyBlock returns an empty string on success and otherwise something to print,
    // hence the comparison with "" in place of a boolean.
    EXPECT_EQ(test::opensslVerifyBlock(svc.leafCert(tc.type, 2), tc.type, blockFor(d),
                                       s0->encryptedDigest),
              "");

    // The checks inside the loop run only for attributes that are present. These flags make a
    // missing attribute a failure too, instead of a loop that checks nothing.
    bool sawToken = false, sawProps = false;
    for (const auto& a : s0->unauthenticatedAttributes) {
      if (a.type == pkcs7::kOidTimeStampToken) {
        sawToken = true;
        auto token = pkcs7::parseTimeStampToken(a.value.content());
        ASSERT_TRUE(token.ok());
        test::TempDir tmp;
        test::writeFile(tmp / "tok.der", asText(token->encoding));
        // The token vouches for the signature value, so the digest given to openssl is that of
        // encryptedDigest, not of the package data. The root is the RSA one in the SM2 case as
        // well.
        auto r = test::sh("openssl ts -verify -in tok.der -token_in -digest " +
                              hex(sha256Of(asText(s0->encryptedDigest))) + " -CAfile '" +
                              svc.rsaRootCert() + "'",
                          tmp.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
      }
      if (a.type == pkcs7::kOidProperties) {
        sawProps = true;
        auto ext = pkcs7::parseExtendSignInfo(a.value.fullBytes());
        ASSERT_TRUE(ext.ok());
        EXPECT_EQ(ext->propertiesText, tc.props);
        // The properties carry a signature of their own, made with the same leaf key. Its block is
        // derived from the properties text, so a signature over other text would not verify.
        auto block = devsign::attributeBlockOf(asBytes(tc.props));
        EXPECT_EQ(test::opensslVerifyBlock(svc.leafCert(tc.type, 2), tc.type, *block,
                                           ext->signer.encryptedDigest),
                  "");
      }
    }
    // With tsa -1 there must be no token; with 0 or 1 there must be one. The properties attribute
    // likewise appears exactly when properties were sent.
    EXPECT_EQ(sawToken, tc.tsa != -1);
    EXPECT_EQ(sawProps, !tc.props.empty());
  }
}

// Each case starts from a request that works and spoils one thing in the client's configuration or
// in the request, then compares the whole error message.
TEST_F(DevService, RefusesBadRequestsWithACodeAndAMessage) {
  auto& svc = *svc_;
  client::PKCS7Req good;
  good.certNumber = svc.certNumber(KeyType::kRsa, 2);
  good.data = ossl::base64Encode(sha256Of("x"));
  good.tsaType = client::TsaKind::kNone;
  struct Case {
    const char* name;
    std::function<void(client::Config&, client::PKCS7Req&)> spoil;
    std::string message;
  };
  // The spoiling happens before the client signs. A row that alters the request is thus correctly
  // signed over its bad value, and is refused for that value, not for its signature.
  const std::vector<Case> cases = {
      {"wrong secret", [](auto& c, auto&) { c.secret += "x"; }, "invalid request signature"},
      {"empty secret", [](auto& c, auto&) { c.secret.clear(); }, "invalid request signature"},
      {"wrong appid", [](auto& c, auto&) { c.appId = "someone-else"; }, "invalid appid"},
      {"unknown cert number", [](auto&, auto& r) { r.certNumber = "9999"; }, "unknown cert_number"},
      {"data not Base64", [](auto&, auto& r) { r.data = "not base64!"; },
       "data is not the Base64 of a 32-byte digest"},
      {"data of 31 bytes", [](auto&, auto& r) { r.data = ossl::base64Encode(Bytes(31, 1)); },
       "data is not the Base64 of a 32-byte digest"},
      {"empty data", [](auto&, auto& r) { r.data.clear(); },
       "data is not the Base64 of a 32-byte digest"},
      {"unknown tsa type", [](auto&, auto& r) { r.tsaType = static_cast<client::TsaKind>(7); },
       "unsupported tsa_type"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = svc.clientConfig();
    // A fresh copy for each row, so that one row's damage does not reach the next.
    auto req = good;
    tc.spoil(cfg, req);
    auto s = client::newSignService(cfg, svc.clientEnvironment());
    auto got = s.pkcs7Sign("", {}, req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), tc.message);
  }
  // The good request itself passes.
  auto s = client::newSignService(svc.clientConfig(), svc.clientEnvironment());
  // Without this, a service that refused everything for some other reason could pass some of the
  // rows above.
  EXPECT_TRUE(s.pkcs7Sign("", {}, good).ok());
}

TEST_F(DevService, MalformedBodiesAndHeadersGetAnAnswerNeverACrash) {
  auto& svc = *svc_;
  client::PKCS7Req req;
  req.certNumber = svc.certNumber(KeyType::kSm2, 2);
  req.data = ossl::base64Encode(sha256Of("y"));
  // A constant timestamp lets the headers be computed once and reused for every body in this test.
  const std::string ts = "1700000000";
  auto headers = signedHeaders(svc, req, ts);
  const std::string body = client::marshalPKCS7Req(req);
  // Shows that the headers and the body are accepted as they stand, so the refusals that follow
  // come from what is changed.
  ASSERT_EQ(rawPost(svc.port(), headers, body).status, 200);

  // These cover empty and cut-off input, a top level that is no object, fields of the wrong type,
  // numbers out of range, a lone surrogate, a byte that is not UTF-8, very deep nesting and
  // trailing text. The zero byte is added as a string of its own because a plain literal would end
  // at it.
  const std::vector<std::string> bodies = {
      "",
      "{",
      "[]",
      "null",
      "\"text\"",
      "12",
      "{\"data\":5}",
      "{\"tsa_type\":\"0\"}",
      "{\"tsa_type\":1e400}",
      "{\"tsa_type\":99999999999}",
      "{\"data\":\"\\ud800\"}",
      "{\"data\":\"\xff\"}",
      std::string(100000, '['),
      "{\"a\":" + std::string(5000, '{'),
      body + "garbage",
      std::string("{\"data\":\"") + std::string(1, '\0') + "\"}"};
  for (const auto& b : bodies) {
    auto r = rawPost(svc.port(), headers, b);
    // Only the first 40 characters are printed, as one of the bodies is 100000 long.
    ASSERT_TRUE(r.answered) << b.substr(0, 40);
    auto resp = client::unmarshalPKCS7Resp(r.body);
    ASSERT_TRUE(resp.ok()) << r.body;
    // Even for unreadable input the reply must be well-formed JSON with a non-zero code and a
    // message, which is what the client needs to report the refusal.
    EXPECT_NE(resp->code, 0) << b.substr(0, 40);
    EXPECT_FALSE(resp->message.empty());
  }
  // Headers missing or odd.
  for (const auto& h : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {},
           {{"X-Zeq-Appid", svc.appid()}},
           {{"X-Zeq-Appid", svc.appid()}, {"X-Zeq-Timestamp", ts}},
           {{"X-Zeq-Appid", svc.appid()}, {"X-Zeq-Timestamp", ts}, {"X-Zeq-Signature", "AAAA"}},
           {{"X-Zeq-Appid", svc.appid()}, {"X-Zeq-Timestamp", ""}, {"X-Zeq-Signature", ""}}}) {
    // The body is the valid one here, so the refusal can come only from the headers.
    auto r = rawPost(svc.port(), h, body);
    ASSERT_TRUE(r.answered);
    auto resp = client::unmarshalPKCS7Resp(r.body);
    ASSERT_TRUE(resp.ok());
    EXPECT_NE(resp->code, 0);
  }
  // A body over the size limit is refused by the server itself.
  EXPECT_EQ(rawPost(svc.port(), headers, std::string(2 << 20, 'x')).status, 413);

  // Random mutations of a valid, signed body.
  std::mt19937 gen(12345);
  // The generator's seed is fixed, so a failure reported with index i comes back at the same index
  // on the next run.
  for (int i = 0; i < 200; ++i) {
    std::string m = body;
    int edits = 1 + static_cast<int>(gen() % 4);
    // Each round makes 1 to 4 edits. Erasing can leave nothing, and then the remainder by m.size()
    // would divide by zero, so the loop stops on an empty string.
    for (int e = 0; e < edits && !m.empty(); ++e) {
      std::size_t at = gen() % m.size();
      switch (gen() % 3) {
        case 0:
          m[at] = static_cast<char>(gen());
          break;
        case 1:
          // Asks for 1 to 8 bytes. erase stops at the end of the string, so 8 asked for with 2
          // left removes 2.
          m.erase(at, 1 + gen() % 8);
          break;
        default:
          m.insert(at, 1, static_cast<char>(gen()));
          break;
      }
    }
    // The reply need not be a refusal, because an edit may leave the signed fields as they were.
    // Being answered with a body that parses is all that is required.
    auto r = rawPost(svc.port(), headers, m);
    ASSERT_TRUE(r.answered) << i;
    ASSERT_TRUE(client::unmarshalPKCS7Resp(r.body).ok()) << r.body;
  }
  // Still serving after all that.
  EXPECT_EQ(rawPost(svc.port(), headers, body).status, 200);
}

// Calls the request handler directly with the shared service's settings. With no connection per
// request, 3000 mutations are affordable, against 200 over HTTP.
TEST_F(DevService, HandlerTakesThousandsOfMutatedRequestsInProcess) {
  auto& svc = *svc_;  // for its PKI and settings
  auto cfg = devsign::loadServiceConfig(svc.configPath());
  ASSERT_TRUE(cfg.ok());
  auto handler = devsign::RequestHandler::create(*cfg);
  ASSERT_TRUE(handler.ok()) << handler.error().message();
  client::PKCS7Req req;
  req.packageInfo = R"({"package":"p"})";
  req.certNumber = svc.certNumber(KeyType::kRsa, 5);
  req.data = ossl::base64Encode(sha256Of("z"));
  req.chunkData = ossl::base64Encode(sha256Of("chunk"));
  req.tsaType = client::TsaKind::kNone;
  const std::string ts = "42";
  auto headers = signedHeaders(svc, req, ts);
  std::string body = client::marshalPKCS7Req(req);
  // The unaltered body has to pass first; otherwise a low count of accepted requests below would
  // prove nothing.
  auto ok = (*handler)->handle(svc.appid(), ts, headers[2].second, body);
  ASSERT_EQ(ok.resp.code, 0) << ok.resp.message;

  std::mt19937 gen(777);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string m = body;
    std::size_t at = gen() % m.size();
    // The new byte can equal the old one, about once in 256 tries or some 12 times in 3000. Such a
    // request is unchanged and is rightly accepted.
    m[at] = static_cast<char>(gen());
    auto a = (*handler)->handle(svc.appid(), ts, headers[2].second, m);
    if (a.resp.code == 0) {
      ++accepted;  // an edit the form does not see (white space, escapes)
    } else {
      EXPECT_FALSE(a.resp.message.empty());
    }
  }
  // The limit is a tenth of the requests. If changes to signed fields went unnoticed, far more
  // would be accepted.
  EXPECT_LT(accepted, 300);
}

// Needs a service of its own, because the shared one is started without the https option.
TEST(DevServiceHttps, VerifiesTheServerCertificate) {
  test::DevSigningService svc({.https = true});
  client::PKCS7Req req;
  req.certNumber = svc.certNumber(KeyType::kSm2, 5);
  req.data = ossl::base64Encode(sha256Of("tls"));
  req.tsaType = client::TsaKind::kDefault;
  auto trusted = client::newSignService(svc.clientConfig(), svc.clientEnvironment());
  auto got = trusted.pkcs7Sign("", {}, req);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(pkcs7Der(*got).empty());

  // Without the development root the server is not trusted: a TLS failure,
  // which is a transport error and retried.
  auto env = client::defaultEnvironment();
  int waits = 0;
  // Replaces the pause between attempts with a counter, so the test sees the retry without
  // spending time on it.
  env.wait = [&](auto) { ++waits; };
  auto untrusted = client::newSignService(svc.clientConfig(1), env);
  auto refused = untrusted.pkcs7Sign("", {}, req);
  ASSERT_FALSE(refused.ok());
  // clientConfig was given 1 for this client, and exactly one pause is expected before it gives
  // up.
  EXPECT_EQ(waits, 1);
  // The error text may end up on a terminal or in a log, so the secret must not be part of it.
  EXPECT_EQ(refused.error().message().find(svc.secret()), std::string::npos);
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

const char* serviceBin() { return QUORIN_DEV_SIGNING_SERVICE_BIN; }

// The development service's set-up does not lose a PKI by accident, and
// leaves a configuration the signing tool takes as it is.
TEST(DevServiceSetup, PkiIsNotReplacedByAccidentAndWritesTheSignerConfiguration) {
  test::TempDir dir;
  const std::string out = dir / "pki";
  // Nothing has to listen on this address. pki only writes files, and the value shows up again as
  // the host in sign.yaml.
  auto first = test::run({serviceBin(), "pki", "-out", out, "-listen", "127.0.0.1:1"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The root key serves as the witness: it must be the same after the refused run and different
  // after the forced one.
  const std::string root = test::readFile(out + "/root-rsa.key");
  const std::string sign = test::readFile(out + "/sign.yaml");
  EXPECT_NE(sign.find("host: \"http://127.0.0.1:1\"\n"), std::string::npos) << sign;
  EXPECT_NE(sign.find("cert: \"" + devsign::certNumber(KeyType::kRsa, 2) + "\"\n"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((out + "/sign.yaml").c_str(), &st), 0);
  // The mask keeps the nine permission bits: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = test::run({serviceBin(), "pki", "-out", out});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "pki: " + out + " already holds a development PKI; give -force to replace it\n");
  EXPECT_EQ(test::readFile(out + "/root-rsa.key"), root);
  auto forced = test::run({serviceBin(), "pki", "-out", out, "-force"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_NE(test::readFile(out + "/root-rsa.key"), root);
}

TEST(DevServiceSetup, SecondServiceOnAPortInUseFails) {
  // Holds its port until the end of the test, which is what makes the second start below collide.
  test::DevSigningService svc;
  auto r = test::run({serviceBin(), "serve", "-config", svc.configPath(), "-listen",
                      "127.0.0.1:" + std::to_string(svc.port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "serve: cannot listen on 127.0.0.1:" + std::to_string(svc.port()) +
                       ": Address already in use\n");
}

// A settings file that cannot be read or parsed is named with the cause;
// the reader's own complaint ("bad file") named neither.
TEST(DevServiceSetup, SettingsErrorsNameTheFileAndTheCause) {
  // The directory itself is the third case: it exists, but cannot be read as a settings file.
  test::TempDir dir;
  test::writeFile(dir / "broken.yaml", "appid: [unclosed\n");
  struct Case {
    std::string file, err;
  };
  for (const auto& tc :
       {Case{dir / "nosuch.yaml", "serve: cannot read the settings: open " + (dir / "nosuch.yaml") +
                                      ": No such file or directory\n"},
        Case{dir / "broken.yaml", "serve: " + (dir / "broken.yaml") + ": yaml-cpp: error at line"},
        Case{dir.path(),
             "serve: cannot read the settings: read " + dir.path() + ": not a regular file\n"}}) {
    SCOPED_TRACE(tc.file);
    auto r = test::run({serviceBin(), "serve", "-config", tc.file});
    EXPECT_EQ(r.status, 1);
    // Only as much of the output as the case names is compared, because the text after yaml-cpp's
    // "error at line" is left open.
    EXPECT_EQ(r.err.substr(0, tc.err.size()), tc.err) << r.err;
  }
}

// Each request is one log line: when, from where, which appid and
// certificate, the outcome and how long it took.
TEST(DevServiceSetup, LogLinesNameTimeClientAppidCertificateAndDuration) {
  test::DevSigningService svc;
  auto s = client::newSignService(svc.clientConfig(), svc.clientEnvironment());
  const std::string cert = devsign::certNumber(KeyType::kRsa, 2);
  client::PKCS7Req req;
  req.certNumber = cert;
  req.data = ossl::base64Encode(sha256Of("x"));
  auto ok = s.pkcs7Sign("", {}, req);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // The same client sends a second request that fails, so the log holds one line for each outcome.
  req.certNumber = "nosuch";
  EXPECT_FALSE(s.pkcs7Sign("", {}, req).ok());
  const std::string log = svc.log();
  const std::string stamp =
      R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}Z)";
  // The appid goes into the pattern as it is, so it must hold no characters with a meaning in a
  // regular expression.
  const std::string from = R"( 127\.0\.0\.1:[0-9]+ POST /api/v1/pkcs7/sign appid=)" + svc.appid();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(stamp + from + " cert=" + cert + R"( -> 200 code 0 \([0-9]+\.[0-9] ms\)\n)")))
      << log;
  // A refused request is still logged with the certificate number the client asked for. The HTTP
  // status, 404, and the service's own code, 1004, are separate values.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(stamp + from + R"( cert=nosuch -> 404 code 1004 \([0-9]+\.[0-9] ms\)\n)")))
      << log;
  EXPECT_EQ(log.find(svc.secret()), std::string::npos);
}

// What pki writes is enough to sign and check a package: the signer takes
// sign.yaml as written, and the inspection tool trusts the PKI's roots
// through trust-store/.
TEST(DevServiceSetup, SignerAndInspectionToolTakeWhatPkiWrote) {
  test::DevSigningService::Options opts;
  // The signer finds the service through the address in sign.yaml, so the port is settled before
  // the service is set up.
  opts.port = test::freeLoopbackPort();
  test::DevSigningService svc(opts);
  test::TempDir work;
  // Any real program will do as the package's content; /usr/bin/true is simply copied in under
  // another name.
  test::buildDeb(work / "root", work / "demo.deb", "demo",
                 {{"usr/bin/demo", test::readFile("/usr/bin/true"), "root:root", 0755}}, true);

  // No output directory is given. The inspection below looks for the result beside the input, with
  // signed_ put before its name.
  auto signedRun = test::run({QUORIN_SECURITY_SIGN_BIN, "-f", work / "demo.deb", "--conf",
                              svc.pkiDir() + "/sign.yaml", "-tsa", "-1", "--extend",
                              R"({"package":"demo","safety_priority":"PRIORITY_SEC"})"});
  ASSERT_EQ(signedRun.status, 0) << signedRun.out << signedRun.err;
  EXPECT_NE(signedRun.out.find("success to sign the package"), std::string::npos);

  auto checked = test::run({QUORIN_SECURITY_INSPECT_BIN, "--trust-store",
                            svc.pkiDir() + "/trust-store", work / "signed_demo.deb"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // Without the PKI's roots the same package is refused.
  auto untrusted = test::run(
      {QUORIN_SECURITY_INSPECT_BIN, "--trust-store", work.path(), work / "signed_demo.deb"});
  // The work directory stands in as a trust store without the PKI's roots. The package is the one
  // accepted just before, so only the missing roots can account for the refusal.
  EXPECT_EQ(untrusted.status, 1) << untrusted.out;
}

// Every program answers --version with its name and the release, and
// nothing else; the usual options are unaffected.
TEST(Programs, AnswerVersion) {
  for (const char* bin : {QUORIN_SECURITY_SIGN_BIN, QUORIN_SECURITY_PROPERTIES_BIN,
                          QUORIN_SECURITY_INSPECT_BIN, QUORIN_DEV_SIGNING_SERVICE_BIN}) {
    // The expected name is the last part of the binary's path, so the test holds wherever the
    // programs were built.
    const std::string name = std::filesystem::path(bin).filename();
    auto r = test::run({bin, "--version"});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, name + " " + kVersion + "\n");
    EXPECT_EQ(r.err, "");
    auto help = test::run({bin, "--help"});
    EXPECT_EQ(help.status, 0) << name << help.err;
  }
}

}  // namespace
}  // namespace quorin
