/*
 * Declares the signing tool's command line and judges whether what was parsed describes a run.
 * defineOptions registers each option on the flag set and hands back pointers to the values;
 * usageComplaint reads through them, so it needs a SignOptions that defineOptions filled and fs
 * has since parsed. It returns the first complaint it finds, or an empty string.
 */
#include "cmd/quorin-deb-sign-extend/options.h"

namespace quorin::sign {

SignOptions defineOptions(flags::FlagSet& fs) {
  SignOptions o;
  o.f = fs.stringOption("f", "", "-f DEB_FILENAME\nthe deb file to be signed");
  o.h = fs.boolOption("h", false, "this help");
  o.conf = fs.stringOption("conf", "",
                           "--conf CONFIGURE\nabout host, certificate number, appid, secret...");
  // No range check follows in usageComplaint: by tsaType's contract a value such as 5 is sent as
  // 0.
  o.tsa = fs.intOption("tsa", 0,
                       "-tsa timeType\n-1 no tsa;0 the service's default time-stamp authority;"
                       "1 its second time-stamp authority");
  o.extend =
      fs.stringOption("extend", "",
                      "--extend \n"
                      "custom extension properties for the signature\n"
                      " eg:{\"package\":\"domain\", \"maintainer\":\"maintainer@example.org\", "
                      "\"section\":\"game\", \"safety_priority\": \"PRIORITY_SEC\"}");
  o.o = fs.stringOption("o", "",
                        "-o FILE\nwhere the signed package goes; an existing file is replaced\n"
                        "(default: signed_NAME.deb beside the deb file)");
  o.outputDir = fs.stringOption("output-dir", "",
                                "--output-dir DIR\nput signed_NAME.deb into DIR instead of beside "
                                "the deb file");
  o.checkService = fs.boolOption("check-service", false,
                                 "--check-service\nsign nothing: one trial exchange with the "
                                 "signing service of --conf");
  // One package per run: a second -f would silently replace the first.
  fs.once("f");
  fs.once("o");
  fs.once("output-dir");
  fs.setUsageHeader(
      "Usage: \n\tsign   DEB: quorin-security-sign -f DEB_FILENAME --conf config.yaml --extend "
      "PRIORITIES\noption:\n");
  return o;
}

// Does not look at opts.h, so a bare -h would be reported as missing -f and --conf unless the
// caller handles help first.
std::string usageComplaint(const SignOptions& opts, const std::vector<std::string>& rest) {
  // An argument behind the options comes first: it is what stopped the
  // parser before the options that would have followed it.
  if (!rest.empty()) return "unexpected argument " + flags::quote(rest.front());
  // Nothing here looks up the variable or the file, so the text holds only if the caller has
  // already tried both defaults.
  const std::string noConfig =
      std::string(" (") + kConfigEnv + " is not set and there is no " + kDefaultConfig + ")";
  // Returns before the -f rules below, since a trial needs only a configuration.
  if (*opts.checkService) {
    if (!opts.f->empty()) return "--check-service signs nothing: -f is not taken with it";
    return opts.conf->empty() ? "--conf is required" + noConfig : "";
  }
  // Tested before the single cases so that one message names both missing options.
  if (opts.f->empty() && opts.conf->empty()) return "-f and --conf are required" + noConfig;
  if (opts.f->empty()) return "-f is required";
  if (opts.conf->empty()) return "--conf is required" + noConfig;
  if (!opts.o->empty() && !opts.outputDir->empty()) return "-o and --output-dir exclude each other";
  return "";
}

}  // namespace quorin::sign
