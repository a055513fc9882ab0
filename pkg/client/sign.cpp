/*
 * Turns one signing request into an authenticated HTTP POST, and the reply into signature text or
 * an error. The path starts with the clock, then a sorted form is built and hashed with the
 * secret, and the result travels in a header beside a JSON body. The form itself is not posted, so
 * the appid and time-stamp hashed in it must equal the ones in the headers. Failures that concern
 * the service as a whole are also kept in a member, which is reset before each post.
 */
#include "pkg/client/sign.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include "pkg/client/http.h"
#include "pkg/ossl/ossl.h"

namespace quorin::client {

const HeaderList& defaultHeaders() {
  static const HeaderList headers = {{"X-SDK-Version", std::string(kSDKVersion)}};
  return headers;
}

Environment defaultEnvironment() {
  Environment env;
  env.now = [] {
    using namespace std::chrono;
    return static_cast<std::int64_t>(
        duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  };
  env.wait = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
  env.uniform = [] {
    // One generator per thread, seeded on its first use, so concurrent draws need no lock.
    thread_local std::mt19937_64 gen(std::random_device{}());
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  };
  return env;
}

// Exponential backoff with jitter: the wait lies in the upper half of the step t. For k = 2 and u
// = 0.5, t is 400000 and w is 200000 + 100000, so 0.3 s. For k = 0 the clamp to kMin lifts any
// draw to exactly 0.1 s.
std::chrono::microseconds retryWait(int k, double u) {
  constexpr std::int64_t kMin = 100'000, kMax = 2'000'000;
  // 0.1 s * 2^k reaches the 2 s cap at k = 5; larger k must not overflow.
  std::int64_t t = k >= 5 ? kMax : std::min(kMax, kMin << std::max(k, 0));
  u = std::clamp(u, 0.0, 1.0);
  auto w = t / 2 + static_cast<std::int64_t>(u * static_cast<double>(t / 2));
  return std::chrono::microseconds(std::clamp(w, kMin, t));
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case: each byte becomes three characters.
  out.reserve(s.size() * 3);
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and c >> 4 would index outside
    // kHex.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal plus sign takes the branch below and becomes %2B, so it stays distinct from a
      // space.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Six keys are present even when their values are empty, while the three optional ones below are
// left out when empty. Whoever recomputes the signature must follow the same rule, or the encoded
// text differs. TsaKind goes in as its number, so kNone becomes "-1".
Form signForm(const PKCS7Req& req, std::string_view appid, std::string_view timestamp) {
  Form form = {
      {"data", req.data},
      {"p7_sign", req.p7Sign},
      {"cert_number", req.certNumber},
      {"X-Zeq-Appid", std::string(appid)},
      {"X-Zeq-Timestamp", std::string(timestamp)},
      {"tsa_type", std::to_string(static_cast<int>(req.tsaType))},
  };
  if (!req.packageInfo.empty()) form["package_info"] = req.packageInfo;
  if (!req.trustPid.empty()) form["trust_pid"] = req.trustPid;
  if (!req.chunkData.empty()) form["chunk_data"] = req.chunkData;
  return form;
}

// Upper case sorts before lower case, so without the optional keys the text runs X-Zeq-Appid,
// X-Zeq-Timestamp, cert_number, data, p7_sign, tsa_type.
std::string encodeForm(const Form& form) {
  // std::map orders std::string keys by unsigned byte value.
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

Result<std::string> requestSignature(std::string_view encodedForm, std::string_view secret) {
  std::string material;
  // Reserving the full length keeps the appends from reallocating, which would leave a copy of the
  // secret in a freed buffer that the wipe below cannot reach.
  material.reserve(encodedForm.size() + 1 + secret.size());
  material.append(encodedForm).append("-").append(secret);
  auto digest = ossl::digestOf("SM3", asBytes(material));
  // Runs before the digest is checked, so the buffer is wiped on failure too.
  OPENSSL_cleanse(material.data(), material.size());
  if (!digest) return Error("failed to sign the request: " + digest.error().message());
  return ossl::base64Encode(*digest);
}

SignService::SignService(std::unique_ptr<HttpClient> client, std::shared_ptr<const Config> config)
    : c(std::move(client)), cfg(std::move(config)) {}
// These members are defined here because the header only declares HttpClient, and unique_ptr needs
// the complete type to delete it.
SignService::SignService(SignService&&) noexcept = default;
SignService& SignService::operator=(SignService&&) noexcept = default;
SignService::~SignService() = default;

const std::string& SignService::baseURL() const { return c->baseURL(); }
std::string SignService::shownURL() const { return c->shownURL(); }

SignService newSignService(std::shared_ptr<Config> cfg, Environment env) {
  if (!cfg) cfg = std::make_shared<Config>();
  if (cfg->requestTimeout == 0) cfg->requestTimeout = kDefaultReqTimeout;
  // The time limits are taken once, here, whereas pkcs7Sign reads appId and secret from the shared
  // Config at each call.
  TimeLimits limits{cfg->requestTimeout, cfg->connectTimeout, cfg->stallTimeout, cfg->deadline};
  auto client =
      std::make_unique<HttpClient>(cfg->host, cfg->retries, limits, cfg->debug, std::move(env));
  return SignService(std::move(client), std::move(cfg));
}

SignService newSignService(Config& cfg, Environment env) {
  // Must come before the copy, so that the caller's object and the service's copy both hold the
  // default.
  if (cfg.requestTimeout == 0) cfg.requestTimeout = kDefaultReqTimeout;
  return newSignService(std::make_shared<Config>(cfg), std::move(env));
}

SignService newSignService(Config&& cfg, Environment env) {
  return newSignService(std::make_shared<Config>(std::move(cfg)), std::move(env));
}

namespace {

// Sets a header, replacing one of the same name (letter case ignored) where
// it stands.
void setHeader(HeaderList& list, const std::string& name, std::string value) {
  for (auto& [n, v] : list) {
    if (n.size() == name.size() && ::strncasecmp(n.c_str(), name.c_str(), n.size()) == 0) {
      // The entry keeps its position but takes the new spelling of the name.
      n = name;
      v = std::move(value);
      return;
    }
  }
  list.emplace_back(name, std::move(value));
}

// What a reply that is not the service's looks like: its first word (a
// web page's "<!DOCTYPE", say), and the HTTP status when it is no success.
std::string notTheServiceCause(const Reply& reply, const Error& why) {
  std::string cause;
  if (reply.status < 200 || reply.status > 299) {
    cause = "HTTP status " + std::to_string(reply.status) + "; ";
  }
  std::string_view body = reply.body;
  const auto start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return cause + "the reply is empty";
  // Any other error means that the body parsed as JSON but did not have the expected members or
  // types.
  if (!why.is(kReplyNotJson))
    return cause + "the reply is JSON, but not the service's: " + why.message();
  std::string first;
  // The length is tested before each byte, so an escape added at 19 characters can bring the word
  // to 23.
  for (std::size_t i = start; i < body.size() && first.size() < 20; ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
    // Escaping quotes, backslashes, control and non-ASCII bytes keeps the quoted word printable
    // and on one line.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      first += hex;
    } else {
      first += static_cast<char>(c);
    }
  }
  return cause + "the reply is not JSON: it begins with \"" + first + "\"";
}

}  // namespace

Result<std::string> SignService::pkcs7Sign(const std::string& host, const Headers& headers,
                                           const PKCS7Req& req) {
  if (!host.empty()) c->setBaseURL(host);

  // Taken once and used for both the form and the header; reading the clock twice could give two
  // different seconds. Without a clock the time-stamp is "0".
  std::string timestamp = std::to_string(c->env().now ? c->env().now() : 0);
  auto signature = requestSignature(encodeForm(signForm(req, cfg->appId, timestamp)), cfg->secret);
  if (!signature) return signature.error();

  HeaderList list;
  for (const auto& [name, values] : headers) {
    std::string joined;
    for (const auto& v : values) {
      if (!joined.empty()) joined += ", ";
      joined += v;
    }
    setHeader(list, name, std::move(joined));
  }
  // The service's own headers come after the caller's, so they replace any of the same name, in
  // whatever letter case.
  for (const auto& [name, value] : defaultHeaders()) setHeader(list, name, value);
  setHeader(list, "X-Zeq-Timestamp", timestamp);
  setHeader(list, "X-Zeq-Appid", cfg->appId);
  setHeader(list, "X-Zeq-Signature", *signature);
  setHeader(list, "Content-Type", "application/json");

  failure.reset();
  auto failed = [&](ServiceFailure::Kind kind, std::string cause) {
    failure = ServiceFailure{kind, shownURL(), std::move(cause), req.certNumber};
  };
  auto reply = c->post(kSignPath, list, marshalPKCS7Req(req));
  if (!reply) {
    // When the client records no missing reply, the error is returned but failure stays empty.
    if (const auto& none = c->noReply()) {
      failed(none->timedOut ? ServiceFailure::Kind::kTimedOut : ServiceFailure::Kind::kUnreachable,
             none->cause);
    }
    return reply.error();
  }
  // The body is parsed before the status is looked at, so an HTML page sent with status 404 counts
  // as kNotTheService, not as a refused certificate.
  auto resp = unmarshalPKCS7Resp(reply->body);
  if (!resp) {
    failed(ServiceFailure::Kind::kNotTheService, notTheServiceCause(*reply, resp.error()));
    return resp.error();
  }
  // The status only sorts refusals: 401, 403 and 404 are recorded as failures of the service,
  // while a non-zero code with, say, status 500 concerns this request alone.
  if (resp->code != 0) {
    if (reply->status == 401 || reply->status == 403) {
      failed(ServiceFailure::Kind::kCredentials, resp->message);
    } else if (reply->status == 404) {
      failed(ServiceFailure::Kind::kCertificate, resp->message);
    }
    return Error(resp->message);
  }
  return std::move(resp->data.signData);
}

std::string ServiceFailure::text() const {
  std::string line = "the signing service at " + service;
  // There is no default label, so compilers can warn when a new Kind is not handled; the return
  // after the switch covers values outside the enumeration.
  switch (kind) {
    case Kind::kUnreachable:
      return line + " is unreachable: " + cause;
    case Kind::kTimedOut:
      return line + " did not answer in time: " + cause;
    case Kind::kCredentials:
      return line + " refused the credentials: " + cause;
    case Kind::kCertificate:
      return line + " refused the certificate number \"" + certNumber + "\": " + cause;
    case Kind::kNotTheService:
      return line + " did not answer as the signing service (" + cause + ")";
  }
  return line + ": " + cause;
}

}  // namespace quorin::client
