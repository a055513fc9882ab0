// A deliberately simple HTTP/1.1 server on a free loopback port that follows
// a script, one step per request: answer with given bytes, drop the
// connection without a reply, hold it open without a reply, or send a reply
// body one byte a second. It records every request it read. Replies close the connection unless the
// server is made with keepAlive, in which case a connection may carry many requests.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorin::test {

struct ScriptStep {
  enum Kind { kReply, kDrop, kHold, kTrickle };
  Kind kind = kReply;
  std::string head;  // status line and headers of a reply, without the blank line
  std::string body;

  static ScriptStep reply(int status, const std::string& body,
                          const std::string& contentType = "application/json");
  static ScriptStep drop() { return {kDrop, {}, {}}; }
  static ScriptStep hold() { return {kHold, {}, {}}; }
  // The reply of `of`: its head at once, then its body one byte a second
  // until it is all sent or the server goes.
  static ScriptStep trickle(ScriptStep of) {
    of.kind = kTrickle;
    return of;
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  // Value of the first header with this name, letter case ignored.
  std::string header(const std::string& name) const;
  int count(const std::string& name) const;
};

class ScriptedServer {
 public:
  // Requests beyond the script are dropped.
  explicit ScriptedServer(std::vector<ScriptStep> script, bool keepAlive = false);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;
  int connections() const;

 private:
  void serve();
  // False when the connection is finished with.
  bool handle(int fd);

  std::vector<ScriptStep> script_;
  bool keepAlive_;
  int connections_ = 0;
  int listenFd_ = -1;
  int stopFd_[2] = {-1, -1};
  int port_ = 0;
  std::size_t next_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> held_;
  std::vector<std::thread> tricklers_;
  std::thread thread_;
};

// A loopback port whose listener never accepts and whose queue is full, so
// a new connection is never established: the kernel drops its SYN.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<int> queued_;
};

}  // namespace quorin::test
