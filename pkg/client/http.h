// The HTTP client behind SignService: a base URL, time limits per attempt
// and per exchange, and retries with growing randomised waits on transport
// errors. Connections live in a cache shared by the whole process unless the
// environment asks otherwise.
#pragma once

#include <optional>
#include <string>

#include "pkg/client/sign.h"

namespace quorin::client {

struct Reply {
  long status = 0;
  std::string body;
};

// In milliseconds; 0 leaves a limit out.
struct TimeLimits {
  long attemptMs = 0;   // one attempt, from connecting to the reply's last byte
  long connectMs = 0;   // establishing a connection, TLS handshake included
  long stallMs = 0;     // no byte moving either way on an established connection
  long deadlineMs = 0;  // the exchange: every attempt and every wait between them
};

class HttpClient {
 public:
  HttpClient(std::string baseURL, int retry, TimeLimits limits, bool debug, Environment env);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void setBaseURL(std::string url);
  const std::string& baseURL() const { return base_; }
  const Environment& env() const { return env_; }

  // POSTs body to base URL + path; every attempt sends the same bytes.
  Result<Reply> post(std::string_view path, const HeaderList& headers, const std::string& body);

  // Why the last post got no reply at all; empty when it got one or never
  // sent anything.
  struct NoReply {
    bool timedOut = false;
    std::string cause;  // "Connection refused", "no answer for 60 s", ...
  };
  const std::optional<NoReply>& noReply() const { return noReply_; }
  // The base URL as given, a password in it hidden.
  std::string shownURL() const;

 private:
  // totalMs is this attempt's whole limit; deadlineBinds says that it is
  // what is left of the exchange's deadline.
  Result<Reply> attempt(const std::string& url, const HeaderList& headers, const std::string& body,
                        long totalMs, bool deadlineBinds, bool& transportError);
  bool isCancelled() const { return env_.cancelled && env_.cancelled(); }
  Error timedOut(const std::string& cause);

  std::string given_;  // the base URL as given, for messages
  std::string base_;
  int retry_;
  TimeLimits limits_;
  bool debug_;
  Environment env_;
  void* handle_ = nullptr;          // CURL*, owned
  std::optional<NoReply> noReply_;  // of the last attempt, then of the post
  bool refused_ = false;            // the last attempt's connection refused or host unknown
};

// The base URL with every trailing "/" removed.
std::string trimTrailingSlashes(std::string url);

}  // namespace quorin::client
