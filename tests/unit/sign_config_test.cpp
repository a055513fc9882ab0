#include <gtest/gtest.h>

#include "cmd/quorin-deb-sign-extend/sign.h"

namespace quorin::sign {
namespace {

TEST(SignConfig, KeysExactScalarsLiteral) {
  auto c = parseSignConfig(
      "host: https://sign.example.org/\ncert: 007\nappid: 12345\nsecret: 'a b: c'\n"
      "Host: http://ignored\nother: [1, 2]\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Host, "https://sign.example.org/");
  EXPECT_EQ(c->Cert, "007");
  EXPECT_EQ(c->Appid, "12345");
  EXPECT_EQ(c->Secret, "a b: c");

  auto capital = parseSignConfig("Host: http://x\ncert: 1.50\nsecret: ~\nappid:\n");
  ASSERT_TRUE(capital.ok());
  EXPECT_EQ(capital->Host, "");
  EXPECT_EQ(capital->Cert, "1.50");
  EXPECT_EQ(capital->Secret, "");
  EXPECT_EQ(capital->Appid, "");

  EXPECT_TRUE(parseSignConfig("").ok());
}

TEST(SignConfig, Failures) {
  for (const char* bad : {"host: [unclosed\n", "- a\n- b\n", "just text\n", "cert: [1, 2]\n",
                          "host: {a: b}\n", "a: b\n  c: d\n"}) {
    auto c = parseSignConfig(bad);
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_FALSE(c.error().message().empty());
  }
}

TEST(SignConfig, TsaChoice) {
  EXPECT_EQ(tsaType(-1), -1);
  EXPECT_EQ(tsaType(0), 0);
  EXPECT_EQ(tsaType(1), 1);
  EXPECT_EQ(tsaType(2), 0);
  EXPECT_EQ(tsaType(-7), 0);
}

}  // namespace
}  // namespace quorin::sign
