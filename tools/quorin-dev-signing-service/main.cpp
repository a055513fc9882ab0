// A local signing service for development, demos and tests. It speaks the
// signing exchange from the server's side: it authenticates each request by
// rebuilding the client's form and SM3 request signature, and signs the
// digest with a certificate of its development PKI.
//
//   quorin-dev-signing-service pki -out DIR [-machine ID] [-listen HOST:PORT] [-https] [-force]
//   quorin-dev-signing-service serve -config FILE [-listen HOST:PORT] [-port-file PATH] [-v]
#include <httplib.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "cmd/usage.h"
#include "devservice.h"
#include "pkg/flags/flags.h"
#include "quorin/version.h"

namespace {

using namespace quorin;

const char kUsage[] =
    "usage:\n"
    "  quorin-dev-signing-service pki -out DIR [-machine ID] [-listen HOST:PORT] "
    "[-https] [-force]\n"
    "  quorin-dev-signing-service serve -config FILE [-listen HOST:PORT] "
    "[-port-file PATH] [-v]\n"
    "  quorin-dev-signing-service --version\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

int runPki(std::span<const std::string> args) {
  flags::FlagSet fs;
  const auto* out = fs.stringOption("out", "", "directory to write the PKI and the settings into");
  const auto* machine =
      fs.stringOption("machine", "quorin-dev-machine", "machine named by the type 1 certificates");
  const auto* listen =
      fs.stringOption("listen", "127.0.0.1:8700", "address written into the settings");
  const auto* https =
      fs.boolOption("https", false, "settings for HTTPS with the generated certificate");
  const auto* force =
      fs.boolOption("force", false, "replace a PKI that is already in the directory");
  if (auto o = cmd::parseArgs(fs, args, std::cout, std::cerr); o != flags::Outcome::kOk)
    return o == flags::Outcome::kHelp ? 0 : 2;
  if (out->empty()) return usage();
  devsign::PkiOptions opts;
  opts.dir = *out;
  opts.machine = *machine;
  opts.listen = *listen;
  opts.https = *https;
  opts.force = *force;
  if (auto st = devsign::generatePki(opts); !st) {
    std::cerr << "pki: " << st.error().message() << "\n";
    return 1;
  }
  std::cout << "development PKI written to " << *out << "\n";
  return 0;
}

// UTC with milliseconds, as log readers sort and compare it.
std::string logTime() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  ::gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

std::string clientAddress(const httplib::Request& req) {
  const bool v6 = req.remote_addr.find(':') != std::string::npos;
  return (v6 ? "[" + req.remote_addr + "]" : req.remote_addr) + ":" +
         std::to_string(req.remote_port);
}

std::string formatMs(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", ms);
  return buf;
}

// A client's header or field as a log shows it: at most 64 bytes, anything
// but printable ASCII as '?', so that a request cannot forge log lines.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) out += (c >= 0x21 && c <= 0x7e) ? c : '?';
  if (text.size() > 64) out += "...";
  return out.empty() ? "-" : out;
}

bool splitAddress(const std::string& addr, std::string& host, int& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto p = flags::parseInt(addr.substr(colon + 1));
  if (!p || *p < 0 || *p > 65535) return false;
  port = static_cast<int>(*p);
  return !host.empty();
}

int runServe(std::span<const std::string> args) {
  flags::FlagSet fs;
  const auto* config = fs.stringOption("config", "", "settings file (YAML)");
  const auto* listenFlag = fs.stringOption("listen", "", "host:port, overrides the settings");
  const auto* portFile =
      fs.stringOption("port-file", "", "write the bound port here once listening");
  const auto* verbose = fs.boolOption("v", false, "one line per request on standard error");
  if (auto o = cmd::parseArgs(fs, args, std::cout, std::cerr); o != flags::Outcome::kOk)
    return o == flags::Outcome::kHelp ? 0 : 2;
  if (config->empty()) return usage();

  auto cfg = devsign::loadServiceConfig(*config);
  if (!cfg) {
    std::cerr << "serve: " << cfg.error().message() << "\n";
    return 1;
  }
  auto handler = devsign::RequestHandler::create(*cfg);
  if (!handler) {
    std::cerr << "serve: " << handler.error().message() << "\n";
    return 1;
  }
  std::string host;
  int port = 0;
  std::string listen = listenFlag->empty() ? cfg->listen : *listenFlag;
  if (!splitAddress(listen, host, port)) {
    std::cerr << "serve: bad listen address " << listen << "\n";
    return 1;
  }

  // Signals are taken by one thread, which stops the server; every other
  // thread (the server's workers included) inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  bool https = !cfg->tlsCert.empty() && !cfg->tlsKey.empty();
  std::unique_ptr<httplib::Server> server;
  if (https) {
    auto ssl = std::make_unique<httplib::SSLServer>(cfg->tlsCert.c_str(), cfg->tlsKey.c_str());
    if (!ssl->is_valid()) {
      std::cerr << "serve: cannot load the TLS certificate or key\n";
      return 1;
    }
    server = std::move(ssl);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, with
  // which a second service on a port in use starts anyway and the two
  // share its requests at random.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->set_payload_max_length(1 << 20);
  server->set_read_timeout(10, 0);
  server->set_write_timeout(10, 0);
  server->set_keep_alive_max_count(1000);
  // Replies go out in several writes; without this a kept-alive connection
  // waits for the peer's delayed acknowledgement on every request.
  server->set_tcp_nodelay(true);

  const devsign::RequestHandler& h = **handler;
  bool log = *verbose;
  server->Post(
      R"(.*/api/v1/pkcs7/sign)", [&h, log](const httplib::Request& req, httplib::Response& res) {
        const auto started = std::chrono::steady_clock::now();
        auto answer =
            h.handle(req.get_header_value("X-Zeq-Appid"), req.get_header_value("X-Zeq-Timestamp"),
                     req.get_header_value("X-Zeq-Signature"), req.body);
        res.status = answer.status;
        res.set_content(client::marshalPKCS7Resp(answer.resp), "application/json");
        if (log) {
          // Who asked, for which certificate, the outcome and how long it
          // took; never the secret, the request signature or a body.
          const double ms =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                  .count();
          const std::string line =
              logTime() + " " + clientAddress(req) + " " + req.method + " " + req.path +
              " appid=" + printable(req.get_header_value("X-Zeq-Appid")) +
              " cert=" + (answer.certNumber.empty() ? "-" : printable(answer.certNumber)) + " -> " +
              std::to_string(answer.status) + " code " + std::to_string(answer.resp.code) + " (" +
              formatMs(ms) + " ms)\n";
          std::fputs(line.c_str(), stderr);
        }
      });

  int bound =
      port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "serve: cannot listen on " << listen << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  if (!portFile->empty()) {
    // Written whole under a temporary name, so a reader never sees half.
    std::string tmp = *portFile + ".tmp";
    if (!devsign::writeFile(tmp, std::to_string(bound) + "\n", false) ||
        std::rename(tmp.c_str(), portFile->c_str()) != 0) {
      std::cerr << "serve: cannot write " << *portFile << "\n";
      return 1;
    }
  }
  std::cerr << "listening on " << (https ? "https://" : "http://")
            << (host.find(':') != std::string::npos ? "[" + host + "]" : host) << ":" << bound
            << "\n";

  std::thread stopper([&server, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server->stop();
  });
  bool ok = server->listen_after_bind();
  // When listening ended on its own, this wakes the stopper; otherwise the
  // signal stays pending (blocked) until the process ends.
  kill(getpid(), SIGTERM);
  stopper.join();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (quorin::printVersionIfAsked(argc, argv, "quorin-dev-signing-service")) return 0;
  std::string cmd = argv[1];
  if (argc == 2 && (cmd == "-h" || cmd == "-help" || cmd == "--help")) {
    std::cout << kUsage;
    return 0;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "pki") return runPki(args);
  if (cmd == "serve") return runServe(args);
  return usage();
}
