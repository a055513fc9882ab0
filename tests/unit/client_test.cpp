/*
 * Runs the signing client against scripted local servers and checks the exact bytes sent, the
 * errors reported, the retries and the time limits. A test usually scripts the server, builds a
 * service from config() and compares the outcome with the requests the server saw. Where a
 * Recorder is passed in, clock, waits and random draws come from it, so retry waits are noted
 * instead of slept, while limits on network calls still run in real time. Signatures are compared
 * with those of the openssl command line.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <optional>

#include "pkg/client/sign.h"
#include "scripted_server.h"
#include "test_util.h"

namespace quorin::client {
namespace {

constexpr std::int64_t kNow = 1700000000;
const std::string kSecret = "s3cr3t-Value/+=";
const std::string kOkReply = R"({"code":0,"message":"","data":{"sign_data":"U0lHTkVE"}})";

// The SM3 request signature computed by the openssl command line, as an
// independent check of ours.
std::string opensslSignature(const std::string& form, const std::string& secret) {
  test::TempDir dir;
  test::writeFile(dir / "m", form + "-" + secret);
  // -binary gives the raw digest instead of hex text, and -w0 keeps base64 from adding newlines,
  // so the output can be compared with the header as it stands.
  auto r = test::sh("openssl dgst -sm3 -binary < '" + (dir / "m") + "' | base64 -w0");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Replaces time and chance during a call: it notes the waits asked for, counts clock reads and
// hands out chosen draws. The lambdas from env() point to this object, so it must stay in place
// and outlive the service using them.
struct Recorder {
  std::vector<std::chrono::microseconds> waits;
  int clockReads = 0;
  std::vector<double> draws;

  Environment env() {
    Environment e;
    // Moves on a second with each read: 1700000000, then 1700000001. A client that read the clock
    // again for a retry would send a different timestamp.
    e.now = [this] { return kNow + clockReads++; };
    e.wait = [this](std::chrono::microseconds d) { waits.push_back(d); };
    e.uniform = [this] {
      double u = draws.empty() ? 0.5 : draws.front();
      if (!draws.empty()) draws.erase(draws.begin());
      return u;
    };
    return e;
  }
};

// Returned as a shared pointer so that a test can still set further fields before building the
// service. A timeout of 0 is replaced by 5000 in newSignService.
std::shared_ptr<Config> config(const std::string& host, int retry = 0, int timeout = 0) {
  auto c = std::make_shared<Config>();
  c->host = host;
  c->retries = retry;
  c->requestTimeout = timeout;
  c->appId = "app 1";
  c->secret = kSecret;
  return c;
}

struct ExactCase {
  const char* name;
  std::string hostSuffix;  // appended to the server URL
  PKCS7Req req;
  std::string target;
  std::string body;
  std::string form;
};

TEST(ClientExchange, ExactBodyFormAndHeaders) {
  const std::vector<ExactCase> cases = {
      {"prefix with trailing slashes, empty properties, no time-stamp",
       "/svc/v2///",
       {"", "", "17", "q+/0Ab==", "", "", TsaKind::kNone},
       "/svc/v2/api/v1/pkcs7/sign",
       R"({"package_info":"","trust_pid":"","cert_number":"17","data":"q+/0Ab==","chunk_data":"","p7_sign":"","tsa_type":-1})",
       "X-Zeq-Appid=app+1&X-Zeq-Timestamp=1700000000&cert_number=17&data=q%2B%2F0Ab%3D%3D&"
       "p7_sign=&tsa_type=-1"},
      {"properties JSON and every optional member",
       "",
       {R"({"package": "domain", "maintainer": "a<b>&c@x.org"})", "pid 7", "3", "AAAA", "ch~.-_",
        "p7", TsaKind::kSecond},
       "/api/v1/pkcs7/sign",
       R"({"package_info":"{\"package\": \"domain\", \"maintainer\": \"a\u003cb\u003e\u0026c@x.org\"}","trust_pid":"pid 7","cert_number":"3","data":"AAAA","chunk_data":"ch~.-_","p7_sign":"p7","tsa_type":1})",
       "X-Zeq-Appid=app+1&X-Zeq-Timestamp=1700000000&cert_number=3&chunk_data=ch~.-_&data=AAAA&"
       "p7_sign=p7&package_info=%7B%22package%22%3A+%22domain%22%2C+%22maintainer%22%3A+%22a%3Cb%"
       "3E%26c%40x.org%22%7D&trust_pid=pid+7&tsa_type=1"},
      {"control characters, non-ASCII and broken UTF-8",
       "/",
       {"\xE5\xAE\x89\xE5\x85\xA8\n\t\x01\xFF\\\xE2\x80\xA8", "", "", "", "", "",
        TsaKind::kDefault},
       "/api/v1/pkcs7/sign",
       "{\"package_info\":\"\xE5\xAE\x89\xE5\x85\xA8\\n\\t\\u0001\\ufffd\\\\\\u2028\",\"trust_"
       "pid\":"
       "\"\",\"cert_number\":\"\",\"data\":\"\",\"chunk_data\":\"\",\"p7_sign\":\"\",\"tsa_type\":"
       "0}",
       "X-Zeq-Appid=app+1&X-Zeq-Timestamp=1700000000&cert_number=&data=&p7_sign=&"
       "package_info=%E5%AE%89%E5%85%A8%0A%09%01%FF%5C%E2%80%A8&tsa_type=0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::ScriptedServer server({test::ScriptStep::reply(200, kOkReply)});
    Recorder rec;
    auto svc = newSignService(config(server.url() + tc.hostSuffix), rec.env());
    auto got = svc.pkcs7Sign("", {}, tc.req);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "U0lHTkVE");
    EXPECT_EQ(rec.clockReads, 1);

    EXPECT_EQ(encodeForm(signForm(tc.req, "app 1", "1700000000")), tc.form);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, tc.target);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-SDK-Version"), "1.0.0");
    EXPECT_EQ(r.header("X-Zeq-Timestamp"), "1700000000");
    EXPECT_EQ(r.header("X-Zeq-Appid"), "app 1");
    EXPECT_EQ(r.header("X-Zeq-Signature"), opensslSignature(tc.form, kSecret));
    // An SM3 digest has 32 bytes; base64 writes 4 characters per started group of 3, so 11 groups
    // make 44.
    EXPECT_EQ(r.header("X-Zeq-Signature").size(), 44u);
    EXPECT_EQ(r.header("Expect"), "");

    // The service reads the body back to the same request.
    auto back = unmarshalPKCS7Req(r.body);
    ASSERT_TRUE(back.ok());
    // package_info is not compared: the FF byte of the last case went out as U+FFFD and cannot
    // come back.
    EXPECT_EQ(back->certNumber, tc.req.certNumber);
    EXPECT_EQ(back->tsaType, tc.req.tsaType);
    for (const auto& [n, v] : r.headers) {
      EXPECT_EQ(v.find(kSecret), std::string::npos) << n;
    }
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
  }
}

TEST(ClientExchange, CallerHeadersAreJoinedAndCannotOverrideOurs) {
  test::ScriptedServer server({test::ScriptStep::reply(200, kOkReply)});
  Recorder rec;
  auto svc = newSignService(config(server.url()), rec.env());
  // Two of these names are in lower case, so matching them with the client's own headers has to
  // ignore case, or both copies would be sent.
  Headers extra = {{"X-Trace", {"a", "b"}},
                   {"x-sdk-version", {"9.9"}},
                   {"x-zeq-signature", {"forged"}},
                   {"X-Zeq-Timestamp", {"1"}}};
  ASSERT_TRUE(svc.pkcs7Sign("", extra, {}).ok());
  auto r = server.requests().at(0);
  EXPECT_EQ(r.header("X-Trace"), "a, b");
  EXPECT_EQ(r.count("X-SDK-Version"), 1);
  EXPECT_EQ(r.header("X-SDK-Version"), "1.0.0");
  EXPECT_EQ(r.count("X-Zeq-Signature"), 1);
  EXPECT_NE(r.header("X-Zeq-Signature"), "forged");
  EXPECT_EQ(r.count("X-Zeq-Timestamp"), 1);
  EXPECT_EQ(r.header("X-Zeq-Timestamp"), "1700000000");

  // A header value that would split the request is refused before sending.
  auto bad = svc.pkcs7Sign("", {{"X-Evil", {"a\r\nX-Injected: 1"}}}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ClientExchange, DroppedConnectionsAreRetriedIdentically) {
  test::ScriptedServer server(
      {test::ScriptStep::drop(), test::ScriptStep::drop(), test::ScriptStep::reply(200, kOkReply)});
  Recorder rec;
  // The lowest draw, then one near the top. For k = 1 the second gives 100 ms + 0.999 * 100 ms =
  // 199.9 ms.
  rec.draws = {0.0, 0.999};
  auto svc = newSignService(config(server.url(), 5), rec.env());
  PKCS7Req req{"{}", "", "1", "AAAA", "", "", TsaKind::kDefault};
  auto got = svc.pkcs7Sign("", {}, req);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "U0lHTkVE");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The signature covers the timestamp, so a retry has to repeat both unchanged. Signing therefore
  // happens once, before the first attempt.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, reqs[0].body);
    EXPECT_EQ(r.header("X-Zeq-Timestamp"), "1700000000");
    EXPECT_EQ(r.header("X-Zeq-Signature"), reqs[0].header("X-Zeq-Signature"));
  }
  EXPECT_EQ(rec.clockReads, 1);
  ASSERT_EQ(rec.waits.size(), 2u);
  EXPECT_EQ(rec.waits[0].count(), 100000);  // k = 0: between 50 ms and 100 ms, raised to 100 ms
  EXPECT_EQ(rec.waits[1].count(), 199900);  // k = 1: between 100 ms and 200 ms
}

TEST(ClientExchange, GivesUpAfterRetryPlusOneAttempts) {
  test::ScriptedServer server({});  // drops everything
  Recorder rec;
  // The retry count leaves out the first attempt: 3 gives 4 requests, with waits between them and
  // none after the last, hence 3 waits.
  auto svc = newSignService(config(server.url() + "/", 3), rec.env());
  auto got = svc.pkcs7Sign("", {}, {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(rec.waits.size(), 3u);
  EXPECT_EQ(got.error().message().rfind("Post \"" + server.url() + "/api/v1/pkcs7/sign\": ", 0), 0u)
      << got.error().message();
  EXPECT_EQ(got.error().message().find(kSecret), std::string::npos);

  // Refused connections and an unusable URL are transport errors too; a
  // refused connection is tried again twice at most, whatever the count.
  Recorder rec2;
  int port = server.port();
  {
    // This server is destroyed at the end of the block, which leaves a port number with no
    // listener behind it, so connecting is refused.
    test::ScriptedServer gone({});
    port = gone.port();
  }
  auto refused = newSignService(config("http://127.0.0.1:" + std::to_string(port), 10), rec2.env());
  ASSERT_FALSE(refused.pkcs7Sign("", {}, {}).ok());
  EXPECT_EQ(rec2.waits.size(), 2u);
  ASSERT_TRUE(refused.serviceFailure().has_value());
  EXPECT_EQ(refused.serviceFailure()->text(),
            "the signing service at http://127.0.0.1:" + std::to_string(port) +
                " is unreachable: Connection refused");
  Recorder rec3;
  auto empty = newSignService(config("", 1), rec3.env());
  auto e = empty.pkcs7Sign("", {}, {});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(rec3.waits.size(), 1u);
}

TEST(ClientExchange, TimeLimitCoversTheWholeExchange) {
  test::ScriptedServer server({test::ScriptStep::hold(), test::ScriptStep::hold()});
  Recorder rec;
  // Each attempt gets 200 ms, so two held requests take about 0.4 s; the 5 s bound below leaves
  // room for a slow machine.
  auto svc = newSignService(config(server.url(), 1, 200), rec.env());
  auto started = std::chrono::steady_clock::now();
  auto got = svc.pkcs7Sign("", {}, {});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("imed out"), std::string::npos) << got.error().message();
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Services that take the request and then say nothing, or answer a byte a
// second, or never let the connection be made: each exchange ends by its
// limits with a text naming the service and the limit, never the secret.
TEST(ClientExchange, SilentTricklingAndUnreachableServicesEndByTheirLimits) {
  // The limits are in milliseconds, while cause names the one expected to end the call in seconds:
  // 3500 reads 3.5 s. An unanswered port has no server, so its request count is not checked.
  struct Case {
    const char* name;
    std::vector<test::ScriptStep> script;
    bool unanswered;  // a port that never completes a connection instead
    int retry, connectMs, stallMs, deadlineMs;
    std::string cause;
    std::size_t requests;
  };
  const auto silent = test::ScriptStep::hold();
  const auto trickle = test::ScriptStep::trickle(test::ScriptStep::reply(200, kOkReply));
  // In the retried case stalls of 1 s fit three times into 3.5 s, and the deadline cuts the fourth
  // short. In the trickling case a byte a second stays within the 2 s stall limit, and the 5 s
  // deadline leaves no time for the allowed retry, so one request is seen.
  const std::vector<Case> cases = {
      {"silent, no retry", {silent}, false, 0, 1000, 1000, 20000, "no answer for 1 s", 1},
      // Each attempt stalls; the retries stop at the deadline.
      {"silent, retried", std::vector(20, silent), false, 10, 1000, 1000, 3500,
       "no complete answer within the 3.5 s deadline", 0},
      // Bytes keep moving, so only the deadline ends it.
      {"trickling",
       {trickle, trickle},
       false,
       1,
       1000,
       2000,
       5000,
       "no complete answer within the 5 s deadline",
       1},
      {"never connected",
       {},
       true,
       0,
       1000,
       1000,
       20000,
       "connection not established within 1 s",
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<test::ScriptedServer> server;
    std::optional<test::UnansweredPort> port;
    std::string url;
    if (tc.unanswered) {
      url = port.emplace().url();
    } else {
      url = server.emplace(tc.script).url();
    }
    Recorder rec;
    // The 60 s request limit lies far above the limits set below, so it cannot be what ends the
    // exchange.
    auto cfg = config(url + "/", tc.retry, 60000);
    cfg->connectTimeout = tc.connectMs;
    cfg->stallTimeout = tc.stallMs;
    cfg->deadline = tc.deadlineMs;
    auto svc = newSignService(cfg, rec.env());
    auto started = std::chrono::steady_clock::now();
    auto got = svc.pkcs7Sign("", {}, {});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(kServiceTimedOut));
    EXPECT_EQ(got.error().message(), "signing service " + url + "/: " + tc.cause);
    // Lower than the 20 s deadline of the first and last cases, so a call that ran on until that
    // deadline would fail here.
    EXPECT_LT(took, std::chrono::seconds(15));
    if (server) {
      // 0 stands for "retried": more than one attempt fitted in the deadline.
      const auto seen = server->requests().size();
      if (tc.requests) {
        EXPECT_EQ(seen, tc.requests);
      } else {
        EXPECT_GE(seen, 2u);
      }
    }
  }
}

TEST(ClientExchange, RepliesOfAnyStatusAreTakenAsTheyAre) {
  struct Case {
    const char* name;
    test::ScriptStep step;
    bool ok;
    std::string result;  // sign data, or the error text (prefix when ending in '*')
  };
  // The JSON code decides, not the HTTP status: a 404 with {} succeeds with empty data, since a
  // missing code counts as 0, while a 200 with code 7 is an error. The flood is 17 * 2^20 =
  // 17825792 spaces; its Post prefix shows that it fails as a transfer and not as a parse error.
  const std::vector<Case> cases = {
      {"500 with a JSON code", test::ScriptStep::reply(500, R"({"code":500,"message":"boom"})"),
       false, "boom"},
      {"200 with a non-zero code",
       test::ScriptStep::reply(200, R"({"code":7,"message":"no such cert"})"), false,
       "no such cert"},
      {"non-zero code without message", test::ScriptStep::reply(200, R"({"code":-1})"), false, ""},
      {"no code member", test::ScriptStep::reply(200, R"({"data":{"sign_data":"QQ=="}})"), true,
       "QQ=="},
      {"white space around, no data", test::ScriptStep::reply(404, " \r\n\t{} \n"), true, ""},
      {"HTML error page", test::ScriptStep::reply(502, "<html>bad gateway</html>", "text/html"),
       false, "[json.exception.parse_error.101] parse error at line 1, column 1: *"},
      {"empty body", test::ScriptStep::reply(200, ""), false, "[json.exception.parse_error.101]*"},
      {"code of the wrong type", test::ScriptStep::reply(200, R"({"code":"0"})"), false, "json: *"},
      {"a flood", test::ScriptStep::reply(200, std::string(17 << 20, ' ')), false, "Post *"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::ScriptedServer server({tc.step});
    Recorder rec;
    // Three retries are allowed, so one request and no wait show that an answered request is not
    // sent again, whatever the answer.
    auto svc = newSignService(config(server.url(), 3), rec.env());
    auto got = svc.pkcs7Sign("", {}, {});
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(rec.waits.empty());
    ASSERT_EQ(got.ok(), tc.ok);
    std::string text = got.ok() ? *got : got.error().message();
    if (!tc.result.empty() && tc.result.back() == '*') {
      EXPECT_EQ(text.rfind(tc.result.substr(0, tc.result.size() - 1), 0), 0u) << text;
    } else {
      EXPECT_EQ(text, tc.result);
    }
  }
}

TEST(ClientConfig, DefaultsAndHostReplacement) {
  Config plain;
  // The default is written back into the caller's own Config, here through a reference and below
  // through the shared pointer.
  plain.requestTimeout = 0;
  auto svc = newSignService(plain);
  EXPECT_EQ(plain.requestTimeout, 5000);
  EXPECT_EQ(svc.config().requestTimeout, 5000);

  auto shared = std::make_shared<Config>();
  shared->requestTimeout = 0;
  auto svc2 = newSignService(shared);
  EXPECT_EQ(shared->requestTimeout, 5000);
  auto none = newSignService(std::shared_ptr<Config>());
  EXPECT_EQ(none.config().requestTimeout, 5000);
  EXPECT_EQ(none.baseURL(), "");

  test::ScriptedServer first({test::ScriptStep::reply(200, kOkReply)});
  test::ScriptedServer second(
      {test::ScriptStep::reply(200, kOkReply), test::ScriptStep::reply(200, kOkReply)});
  Recorder rec;
  auto svc3 = newSignService(config(first.url() + "//"), rec.env());
  EXPECT_EQ(svc3.baseURL(), first.url());
  ASSERT_TRUE(svc3.pkcs7Sign("", {}, {}).ok());
  // A non-empty first argument replaces the base URL and loses its trailing slash as a configured
  // one does. An empty argument means no change, so the next call goes to second as well.
  ASSERT_TRUE(svc3.pkcs7Sign(second.url() + "/p/", {}, {}).ok());
  EXPECT_EQ(svc3.baseURL(), second.url() + "/p");
  ASSERT_TRUE(svc3.pkcs7Sign("", {}, {}).ok());  // the replacement is kept
  EXPECT_EQ(first.requests().size(), 1u);
  ASSERT_EQ(second.requests().size(), 2u);
  EXPECT_EQ(second.requests()[1].target, "/p/api/v1/pkcs7/sign");
}

TEST(ClientConfig, RetryWaitBounds) {
  using std::chrono::microseconds;
  for (int k = 0; k < 40; ++k) {
    // The upper limit doubles from 0.1 s up to 2 s: k = 4 gives 1.6 s, and k = 5 would give 3.2 s
    // but is cut to 2 s.
    double t = std::min(2.0, 0.1 * std::pow(2.0, std::min(k, 30)));
    for (double u : {0.0, 0.3, 0.999999}) {
      double w = static_cast<double>(retryWait(k, u).count()) / 1e6;
      EXPECT_GE(w, std::max(0.1, t / 2) - 1e-6) << k;
      EXPECT_LE(w, t + 1e-6) << k;
    }
  }
  // For k = 3 the limit is 0.1 s * 8 = 0.8 s, and a draw of 0 takes half, 400 ms. For k = 9 half
  // of the 2 s cap is 1 s.
  EXPECT_EQ(retryWait(3, 0.0), microseconds(400000));
  EXPECT_EQ(retryWait(9, 0.0), microseconds(1000000));
}

TEST(ClientConfig, ConnectionsAreReusedAcrossServices) {
  std::vector<test::ScriptStep> replies(4, test::ScriptStep::reply(200, kOkReply));
  test::ScriptedServer server(replies, /*keepAlive=*/true);
  // Each service is gone before the next is built, so one connection for three calls means that
  // connections are kept outside the service.
  for (int i = 0; i < 3; ++i) {
    auto svc = newSignService(config(server.url()));
    ASSERT_TRUE(svc.pkcs7Sign("", {}, {}).ok());
  }
  EXPECT_EQ(server.connections(), 1);
  Environment fresh = defaultEnvironment();
  fresh.reuseConnections = false;
  auto svc = newSignService(config(server.url()), fresh);
  ASSERT_TRUE(svc.pkcs7Sign("", {}, {}).ok());
  EXPECT_EQ(server.connections(), 2);
}

TEST(ClientConfig, DebugLogNeverShowsTheSecret) {
  test::ScriptedServer server({test::ScriptStep::reply(200, kOkReply), test::ScriptStep::drop()});
  test::TempDir dir;
  // Buffered text has to leave before descriptor 2 is switched, or it would end up in the log; the
  // later flush does the same before switching back.
  std::fflush(stderr);
  int saved = ::dup(2);
  FILE* log = std::fopen((dir / "log").c_str(), "w");
  ::dup2(fileno(log), 2);
  {
    // The checks in this block are EXPECTs: a failing ASSERT would return from the test with
    // stderr still pointing at the log.
    Recorder rec;
    auto cfg = config(server.url());
    cfg->debug = true;
    auto svc = newSignService(cfg, rec.env());
    EXPECT_TRUE(svc.pkcs7Sign("", {}, {"", "", "1", "AAAA", "", "", TsaKind::kDefault}).ok());
    EXPECT_FALSE(svc.pkcs7Sign("", {}, {}).ok());
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(log);
  std::string text = test::readFile(dir / "log");
  EXPECT_NE(text.find("X-Zeq-Signature"), std::string::npos);  // the log is on
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  // Form encoding would change the /, + and = of the secret, so its plain beginning is searched
  // for as well to catch an encoded copy.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace quorin::client
