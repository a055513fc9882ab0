// A private D-Bus system bus for tests: a dbus-daemon of its own in a
// temporary directory, and small in-process services on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace quorin::test {

// Starts `dbus-daemon` with a permissive system-bus configuration listening
// on a socket in a temporary directory; stops it on destruction.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The value for DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // An address in the same directory where nothing listens.
  std::string deadAddress() const { return "unix:path=" + dir_ / "nobody"; }

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// A suite whose tests run against one private bus, set as the system bus
// for each test. The bus stops with the suite: a daemon must not outlive
// the test program.
class PrivateBusSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = std::make_unique<PrivateBus>(); }
  static void TearDownTestSuite() { bus_.reset(); }
  static PrivateBus& bus() { return *bus_; }
  void SetUp() override { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus().address().c_str(), 1); }

 private:
  static inline std::unique_ptr<PrivateBus> bus_;
};

// One method call a TestService received.
struct ReceivedCall {
  std::string interface;
  std::string member;
  std::string signature;
  std::vector<std::string> args;  // the arguments when all of them are strings
};

// A service that owns a bus name and answers every method call on one object
// path from its own thread, with its own connection. The handler must send
// the reply (sd_bus_reply_method_*) and return what that call returned.
class TestService {
 public:
  using Handler = std::function<int(sd_bus_message* call)>;

  TestService(const std::string& address, const std::string& name, const std::string& path,
              Handler handler);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  std::vector<ReceivedCall> calls() const;
  // Forgets the calls received so far.
  void clear();

 private:
  static int onMessage(sd_bus_message* m, void* self, sd_bus_error* err);
  void loop();

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  Handler handler_;
  int stopFd_ = -1;
  mutable std::mutex mu_;
  std::vector<ReceivedCall> calls_;
  std::thread thread_;
};

// Ready-made answers for handlers.
int replyEmpty(sd_bus_message* call);
// An error reply; without a message the reply carries no arguments at all.
int replyError(sd_bus_message* call, const char* name, const char* message);
int replyBool(sd_bus_message* call, bool value);

}  // namespace quorin::test
