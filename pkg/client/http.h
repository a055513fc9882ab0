// The HTTP client behind signService: a base URL, a total time limit per
// exchange, and retries with growing randomised waits on transport errors.
// Connections live in a cache shared by the whole process unless the
// environment asks otherwise.
#pragma once

#include <string>

#include "pkg/client/sign.h"

namespace quorin::client {

struct Reply {
  long status = 0;
  std::string body;
};

class httpClient {
 public:
  httpClient(std::string baseURL, int retry, long timeoutMs, bool debug, Environment env);
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  void setBaseURL(std::string url);
  const std::string& baseURL() const { return base_; }
  const Environment& env() const { return env_; }

  // POSTs body to base URL + path; every attempt sends the same bytes.
  Result<Reply> post(std::string_view path, const HeaderList& headers, const std::string& body);

 private:
  Result<Reply> attempt(const std::string& url, const HeaderList& headers,
                        const std::string& body, bool& transportError);
  bool isCancelled() const { return env_.cancelled && env_.cancelled(); }

  std::string base_;
  int retry_;
  long timeoutMs_;
  bool debug_;
  Environment env_;
  void* handle_ = nullptr;  // CURL*, owned
};

// The base URL with every trailing "/" removed.
std::string trimTrailingSlashes(std::string url);

}  // namespace quorin::client
