// The signing tool's link to the remote signing service: one JSON request per
// signature, authenticated by an SM3 request signature over a URL-encoded
// form and the application secret; the reply carries the Base64 of the PEM
// text of a PKCS#7 signature.
//
// The secret is only ever mixed into the request signature: it is never sent,
// logged, or put into an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

namespace quorin::client {

inline constexpr int kDefaultReqTimeout = 5000;
inline constexpr std::string_view kSignPath = "/api/v1/pkcs7/sign";
inline constexpr std::string_view kSDKVersion = "1.0.0";

struct Config {
  std::string host;        // base URL: scheme, host, optional port and path prefix
  int retries = 0;         // further attempts after a transport error
  int requestTimeout = 0;  // time limit of one attempt in ms; 0 means 5000
  // Limits on a silent or trickling service, in ms; 0 leaves one out.
  int connectTimeout = 0;  // establishing a connection, TLS handshake included
  int stallTimeout = 0;    // nothing sent or received on an established connection
  int deadline = 0;        // the exchange: every attempt and every wait before a retry
  bool debug = false;      // the HTTP client's own logging of each exchange (stderr)
  std::string appId;
  std::string secret;
};

// An exchange ended by one of the limits above. The text names the service
// (its base URL, a password in it hidden) and the limit:
//   signing service URL: connection not established within 30 s
//   signing service URL: no answer for 60 s
//   signing service URL: no complete answer within the 300 s deadline
// The connect and stall limits end an attempt, which is retried like any
// transport error. The exchange ends with the deadline's text when the
// deadline passes or leaves no time for another attempt, else with the last
// attempt's text once the retries are used up.
inline constexpr ErrorTag kServiceTimedOut{"signing service timed out"};

// A reply body that is not JSON at all (the error keeps the JSON reader's
// text).
inline constexpr ErrorTag kReplyNotJson{"the reply is not JSON"};

// Why the service as a whole could not be used, as opposed to a refusal of
// one request: a later request would meet the same. The refusals are told
// apart by the reply's HTTP status (401 or 403: the appid or the request
// signature; 404: the certificate number), since a reply's "code" values
// are the service's own.
struct ServiceFailure {
  enum class Kind {
    kUnreachable,    // no reply after the retries: refused, not resolved, TLS
    kTimedOut,       // one of the time limits ended the exchange
    kCredentials,    // the appid or the secret refused
    kCertificate,    // the certificate number refused
    kNotTheService,  // a reply, but not the service's JSON
  };
  Kind kind = Kind::kUnreachable;
  std::string service;  // the base URL as configured, a password in it hidden
  std::string cause;    // the system's, the service's or the reply's own words
  std::string certNumber;

  // One line without the program's name, e.g.
  //   the signing service at http://127.0.0.1:8080 is unreachable: Connection refused
  std::string text() const;
};

// How many times an attempt whose connection was refused, or whose host
// name did not resolve, is tried again at most, whatever the retry count: a
// closed port answers at once, so further attempts only add their waits.
inline constexpr int kRefusedRetries = 2;

// The time-stamp the service adds to a signature ("tsa_type" on the wire).
// A request read from the wire may hold any other value, which the service
// refuses.
enum class TsaKind : int {
  kNone = -1,    // no time-stamp
  kDefault = 0,  // the service's own time-stamping authority
  kSecond = 1,   // the second authority the service knows
};

struct PKCS7Req {
  std::string packageInfo;              // "package_info"
  std::string trustPid;                 // "trust_pid"
  std::string certNumber;               // "cert_number"
  std::string data;                     // "data": Base64 of the raw 32-byte SHA-256
  std::string chunkData;                // "chunk_data"
  std::string p7Sign;                   // "p7_sign"
  TsaKind tsaType = TsaKind::kDefault;  // "tsa_type"
};

struct PKCS7RespData {
  std::string signData;  // "sign_data"
};

struct PKCS7Resp {
  int code = 0;         // "code"
  std::string message;  // "message"
  PKCS7RespData data;   // "data"
};

// Caller headers: name to values; several values are sent joined by ", ".
using Headers = std::map<std::string, std::vector<std::string>>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The process-wide default headers ("X-SDK-Version"), filled once.
const HeaderList& defaultHeaders();

// What an exchange needs from the outside world besides the network. Tests
// replace the clock and the wait so that time-stamps are fixed and retries
// take no time.
struct Environment {
  std::function<std::int64_t()> now;                    // Unix time, whole seconds
  std::function<void(std::chrono::microseconds)> wait;  // pause before a retry
  std::function<double()> uniform;                      // uniform in [0, 1)
  // Keep connections in a cache shared by every client of the process, so
  // that signing many files does not open a TLS session per file.
  bool reuseConnections = true;
  // Extra trust anchors (PEM file) for HTTPS; empty means the system's.
  std::string caFile;
  // Asked while an exchange runs (about once a second) and before each
  // retry: true abandons the exchange, so a run that is told to stop does
  // not wait out a slow service.
  std::function<bool()> cancelled;
};
Environment defaultEnvironment();

class HttpClient;

class SignService {
 public:
  SignService(SignService&&) noexcept;
  SignService& operator=(SignService&&) noexcept;
  ~SignService();

  // Signs req.Data. host, when not empty, replaces the base URL for this and
  // later requests. Returns the "sign_data" text or an error.
  Result<std::string> pkcs7Sign(const std::string& host, const Headers& headers,
                                const PKCS7Req& req);

  // Set when the last pkcs7Sign failed because the service as a whole
  // could not be used; empty after a success or a refusal of the request.
  const std::optional<ServiceFailure>& serviceFailure() const { return failure; }

  const Config& config() const { return *cfg; }
  // The base URL in use, trailing "/" removed.
  const std::string& baseURL() const;
  // The base URL as given, a password in it hidden: how messages name it.
  std::string shownURL() const;

 private:
  friend SignService newSignService(std::shared_ptr<Config>, Environment);
  SignService(std::unique_ptr<HttpClient> client, std::shared_ptr<const Config> config);

  std::unique_ptr<HttpClient> c;
  std::shared_ptr<const Config> cfg;
  std::optional<ServiceFailure> failure;
};

// A null cfg stands for an empty Config. A requestTimeout of 0 becomes 5000 in
// the caller's Config.
SignService newSignService(std::shared_ptr<Config> cfg, Environment env = defaultEnvironment());
// Same, for a Config owned by the caller: its requestTimeout is defaulted in
// place and the service keeps a copy.
SignService newSignService(Config& cfg, Environment env = defaultEnvironment());
// Same, for a Config handed over whole.
SignService newSignService(Config&& cfg, Environment env = defaultEnvironment());

// --- The pieces of the exchange, shared with the development service. ---

// The JSON body: every member, in order, no white space.
std::string marshalPKCS7Req(const PKCS7Req& req);
// Reads a request body (the development service's side). Members may be
// missing or in any order; a member of the wrong type is an error.
Result<PKCS7Req> unmarshalPKCS7Req(std::string_view body);
// The reply: white space around it is ignored; a parse failure gives the
// JSON reader's error.
Result<PKCS7Resp> unmarshalPKCS7Resp(std::string_view body);
std::string marshalPKCS7Resp(const PKCS7Resp& resp);

using Form = std::map<std::string, std::string>;
// The signing form for a request, an application identity and a time-stamp.
Form signForm(const PKCS7Req& req, std::string_view appid, std::string_view timestamp);
// Keys in byte order, "k=v" joined by "&", values and keys query-escaped.
std::string encodeForm(const Form& form);
std::string queryEscape(std::string_view s);
// Base64 of SM3(form "-" secret), 44 characters.
Result<std::string> requestSignature(std::string_view encodedForm, std::string_view secret);

// Waiting time before retry k (0 for the first retry) for a draw u in [0, 1).
std::chrono::microseconds retryWait(int k, double u);

}  // namespace quorin::client
