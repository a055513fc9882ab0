#include "pkg/client/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

namespace quorin::client {
namespace {

// A reply larger than this is no signature; reading stops there.
constexpr std::size_t kMaxReplyBytes = 16 << 20;

using SList = std::unique_ptr<curl_slist, decltype([](curl_slist* l) { curl_slist_free_all(l); })>;

// The process-wide connection, DNS and TLS session cache. Requests are made
// from one thread, but the locks keep the cache sound if that ever changes.
class SharedCache {
 public:
  SharedCache() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCache::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCache::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~SharedCache() {
    if (share_) curl_share_cleanup(share_);
  }
  CURLSH* get() const { return share_; }

  static SharedCache& instance() {
    static SharedCache cache;
    return cache;
  }
  static void init() { instance(); }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCache*>(self)->mu_[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCache*>(self)->mu_[slot(data)].unlock();
  }
  static std::size_t slot(curl_lock_data d) {
    return static_cast<std::size_t>(d) < CURL_LOCK_DATA_LAST ? static_cast<std::size_t>(d) : 0;
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
};

struct Sink {
  std::string* body;
  bool overflow = false;
};

using Clock = std::chrono::steady_clock;

// What the progress callback sees of an attempt.
struct Watch {
  const Environment* env;
  CURL* handle;
  long stallMs;
  bool connected = false;
  bool stalled = false;
  curl_off_t down = 0, up = 0;
  Clock::time_point lastMove{};
};

bool requestUnderway(CURL* h, curl_off_t down, curl_off_t up) {
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  return pretransfer > 0 || down > 0 || up > 0;
}

// Called about once a second while nothing moves, and on every move. The
// stall clock runs only once the connection stands: until then the connect
// limit is the one that applies, and a slow handshake is no silent service.
int watchTransfer(void* self, curl_off_t, curl_off_t body, curl_off_t, curl_off_t up) {
  auto* w = static_cast<Watch*>(self);
  if (w->env->cancelled && w->env->cancelled()) return 1;
  // curl counts body bytes only; a header line received is progress too.
  long headers = 0;
  curl_easy_getinfo(w->handle, CURLINFO_HEADER_SIZE, &headers);
  const curl_off_t down = body + headers;
  const auto now = Clock::now();
  if (!w->connected) {
    w->connected = requestUnderway(w->handle, down, up);
    w->lastMove = now;
  } else if (down != w->down || up != w->up) {
    w->lastMove = now;
  } else if (w->stallMs > 0 && now - w->lastMove >= std::chrono::milliseconds(w->stallMs)) {
    w->stalled = true;
    return 1;
  }
  w->down = down;
  w->up = up;
  return 0;
}

// "30 s", "1.5 s".
std::string secondsText(long ms) {
  std::string text = std::to_string(ms / 1000);
  if (long frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + " s";
}

std::string deadlineCause(long ms) {
  return "no complete answer within the " + secondsText(ms) + " deadline";
}

long millisecondsUntil(Clock::time_point t) {
  return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count());
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (sink->body->size() + len > kMaxReplyBytes) {
    sink->overflow = true;
    return 0;  // curl reports a write error
  }
  sink->body->append(data, len);
  return len;
}

// The URL as it may appear in an error text: a password in it is hidden.
std::string redactURL(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto hostStart = scheme + 3;
  auto hostEnd = url.find_first_of("/?#", hostStart);
  auto at = url.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
  if (at == std::string::npos || at < hostStart) return url;
  auto colon = url.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

bool validHeaderText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; });
}

}  // namespace

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

HttpClient::HttpClient(std::string baseURL, int retry, TimeLimits limits, bool debug,
                       Environment env)
    : given_(baseURL),
      base_(trimTrailingSlashes(std::move(baseURL))),
      retry_(std::max(retry, 0)),
      limits_{std::max(limits.attemptMs, 0L), std::max(limits.connectMs, 0L),
              std::max(limits.stallMs, 0L), std::max(limits.deadlineMs, 0L)},
      debug_(debug),
      env_(std::move(env)) {
  SharedCache::init();
  handle_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

void HttpClient::setBaseURL(std::string url) {
  given_ = url;
  base_ = trimTrailingSlashes(std::move(url));
}

Error HttpClient::timedOut(const std::string& cause) {
  noReply_ = NoReply{true, cause};
  return Error(kServiceTimedOut, "signing service " + redactURL(given_) + ": " + cause);
}

std::string HttpClient::shownURL() const { return redactURL(given_); }

Result<Reply> HttpClient::post(std::string_view path, const HeaderList& headers,
                               const std::string& body) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !validHeaderText(name) || name.find(':') != std::string::npos ||
        !validHeaderText(value)) {
      return Error("net/http: invalid header field for \"" + name + "\"");
    }
  }
  noReply_.reset();
  std::string url = base_ + std::string(path);
  // The deadline is taken from here: whatever came before (reading and
  // digesting a file of any size) is not the service's time.
  const bool hasDeadline = limits_.deadlineMs > 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits_.deadlineMs);
  const Error missedDeadline(kServiceTimedOut, "signing service " + redactURL(given_) + ": " +
                                                   deadlineCause(limits_.deadlineMs));
  auto outOfTime = [&] {
    noReply_ = NoReply{true, deadlineCause(limits_.deadlineMs)};
    return missedDeadline;
  };
  Result<Reply> last = Error("no attempt made");
  for (int k = 0;; ++k) {
    long totalMs = limits_.attemptMs;
    bool deadlineBinds = false;
    if (hasDeadline) {
      const long left = millisecondsUntil(deadline);
      if (left <= 0) return outOfTime();
      if (totalMs <= 0 || left <= totalMs) {
        totalMs = left;
        deadlineBinds = true;
      }
    }
    bool transportError = false;
    last = attempt(url, headers, body, totalMs, deadlineBinds, transportError);
    if (!transportError || isCancelled()) return last;
    // Whichever limit fired last, the exchange as a whole ran out of time.
    if (hasDeadline && millisecondsUntil(deadline) <= 0) return outOfTime();
    // A closed port or an unknown host gives the same answer at once on
    // every attempt: a few retries cover a service that is restarting, more
    // would only add their waits.
    if (k >= retry_ || (refused_ && k >= kRefusedRetries)) return last;
    auto wait = retryWait(k, env_.uniform ? env_.uniform() : 0.5);
    // A retry that could only start at the deadline would be no attempt:
    // the exchange is out of time now.
    if (hasDeadline &&
        std::chrono::ceil<std::chrono::milliseconds>(wait).count() >= millisecondsUntil(deadline)) {
      return outOfTime();
    }
    if (env_.wait) env_.wait(wait);
    if (isCancelled()) return last;
  }
}

Result<Reply> HttpClient::attempt(const std::string& url, const HeaderList& headers,
                                  const std::string& body, long totalMs, bool deadlineBinds,
                                  bool& transportError) {
  auto* h = static_cast<CURL*>(handle_);
  transportError = true;
  refused_ = false;
  noReply_.reset();
  if (!h) return Error("Post \"" + redactURL(url) + "\": cannot create an HTTP handle");
  curl_easy_reset(h);

  SList list;
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return Error("out of memory");
    list.release();
    list.reset(next);
  }
  // A body over 1 KiB would otherwise wait for "100 Continue" first.
  if (curl_slist* next = curl_slist_append(list.get(), "Expect:")) {
    list.release();
    list.reset(next);
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  Reply reply;
  Sink sink{&reply.body};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, totalMs);
  // A connect limit at or past the whole limit would never be the one that
  // fires.
  const bool connectBinds = limits_.connectMs > 0 && (totalMs <= 0 || limits_.connectMs < totalMs);
  if (connectBinds) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits_.connectMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, debug_ ? 1L : 0L);
  if (!env_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, env_.caFile.c_str());
  Watch watch{&env_, h, limits_.stallMs};
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &watchTransfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  if (env_.reuseConnections) {
    curl_easy_setopt(h, CURLOPT_SHARE, SharedCache::instance().get());
  } else {
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_SHARE, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc == CURLE_WRITE_ERROR && sink.overflow) {
    // The service did answer; asking again would only bring the same flood.
    transportError = false;
    noReply_.reset();
    return Error("Post \"" + redactURL(url) + "\": reply larger than " +
                 std::to_string(kMaxReplyBytes) + " bytes");
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && watch.stalled) {
    return timedOut("no answer for " + secondsText(limits_.stallMs));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (connectBinds && !watch.connected && !requestUnderway(h, 0, 0)) {
      return timedOut("connection not established within " + secondsText(limits_.connectMs));
    }
    if (deadlineBinds) return timedOut(deadlineCause(limits_.deadlineMs));
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // The system's word for a failed connection ("Connection refused")
    // says more than curl's "Couldn't connect to server".
    std::string cause = why;
    long osErrno = 0;
    if (rc == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
      cause = std::strerror(static_cast<int>(osErrno));
    }
    refused_ = (rc == CURLE_COULDNT_CONNECT && osErrno == ECONNREFUSED) ||
               rc == CURLE_COULDNT_RESOLVE_HOST;
    noReply_ = NoReply{false, cause};
    return Error("Post \"" + redactURL(url) + "\": " + why);
  }
  transportError = false;
  noReply_.reset();
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace quorin::client
