#include "cmd/quorin-deb-sign-extend/options.h"

#include <iostream>

#include "cmd/usage.h"

namespace quorin::sign {

SignOptions defineOptions(flags::FlagSet& fs) {
  SignOptions o;
  o.f = fs.stringOption("f", "", "-f DEB_FILENAME\nthe deb file to be signed");
  o.h = fs.boolOption("h", false, "this help");
  o.conf = fs.stringOption("conf", "",
                           "--conf CONFIGURE\nabout host, certificate number, appid, secret...");
  o.tsa = fs.intOption("tsa", 0, "-tsa timeType\n-1 no tsa;0 vestrane tsa;1 wosign tsa");
  o.extend =
      fs.stringOption("extend", "",
                      "--extended \n"
                      "custom extension properties for the signature\n"
                      " eg:{\"package\":\"domain\", \"maintainer\":\"maintainer@example.org\", "
                      "\"section\":\"game\", \"safetyPriority\": \"PRIORITY_SEC\"}");
  fs.setUsageHeader(
      "Usage: \n\tsign   DEB\xEF\xBC\x9A quorin-security-sign -f DEB_FILENAME --config "
      "config.yaml --extend PRIORITIES\noption:\n");
  return o;
}

void usage(const flags::FlagSet& fs) { cmd::printUsage(fs, std::cout, std::cerr); }

}  // namespace quorin::sign
