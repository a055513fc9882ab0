/*
 * Checks the member that ties properties text to a file's content: bind() writes it, find() reads
 * it back, and the helpers forPackage, forElf and forElfFile build its value. Tables list input
 * texts with the exact expected result, and the last test passes bind()'s output to find() so that
 * the two cannot drift apart.
 */
#include "pkg/binding/binding.h"

#include <gtest/gtest.h>

namespace quorin::binding {
namespace {

// The member goes right before the outermost closing brace, so spacing on both sides survives: the
// space after "a" stays before the new comma and the final newline stays last. An object without
// members, {} or { }, gets no comma.
TEST(ContentBinding, AddedAsTheLastMemberKeepingTheRestOfTheText) {
  struct Case {
    const char* properties;
    const char* bound;
  } cases[] = {
      {R"({"package":"a","safety_priority":"high"})",
       R"({"package":"a","safety_priority":"high","content_binding":"v"})"},
      {"{ \"package\" : \"a\" }\n", "{ \"package\" : \"a\" ,\"content_binding\":\"v\"}\n"},
      {"{}", R"({"content_binding":"v"})"},
      {" { } ", R"( { "content_binding":"v"} )"},
      {R"({"nested":{"content_binding":1},"list":[{}]})",
       R"({"nested":{"content_binding":1},"list":[{}],"content_binding":"v"})"},
      // Nothing a verifier could read as properties: sent as given.
      {"", ""},
      {"not json", "not json"},
      {R"(["package"])", R"(["package"])"},
      {R"("text")", R"("text")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.properties);
    auto r = binding::bind(c.properties, "v");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.bound);
  }
}

TEST(ContentBinding, TextWithANulByteIsNoPropertiesAndStaysUnbound) {
  // One reader would stop at the NUL, another read on: no verifier takes it.
  using namespace std::string_literals;
  // The s suffix keeps the length, so "{}\0"s is three bytes; a plain C string would end after the
  // brace and test something else.
  for (const std::string& text : {"{}\0"s, "{\"a\":1} \0}"s}) {
    auto r = binding::bind(text, "v");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, text);
    EXPECT_FALSE(binding::find(*r));
  }
}

TEST(ContentBinding, OnlyTheSigningToolSetsTheMember) {
  // Names are compared without regard to case, and the value does not matter: a number or null is
  // refused as well.
  for (const char* given : {R"({"content_binding":"deb-sha256:00"})", R"({"Content_Binding":1})",
                            R"({"a":"b","CONTENT_BINDING":null})"}) {
    SCOPED_TRACE(given);
    auto r = binding::bind(given, "v");
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message(),
        "the properties already carry the member \"content_binding\", which the signing tool sets");
  }
}

TEST(ContentBinding, FoundInPropertiesText) {
  struct Case {
    const char* properties;
    // find() has three outcomes: a value, success with nothing found, or an error. A nested member
    // counts as nothing found, while a repeated or non-string one is an error.
    std::optional<std::string> value;  // nullopt: none
    bool malformed = false;
  } cases[] = {
      {R"({"package":"a","content_binding":"deb-sha256:ab"})", "deb-sha256:ab"},
      {R"({"CONTENT_BINDING":"elf-sha256:cd","package":"a"})", "elf-sha256:cd"},
      {R"({"package":"a"})", std::nullopt},
      {R"({"nested":{"content_binding":"x"}})", std::nullopt},
      {R"({"content_binding":"a","content_binding":"b"})", std::nullopt, true},
      {R"({"content_binding":"a","Content_Binding":"a"})", std::nullopt, true},
      {R"({"content_binding":1})", std::nullopt, true},
      {R"({"content_binding":null})", std::nullopt, true},
      {R"({"content_binding":{"a":"b"}})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.properties);
    auto r = binding::find(c.properties);
    if (c.malformed) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), kMalformed);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.value);
  }
  // What bind() writes, find() reads back.
  auto bound = binding::bind(R"({"package":"a"})", forPackage(std::string(128, 'e')));
  // The first star opens the result, the second the optional inside it.
  EXPECT_EQ(**binding::find(*bound), "deb-sha256:" + std::string(128, 'e'));
  const std::uint8_t digest[] = {0x01, 0xab, 0xff};
  // Each byte becomes two lower-case digits, leading zero kept: 0x01 gives "01".
  EXPECT_EQ(forElf(digest), "elf-sha256:01abff");
  EXPECT_EQ(forElfFile(digest), "elf-file-sha256:01abff");
  // A text that is not properties has no binding a verifier would take.
  EXPECT_FALSE(binding::find("not json"));
}

}  // namespace
}  // namespace quorin::binding
