/*
 * Pins how the YAML settings for signing are read: which keys count, how values become text, the
 * range of the timeouts and the wording of their errors. Host, certificate number, application id
 * and secret stay text as written, a null value means empty or the default, and only the timeouts
 * become numbers. The last test maps a number to a kind of time stamp service.
 */
#include <gtest/gtest.h>

#include "cmd/quorin-deb-sign-extend/sign.h"

namespace quorin::sign {
namespace {

TEST(SignConfig, KeysExactScalarsLiteral) {
  // 007 keeps its zeros because the value stays text. Keys match by case, so Host is ignored, and
  // an unknown key may hold a list.
  auto c = parseSignConfig(
      "host: https://sign.example.org/\ncert: 007\nappid: 12345\nsecret: 'a b: c'\n"
      "Host: http://ignored\nother: [1, 2]\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->host, "https://sign.example.org/");
  EXPECT_EQ(c->certNumber, "007");
  EXPECT_EQ(c->appId, "12345");
  EXPECT_EQ(c->secret, "a b: c");

  // A null, written ~ or left out, reads as empty, and a missing host is no error at this stage.
  auto capital = parseSignConfig("Host: http://x\ncert: 1.50\nsecret: ~\nappid:\n");
  ASSERT_TRUE(capital.ok());
  EXPECT_EQ(capital->host, "");
  EXPECT_EQ(capital->certNumber, "1.50");
  EXPECT_EQ(capital->secret, "");
  EXPECT_EQ(capital->appId, "");

  EXPECT_TRUE(parseSignConfig("").ok());
}

TEST(SignConfig, Failures) {
  // Broken YAML, a top level that is no mapping, and a list or map under a known key, which only
  // an unknown key may hold.
  for (const char* bad : {"host: [unclosed\n", "- a\n- b\n", "just text\n", "cert: [1, 2]\n",
                          "host: {a: b}\n", "a: b\n  c: d\n"}) {
    auto c = parseSignConfig(bad);
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_FALSE(c.error().message().empty());
  }
}

TEST(SignConfig, ServiceTimeouts) {
  auto defaults = parseSignConfig("host: http://x\n");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->timeouts.connect, 30);
  EXPECT_EQ(defaults->timeouts.stall, 60);
  EXPECT_EQ(defaults->timeouts.deadline, 300);

  struct Good {
    std::string yaml;
    int connect, stall, deadline;
  };
  // Null keeps the default, and 012 is decimal 12, not octal 10. In the last case neither key is
  // the top-level deadline, so their 0 is not range-checked.
  for (const auto& c : std::vector<Good>{
           {"connect_timeout: 5\nstall_timeout: 7\ndeadline: 9\n", 5, 7, 9},
           {"deadline: '86400'\nstall_timeout: 1\n", 30, 1, 86400},
           {"connect_timeout: ~\nstall_timeout:\ndeadline: 012\n", 30, 60, 12},
           {"Deadline: 0\ntimeouts: {deadline: 0}\n", 30, 60, 300},
       }) {
    SCOPED_TRACE(c.yaml);
    auto cfg = parseSignConfig("host: http://x\nsecret: s\n" + c.yaml, "/etc/q/sign.yaml");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->timeouts.connect, c.connect);
    EXPECT_EQ(cfg->timeouts.stall, c.stall);
    EXPECT_EQ(cfg->timeouts.deadline, c.deadline);
    EXPECT_EQ(cfg->host, "http://x");
    EXPECT_EQ(cfg->secret, "s");
  }

  const std::string range = " is not a whole number of seconds from 1 to 86400";
  struct Bad {
    std::string yaml;
    std::string error;
  };
  // A quoted empty string is an error although a null is not. The 20-digit number must be refused
  // rather than wrap around, and a list or map is named by its YAML tag.
  for (const auto& c : std::vector<Bad>{
           {"deadline: 0\n", "line 2: deadline: \"0\"" + range},
           {"stall_timeout: -5\n", "line 2: stall_timeout: \"-5\"" + range},
           {"connect_timeout: 1.5\n", "line 2: connect_timeout: \"1.5\"" + range},
           {"deadline: 30s\n", "line 2: deadline: \"30s\"" + range},
           {"deadline: 86401\n", "line 2: deadline: \"86401\"" + range},
           {"deadline: 99999999999999999999\n",
            "line 2: deadline: \"99999999999999999999\"" + range},
           {"deadline: ' 5'\n", "line 2: deadline: \" 5\"" + range},
           {"deadline: ''\n", "line 2: deadline: \"\"" + range},
           {"stall_timeout: [1]\n", "line 2: stall_timeout: !!seq" + range},
           {"connect_timeout: {s: 1}\n", "line 2: connect_timeout: !!map" + range},
       }) {
    SCOPED_TRACE(c.yaml);
    auto cfg = parseSignConfig("secret: s3cr3t\n" + c.yaml, "/etc/q/sign.yaml");
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "/etc/q/sign.yaml: " + c.error);
  }
}

TEST(SignConfig, TsaChoice) {
  EXPECT_EQ(tsaType(-1), client::TsaKind::kNone);
  EXPECT_EQ(tsaType(0), client::TsaKind::kDefault);
  EXPECT_EQ(tsaType(1), client::TsaKind::kSecond);
  EXPECT_EQ(tsaType(2), client::TsaKind::kDefault);
  EXPECT_EQ(tsaType(-7), client::TsaKind::kDefault);
}

}  // namespace
}  // namespace quorin::sign
