/*
 * Starts a dbus-daemon and runs small services on it, each with its own sd-bus connection and
 * thread. PrivateBus writes a configuration, spawns the daemon and waits for its first output
 * line, so clients can connect once the constructor returns. TestService prepares its connection
 * on the constructing thread, then leaves it to loop(), which dispatches to onMessage(); that
 * records the call and has the handler answer it. The call list is shared between threads under a
 * mutex, and an eventfd ends the loop.
 */
#include "private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quorin::test {

PrivateBus::PrivateBus() {
  std::string socket = dir_ / "bus";
  writeFile(dir_ / "bus.conf",
            "<busconfig><type>system</type><listen>unix:path=" + socket +
                "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow own=\"*\"/>"
                "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>"
                "</busconfig>\n");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 has no close-on-exec flag, so it survives into the daemon while both
  // original pipe ends are closed at exec.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Its complaints about resource limits it may not raise are noise here.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string conf = "--config-file=" + (dir_ / "bus.conf");
  std::vector<std::string> args = {"dbus-daemon", conf, "--nofork", "--print-address"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error(std::string("cannot start dbus-daemon: ") + std::strerror(rc));
  }
  // The daemon prints its address once it listens; that line is the signal
  // that it is ready.
  std::string line;
  // The parent's write end is already closed, so a daemon that exits early gives end of file and
  // an empty line instead of a read that blocks forever.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.empty()) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("dbus-daemon did not start");
  }
  address_ = "unix:path=" + socket;
}

PrivateBus::~PrivateBus() {
  // kill with -1 would signal every process the user may signal, so the initial value of pid_ must
  // not reach it.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

TestService::TestService(const std::string& address, const std::string& name,
                         const std::string& path, Handler handler)
    : handler_(std::move(handler)) {
  // Each step runs only if the ones before it succeeded, so r keeps the first negative errno. The
  // name is requested last: a client that sees it finds the object already registered.
  int r = sd_bus_new(&bus_);
  if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  if (r >= 0) r = sd_bus_add_object(bus_, &slot_, path.c_str(), &TestService::onMessage, this);
  if (r >= 0) r = sd_bus_request_name(bus_, name.c_str(), 0);
  if (r < 0) {
    sd_bus_flush_close_unref(bus_);
    throw std::runtime_error("test service " + name + ": " + std::strerror(-r));
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // An sd_bus connection must not be used from two threads at once. The constructor is done with
  // it here, and the destructor touches it again only after the join.
  thread_ = std::thread([this] { loop(); });
}

TestService::~TestService() {
  std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(stopFd_);
  sd_bus_slot_unref(slot_);
  sd_bus_flush_close_unref(bus_);
}

std::vector<ReceivedCall> TestService::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void TestService::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

int TestService::onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<TestService*>(userdata);
  std::uint8_t type = 0;
  sd_bus_message_get_type(m, &type);
  if (type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  ReceivedCall rc;
  const char* s = sd_bus_message_get_interface(m);
  rc.interface = s ? s : "";
  s = sd_bus_message_get_member(m);
  rc.member = s ? s : "";
  s = sd_bus_message_get_signature(m, 1);
  rc.signature = s ? s : "";
  // Only signatures made up of "s" alone are unpacked: "ss" gives two args, while "sb" and the
  // empty signature leave args empty.
  if (rc.signature.find_first_not_of('s') == std::string::npos) {
    for (std::size_t i = 0; i < rc.signature.size(); ++i) {
      const char* arg = nullptr;
      if (sd_bus_message_read_basic(m, 's', &arg) <= 0) break;
      rc.args.emplace_back(arg);
    }
    // Moves the read position back to the start, so the handler can read the same arguments.
    sd_bus_message_rewind(m, 1);
  }
  {
    // Recorded before the handler replies, so a client that has its answer finds the call in
    // calls(). The lock is released first, which lets a handler use calls() or clear().
    std::lock_guard lock(self->mu_);
    self->calls_.push_back(std::move(rc));
  }
  int r = self->handler_(m);
  return r < 0 ? r : 1;
}

void TestService::loop() {
  for (;;) {
    int r;
    // Work already queued inside the connection would not wake poll, so it is drained until
    // sd_bus_process returns 0.
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) return;
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {stopFd_, POLLIN, 0}};
    int timeoutMs = -1;
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
      timespec ts;
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
      // The deadline is absolute, in monotonic microseconds. Rounding up avoids waking too early
      // and spinning: 1500 left gives 2 ms, and a deadline already past gives 0.
      timeoutMs = until > now ? static_cast<int>((until - now + 999) / 1000) : 0;
    }
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
  }
}

int replyEmpty(sd_bus_message* call) { return sd_bus_reply_method_return(call, nullptr); }

int replyError(sd_bus_message* call, const char* name, const char* message) {
  sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(name, message);
  return sd_bus_reply_method_error(call, &e);
}

int replyBool(sd_bus_message* call, bool value) {
  // sd-bus reads a "b" argument as an int from the variable argument list.
  return sd_bus_reply_method_return(call, "b", static_cast<int>(value));
}

}  // namespace quorin::test
