/*
 * Tests the D-Bus helpers on a private bus, where a small test service answers by member name with
 * replies of many shapes. The fixture starts bus and service; a test then connects, calls a member
 * and checks the error text or what the reply readers make of the message. The system bus tests
 * use no fixture: they steer the address through DBUS_SYSTEM_BUS_ADDRESS, which belongs to the
 * whole process and so has to be isolated or reset.
 */
#include "pkg/dbus/dbus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "private_bus.h"

namespace quorin::dbus {
namespace {

using test::PrivateBus;
using test::TestService;
using ::testing::HasSubstr;

constexpr char kName[] = "com.quorin.test.Shapes";
constexpr char kPath[] = "/com/quorin/test/Shapes";

Method method(const char* member) { return {kName, kPath, "com.quorin.test.Shapes", member}; }

// Sends one reply per call, chosen by member name. In the signatures, parentheses make a struct,
// and for an array the element count comes before the elements, so "as", 0 is an empty array.
int answer(sd_bus_message* m) {
  std::string member = sd_bus_message_get_member(m);
  if (member == "Empty") return test::replyEmpty(m);
  if (member == "Bool") return test::replyBool(m, true);
  if (member == "ErrMsg") return test::replyError(m, "com.quorin.Error.Denied", "not allowed");
  if (member == "ErrNoArgs") return test::replyError(m, "com.quorin.Error.Bare", nullptr);
  if (member == "Struct") return sd_bus_reply_method_return(m, "(ss)", "ABC", "extra");
  if (member == "Array") return sd_bus_reply_method_return(m, "as", 2, "ABC", "extra");
  if (member == "EmptyArray") return sd_bus_reply_method_return(m, "as", 0);
  if (member == "IntFirst") return sd_bus_reply_method_return(m, "(is)", 7, "ABC");
  if (member == "Variants") return sd_bus_reply_method_return(m, "av", 1, "s", "ABC");
  if (member == "Two") return sd_bus_reply_method_return(m, "(s)s", "ABC", "x");
  if (member == "Plain") return sd_bus_reply_method_return(m, "s", "ABC");
  if (member == "Echo") {
    const char *a = nullptr, *b = nullptr;
    sd_bus_message_read(m, "ss", &a, &b);
    return sd_bus_reply_method_return(m, "s", (std::string(a) + "|" + b).c_str());
  }
  return test::replyError(m, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
}

class DbusTest : public ::testing::Test {
 protected:
  // Must be declared before service_, which needs its address when built. Destruction runs the
  // other way round, so the service goes before its bus.
  PrivateBus bus_;
  TestService service_{bus_.address(), kName, kPath, answer};
};

TEST_F(DbusTest, CallsCarryStringArgumentsAndReportErrorReplies) {
  auto conn = connect(bus_.address());
  ASSERT_TRUE(conn) << conn.error().message();
  std::vector<std::string> args = {"hello", ""};
  auto echo = call(conn->get(), method("Echo"), args);
  ASSERT_TRUE(echo) << echo.error().message();
  auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].interface, "com.quorin.test.Shapes");
  EXPECT_EQ(calls[0].member, "Echo");
  EXPECT_EQ(calls[0].args, args);
  const char* text = nullptr;
  ASSERT_GT(sd_bus_message_read_basic(echo->get(), 's', &text), 0);
  EXPECT_STREQ(text, "hello|");

  auto err = call(conn->get(), method("ErrMsg"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "not allowed");
  // This error has a name but no message, so the name serves as the text.
  auto bare = call(conn->get(), method("ErrNoArgs"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "com.quorin.Error.Bare");

  // The explicit length keeps the inner NUL. D-Bus strings cannot hold one, so the call has to
  // fail rather than pass on a shortened "a".
  std::vector<std::string> nul = {std::string("a\0b", 3)};
  EXPECT_FALSE(call(conn->get(), method("Echo"), nul));
}

TEST_F(DbusTest, AbsentServiceIsAnErrorFromTheBus) {
  auto conn = connect(bus_.address());
  ASSERT_TRUE(conn);
  auto r = call(conn->get(), {"com.quorin.test.Nobody", "/x", "com.quorin.test.Nobody", "M"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("com.quorin.test.Nobody"));
}

TEST_F(DbusTest, ReplyShapes) {
  auto conn = connect(bus_.address());
  ASSERT_TRUE(conn);
  // values counts top-level values: a struct or array is one, however much it holds, and "(s)s" is
  // two. first is set where the reply is a single struct or array that begins with a string. A
  // plain string, a variant holding a string and a struct followed by another value do not
  // qualify.
  struct Row {
    const char* member;
    std::size_t values;
    const char* first;  // null: firstStringElement fails
  } rows[] = {
      {"Empty", 0, nullptr},    {"Bool", 1, nullptr},       {"Struct", 1, "ABC"},
      {"Array", 1, "ABC"},      {"EmptyArray", 1, nullptr}, {"IntFirst", 1, nullptr},
      {"Variants", 1, nullptr}, {"Two", 2, nullptr},        {"Plain", 1, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.member);
    auto reply = call(conn->get(), method(row.member));
    ASSERT_TRUE(reply) << reply.error().message();
    auto n = valueCount(reply->get());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, row.values);
    EXPECT_EQ(expectValues(reply->get(), row.values).ok(), true);
    // Runs on the same message as the two checks before it, so none of them may depend on where
    // another left the read position.
    auto first = firstStringElement(reply->get());
    if (row.first) {
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_EQ(*first, row.first);
    } else {
      EXPECT_FALSE(first);
    }
  }
  auto boolReply = call(conn->get(), method("Bool"));
  ASSERT_TRUE(boolReply);
  auto mismatch = expectValues(boolReply->get(), 0);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_THAT(mismatch.error().message(), HasSubstr("length mismatch"));
}

TEST(DbusSystemBus, FailedOpeningIsRetriedAndAGoodOneIsKept) {
  // The connection is process-wide, so the sequence runs in a child of its own.
  auto sequence = [] {
    PrivateBus bus;
    // The address is dead, then good, then dead again. The last step still has to return the first
    // connection, which shows that a success is kept and a failure is not. Return codes 1 to 3
    // tell which step went wrong.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.deadAddress().c_str(), 1);
    if (systemBus()) return 1;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    auto first = systemBus();
    if (!first) return 2;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.deadAddress().c_str(), 1);
    auto again = systemBus();
    if (!again || *again != *first) return 3;
    return 0;
  };
  // The lambda returns before _Exit runs, so its PrivateBus is destroyed normally, while the child
  // skips static destructors and exit handlers.
  EXPECT_EXIT(std::_Exit(sequence()), ::testing::ExitedWithCode(0), "");
}

TEST(DbusSystemBus, DefaultAddress) {
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(systemBusAddress(), "unix:path=/var/run/dbus/system_bus_socket");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/x", 1);
  EXPECT_EQ(systemBusAddress(), "unix:path=/x");
  // Leaves the variable unset for tests that run later in this process.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace quorin::dbus
