/*
 * Plays a fixed script as an HTTP/1.1 server, and separately provides a port whose connection
 * queue is full. serve() polls the listener, a stop pipe and the open connections on one thread,
 * and passes a readable connection to handle(), which parses one request, records it and performs
 * the next step. All connections draw on the same script, so steps are used in the order requests
 * are parsed. The result of handle() tells serve() whether to keep polling the descriptor; if not,
 * it was closed, parked until destruction or given to a thread of its own.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace quorin::test {
namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    // Other codes still get a well-formed status line, such as "HTTP/1.1 503 Status".
    default:
      return "Status";
  }
}

bool iequals(const std::string& a, const std::string& b) {
  // Comparing sizes first keeps a name from matching a longer one that merely starts with it.
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Reads until poll says nothing more arrives within timeoutMs or the peer
// closes; returns false on close before anything useful.
bool readSome(int fd, std::string& buf, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Fills req from one request. It gives up when the peer closes, when 5 seconds pass without new
// data, or when more than 1 MiB has arrived without the end of the headers. The 5 seconds apply to
// each wait, not to the whole request.
bool parseRequest(int fd, RecordedRequest& req) {
  std::string buf;
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > (1 << 20) || !readSome(fd, buf, 5000)) return false;
  }
  std::string head = buf.substr(0, end);
  std::size_t pos = head.find("\r\n");
  std::string line = head.substr(0, pos);
  // The target lies between the first and the last space: in "POST /a HTTP/1.1" these are at 4 and
  // 7, which gives the two characters "/a". A line with a single space is rejected.
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // pos stays on the line break before the next header, hence the steps of 2. It becomes npos
  // after the last header, and is npos from the start when there are none.
  while (pos != std::string::npos && pos < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string h =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string value = h.substr(colon + 1);
      // For a value of nothing but spaces the search gives npos, and erase then empties the
      // string.
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace_back(h.substr(0, colon), value);
    }
    pos = next;
  }
  std::size_t length = 0;
  std::string cl = req.header("Content-Length");
  if (!cl.empty()) length = std::stoul(cl);
  req.body = buf.substr(end + 4);
  // The start of the body often arrives together with the headers, so only the remainder is read
  // here.
  while (req.body.size() < length) {
    if (!readSome(fd, req.body, 5000)) return false;
  }
  return true;
}

void writeAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a peer that has gone away an error return; a SIGPIPE would end the whole
    // test program.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// A listening socket on a free loopback port; the port is written to
// *port. Throws what, when it cannot be had.
int listenOnLoopback(int backlog, int* port, const char* what) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0, so the kernel picks a free port at bind and getsockname reads it back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(what);
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The head stops before the blank line because handle() may still add a Connection header,
// depending on keepAlive.
ScriptStep ScriptStep::reply(int status, const std::string& body, const std::string& contentType) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!contentType.empty()) raw += "Content-Type: " + contentType + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return {kReply, raw, body};
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return "";
}

// Shows a header that was sent twice, which header() hides by returning the first match.
int RecordedRequest::count(const std::string& name) const {
  int c = 0;
  for (const auto& h : headers) c += iequals(h.first, name);
  return c;
}

ScriptedServer::ScriptedServer(std::vector<ScriptStep> script, bool keepAlive)
    : script_(std::move(script)), keepAlive_(keepAlive) {
  // port_ is set before the thread starts and not changed afterwards, so port() needs no lock.
  listenFd_ = listenOnLoopback(16, &port_, "scripted server: cannot listen");
  if (::pipe2(stopFd_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("scripted server: cannot listen");
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  // Nobody reads this byte, so the pipe stays readable and wakes serve() and every trickle thread
  // alike. The server thread is joined first because it is the one that adds to tricklers_ and
  // held_.
  char c = 0;
  (void)!::write(stopFd_[1], &c, 1);
  thread_.join();
  for (auto& t : tricklers_) t.join();
  for (int fd : held_) ::close(fd);
  ::close(listenFd_);
  ::close(stopFd_[0]);
  ::close(stopFd_[1]);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int ScriptedServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void ScriptedServer::serve() {
  std::vector<int> open;
  for (;;) {
    // Index 0 is the listener, 1 the stop pipe, and connections start at 2.
    std::vector<pollfd> fds = {{listenFd_, POLLIN, 0}, {stopFd_[0], POLLIN, 0}};
    for (int fd : open) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    std::vector<int> still;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) {
        still.push_back(fds[i].fd);
      } else if (handle(fds[i].fd)) {
        still.push_back(fds[i].fd);
      }
    }
    open = std::move(still);
    // Accepting comes after open has been replaced; a descriptor added earlier would be lost in
    // that assignment.
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu_);
        ++connections_;
      }
      open.push_back(fd);
    }
  }
  for (int fd : open) ::close(fd);
}

bool ScriptedServer::handle(int fd) {
  RecordedRequest req;
  // A keep-alive client that closes its idle connection also ends up here, and no request is
  // recorded for it.
  if (!parseRequest(fd, req)) {
    ::close(fd);
    return false;
  }
  ScriptStep step = ScriptStep::drop();
  {
    // The request is recorded before any reply goes out, so a client that has its answer finds it
    // in requests().
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    if (next_ < script_.size()) step = script_[next_++];
  }
  switch (step.kind) {
    case ScriptStep::kReply:
      writeAll(fd, step.head + (keepAlive_ ? "\r\n" : "Connection: close\r\n\r\n") + step.body);
      if (keepAlive_) return true;
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      return false;
    case ScriptStep::kDrop:
      ::close(fd);
      return false;
    case ScriptStep::kHold:
      // The descriptor leaves the poll set but stays open until the destructor, so the client sees
      // neither data nor a close.
      held_.push_back(fd);
      return false;
    case ScriptStep::kTrickle:
      // The thread outlives this call, so it works on its own copies of the step and the
      // descriptors.
      tricklers_.emplace_back([fd, stop = stopFd_[0], step] {
        writeAll(fd, step.head + "Connection: close\r\n\r\n");
        for (char ch : step.body) {
          if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) break;
          pollfd p{stop, POLLIN, 0};
          // Serves as a one-second sleep that the stop pipe can cut short: 0 means the time
          // passed. A 5-byte body therefore takes about 5 seconds.
          if (::poll(&p, 1, 1000) != 0) break;  // the server is going
        }
        ::close(fd);
      });
      return false;
  }
  return false;
}

UnansweredPort::UnansweredPort() {
  listenFd_ = listenOnLoopback(0, &port_, "unanswered port: cannot listen");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  // A backlog of 0 queues one connection; the ones after it wait in vain.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hold up the
    // constructor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued_.push_back(fd);
  }
}

UnansweredPort::~UnansweredPort() {
  for (int fd : queued_) ::close(fd);
  ::close(listenFd_);
}

}  // namespace quorin::test
