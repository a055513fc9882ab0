// The one reader and writer of the security properties, and the printable
// form of text that names from files may reach a terminal in.
#include "pkg/properties/properties.h"

#include <gtest/gtest.h>

#include "pkg/base/text.h"

namespace quorin::properties {
namespace {

// Member names are matched without regard to letter case and listed in lower case, in the order
// they stand. The nested X and x pass because the duplicate rule covers top-level names only. A
// null maintainer reads as an empty string, yet its name is still listed.
TEST(Properties, ReadsEveryMemberOnce) {
  auto r = read(R"({"Package":"p","x":[1,{"X":2,"x":3}],"safety_priority":"low",)"
                R"("content_binding":"deb-sha256:ab","maintainer":null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->package, "p");
  EXPECT_EQ(r->safetyPriority, "low");
  EXPECT_EQ(r->contentBinding, std::optional<std::string>("deb-sha256:ab"));
  EXPECT_EQ(r->maintainer, "");
  EXPECT_EQ(r->names, (std::vector<std::string>{"package", "x", "safety_priority",
                                                "content_binding", "maintainer"}));
  EXPECT_FALSE(r->onlyStrings);
  auto plain = read(R"({"package":"p","section":"admin"})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->onlyStrings);
  EXPECT_FALSE(plain->contentBinding);
}

// A repeated content binding, even with equal values, gives the binding error and not the
// duplicate-name one. A null is refused for it and for package, although the test above lets
// maintainer be null.
TEST(Properties, RefusalsSayWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"package":"a","PACKAGE":"b"})",
       "[ERR] properties: malformed: the name \"package\" occurs twice (letter case aside)"},
      {R"({"content_binding":"a","CONTENT_binding":"a"})",
       "[ERR] properties: malformed content binding"},
      {R"({"content_binding":null})", "[ERR] properties: malformed content binding"},
      {R"({"safety_priority":"a\rb"})",
       "[ERR] properties: malformed: \"safety_priority\" holds a control character"},
      {R"({"package":1})", "properties: a number cannot fill a text field"},
      {R"({"package":null})", "properties: a null cannot fill a text field"},
      {R"(["package"])", "properties: the JSON value is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto bin = read(R"({"content_binding":[]})");
  ASSERT_FALSE(bin);
  // The tag identifies this failure without comparing message text, here for an array in place of
  // a string.
  EXPECT_TRUE(bin.error().is(kMalformedBinding));
}

TEST(Properties, ComposedTextReadsBackAsComposed) {
  Fields f;
  f.package = "hello";
  f.maintainer = "Ren\xC3\xA9 \"Q\" <r@example.org>";
  f.section = "devel";
  auto text = compose(f);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"package\":\"hello\",\"maintainer\":\"Ren\xC3\xA9 \\\"Q\\\" <r@example.org>\","
            "\"section\":\"devel\"}");
  // Set only now, so the exact text compared above also shows that an unset field is left out.
  f.safetyPriority = "PRIORITY_LOW";
  auto back = read(*compose(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->maintainer, *f.maintainer);
  EXPECT_EQ(back->safetyPriority, "PRIORITY_LOW");

  // Refused, not escaped: a newline, an escape byte, a byte that is not UTF-8, and U+009B, a
  // control encoded in two bytes.
  for (const char* bad : {"a\nb", "a\x1b[31m", "a\xff", "a\xC2\x9B"}) {
    SCOPED_TRACE(bad);
    Fields g;
    g.package = "p";
    g.maintainer = bad;
    EXPECT_FALSE(compose(g));
  }
}

TEST(PrintableText, ControlsAreEscapedAndNothingElse) {
  struct Case {
    // A view with an explicit length can carry the case with a NUL inside. Some inputs are split
    // into two literals because a hex escape would swallow a hex digit that follows it.
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain /usr/bin/ls", "plain /usr/bin/ls"},
      {"caf\xC3\xA9 \xE4\xBD\x8E \xF0\x9F\x94\x91", "caf\xC3\xA9 \xE4\xBD\x8E \xF0\x9F\x94\x91"},
      {"a\nsignature verify success!", "a\\x0asignature verify success!"},
      {"\x1b[2Kx\x7f", "\\x1b[2Kx\\x7f"},
      {"a\xC2\x9B"
       "1m",
       "a\\xc2\\x9b1m"},  // C1 CSI
      {"a\xE2\x80\xA8"
       "b",
       "a\\xe2\\x80\\xa8b"},  // line separator
      {"a\xE2\x80\xAE"
       "b",
       "a\\xe2\\x80\\xaeb"},         // right-to-left override
      {"a\xff\xC3", "a\\xff\\xc3"},  // not UTF-8, cut short
      {std::string_view("a\0b", 3), "a\\x00b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::printable(c.in), c.out);
    // firstControl must find something exactly when printable changes the text, so the two agree
    // on what counts as unprintable.
    EXPECT_EQ(text::firstControl(c.in).has_value(), c.in != c.out);
  }
}

}  // namespace
}  // namespace quorin::properties
