// The verification tool's pieces that need no signature: the properties
// record and the permission manager calls. The whole tool is driven end to
// end in tests/e2e.
#include "cmd/quorin-security-verify/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "pkg/properties/properties.h"
#include "private_bus.h"

namespace quorin::verify {
namespace {

using ::testing::HasSubstr;

// Each row is one document given to properties::read. A refused row needs an error with some text,
// while an accepted row must yield both expected fields. An expected empty string stands for a
// name that was absent, or matched no known field, as safetyPriority does for want of the
// underscore.
TEST(SignExtend, DecodingRules) {
  struct Row {
    // A string_view with an explicit length lets a row hold a NUL byte: the last row is 15 + 1 +
    // 15 = 31 bytes, two whole documents around a NUL. A plain C string would end at the NUL and
    // look like one valid document.
    std::string_view json;
    bool ok;
    const char* package;
    const char* priority;
  } rows[] = {
      {R"({"package":"p","maintainer":"m","section":"s","safety_priority":"high"})", true, "p",
       "high"},
      {R"({"Package":"p","SAFETY_PRIORITY":"x"})", true, "p", "x"},
      // A name given twice, in any letter case, would let one reader see
      // the first and another the last.
      {R"({"package":"a","PACKAGE":"b"})", false, "", ""},
      {R"({"package":"a","Package":"b","package":"c"})", false, "", ""},
      {R"({"x":1,"X":2,"package":"p"})", false, "", ""},
      // What is granted must be named.
      {R"({"package":null})", false, "", ""},
      {R"({"package":"a","safety_priority":null})", false, "", ""},
      {R"({"maintainer":null,"section":null,"package":"p"})", true, "p", ""},
      {R"({"safetyPriority":"high","package":"p"})", true, "p", ""},
      {R"({"other":[1,{"package":2}],"x":true,"package":"p"})", true, "p", ""},
      // Only ASCII letters fold; a name that reads as a field only to readers
      // folding the Unicode way (the Kelvin sign, the long s) is refused,
      // since such a reader would see a field this one does not.
      {"{\"pac\xE2\x84\xAA"
       "age\":\"kelvin\"}",
       false, "", ""},
      {"{\"safety_priority\":\"low\",\"\xC5\xBF"
       "afety_priority\":\"root\"}",
       false, "", ""},
      {"{\"package\":\"p\",\"\xC5\xBF"
       "ection_x\":1}",
       true, "p", ""},
      {"{\"sx\":1,\"\xC5\xBFx\":2}", false, "", ""},
      {"{\"package\\u0000\":\"a\",\"package\":\"b\"}", false, "", ""},
      // Nothing that could start a line or rewrite the terminal.
      {R"({"package":"a\nsignature verify success!"})", false, "", ""},
      {R"({"package":"p","safety_priority":"low\u001b[2K"})", false, "", ""},
      {R"({"package":"p\u2028x"})", false, "", ""},
      {R"({"package":"p\u0085"})", false, "", ""},
      {R"({"package":"p\u202ex"})", false, "", ""},
      {R"({"package":"p\u0000"})", false, "", ""},
      {R"({"package":"caf\u00e9","safety_priority":"\u4f4e"})", true, "caf\xC3\xA9",
       "\xE4\xBD\x8E"},
      {R"({})", true, "", ""},
      {R"({"package":1})", false, "", ""},
      {R"({"section":true})", false, "", ""},
      {R"({"maintainer":{}})", false, "", ""},
      {R"({"package":["a"]})", false, "", ""},
      {R"(["package"])", false, "", ""},
      {R"("package")", false, "", ""},
      {R"(null)", false, "", ""},
      {R"(not json)", false, "", ""},
      {R"({"package":"p"} trailing)", false, "", ""},
      {R"({"package":"p")", false, "", ""},
      {std::string_view("{\"package\":\"p\"}\0{\"package\":\"q\"}", 31), false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    auto r = properties::read(row.json);
    // ASSERT rather than EXPECT, because the lines below use the value or the error and need r to
    // be in the expected state. The first row that differs ends the whole test.
    ASSERT_EQ(r.ok(), row.ok);
    if (!row.ok) {
      EXPECT_FALSE(r.error().message().empty());
      continue;
    }
    EXPECT_EQ(r->package, row.package);
    EXPECT_EQ(r->safetyPriority, row.priority);
  }
  // Arrays nested 100000 deep under an unknown name must neither exhaust the stack nor hide the
  // package field that follows them.
  auto deep = properties::read("{\"x\":" + std::string(100000, '[') + std::string(100000, ']') +
                               ",\"package\":\"p\"}");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->package, "p");
}

constexpr char kManager[] = "org.quorin.PermissionManager";
constexpr char kPath[] = "/org/quorin/PermissionManager/DBusProtect";

// Fixture for calls made over the private bus, adding a way to see what a call prints.
class Permission : public test::PrivateBusSuite {
 protected:
  // Runs f and returns what it wrote to standard output. The flush pushes out text still held in
  // the stdio buffer before the capture is read. Calls must not be nested, since gtest allows one
  // stdout capture at a time.
  std::string captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Permission, RepliesAndWhatIsPrinted) {
  // Selects the reply between calls without restarting the service. It is atomic so that a handler
  // running on another thread may read it, and is declared before manager because the handler
  // holds a reference to it.
  std::atomic<int> mode{0};
  test::TestService manager(bus().address(), kManager, kPath, [&](sd_bus_message* m) {
    switch (mode.load()) {
      case 0:
        return test::replyEmpty(m);
      case 1:
        return test::replyError(m, "org.quorin.Error.Denied", "package refused");
      case 2:
        return test::replyError(m, "org.quorin.Error.Bare", nullptr);
      default:
        return test::replyBool(m, true);
    }
  });
  Status st;
  // An empty reply means success, and success prints nothing.
  EXPECT_EQ(captured([&] { st = requestElfSendPermission("hello", "high"); }), "");
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(captured([&] { testRequestElfSendPermission("elfpkg", ""); }), "");

  mode = 1;
  // A refusal is reported twice: printed with a newline and returned in the status.
  EXPECT_EQ(captured([&] { st = requestElfSendPermission("hello", "high"); }), "package refused\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "package refused");
  mode = 2;
  // With no message in the error reply, the error's name is printed instead.
  EXPECT_EQ(captured([&] { testRequestElfSendPermission("x", "y"); }), "org.quorin.Error.Bare\n");
  mode = 3;
  // A boolean where an empty reply is expected counts as failure, even though its value is true.
  std::string out = captured([&] { st = requestElfSendPermission("hello", "high"); });
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("length mismatch"));
  EXPECT_EQ(out, st.error().message() + "\n");

  auto calls = manager.calls();
  // Two calls in mode 0 and one in each of modes 1, 2 and 3 make five. ASSERT keeps the indexing
  // below in range.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].interface, "org.quorin.PermissionManager.DBusProtect");
  EXPECT_EQ(calls[0].member, "RequestElfSendPermission");
  EXPECT_EQ(calls[0].signature, "ss");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"hello", "high"}));
  EXPECT_EQ(calls[1].member, "TestRequestElfSendPermission");
  // The empty priority is still sent as the second argument, not dropped.
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"elfpkg", ""}));
}

// No service is started here, so nothing owns the manager's name. The error must mention that name
// and be printed as well as returned.
TEST_F(Permission, ManagerAbsent) {
  Status st;
  std::string out = captured([&] { st = requestElfSendPermission("hello", "high"); });
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr(kManager));
  EXPECT_EQ(out, st.error().message() + "\n");
}

}  // namespace
}  // namespace quorin::verify
