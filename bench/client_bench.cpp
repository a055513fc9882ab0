// Requests per second of the signing service client against the development
// signing service on loopback, over HTTP and HTTPS, with connections kept in
// the shared cache or opened afresh for every request. Each request builds
// its own client, as the signing tool does.
//
// The service binary is found beside this build (tools/...), or named by the
// environment variable QUORIN_DEV_SIGNING_SERVICE.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pkg/client/sign.h"
#include "pkg/ossl/ossl.h"
#include "tests/support/port_probe.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quorin;

// The default path goes two levels up from the running executable: /b/bench/client_bench looks for
// /b/tools/quorin-dev-signing-service/quorin-dev-signing-service. A set variable is returned as it
// stands, with no check that the file exists.
std::string serviceBin() {
  if (const char* env = std::getenv("QUORIN_DEV_SIGNING_SERVICE")) return env;
  fs::path self = fs::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() /
          "tools/quorin-dev-signing-service/quorin-dev-signing-service")
      .string();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts args[0] with its standard streams on /dev/null, so that the service's output does not mix
// with the results. posix_spawn does not search PATH, so args[0] has to be a path. The caller owns
// the returned child and has to reap it.
pid_t spawn(std::vector<std::string> args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The pointers lead into the strings of args, which the by-value parameter keeps alive until the
  // return; the null ends the array.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// One PKI, two services on it: plain HTTP and HTTPS.
struct Services {
  fs::path dir;
  std::string appid, secret, httpURL, httpsURL, caFile;
  std::vector<pid_t> pids;

  // The order matters: the pki command has to finish before its directory is read, and plain.yaml
  // has to exist before the HTTP service is started on it.
  Services() {
    char tmpl[] = "/tmp/quorin-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string bin = serviceBin();
    pid_t pki = spawn({bin, "pki", "-out", dir.string(), "-https"});
    int st = 0;
    ::waitpid(pki, &st, 0);
    if (st != 0) throw std::runtime_error("pki failed");
    std::string yaml = slurp(dir / "service.yaml");
    std::smatch m;
    // The match refers to yaml rather than copying from it, so yaml has to stay unchanged until
    // group 1, the text between the quotes, is assigned.
    std::regex_search(yaml, m, std::regex("appid: \"([^\"]*)\""));
    appid = m[1];
    std::regex_search(yaml, m, std::regex("secret: \"([^\"]*)\""));
    secret = m[1];
    // Dropping the tls line is what turns the second service into plain HTTP. The temporary stream
    // closes at the end of the statement, so the file is complete before start() names it.
    std::ofstream(dir / "plain.yaml") << std::regex_replace(yaml, std::regex("tls: .*\n"), "");
    caFile = (dir / "root-rsa.crt").string();
    httpURL = start(bin, "plain.yaml", "http");
    httpsURL = start(bin, "service.yaml", "https");
  }
  // Port 0 lets the kernel pick a free port, which comes back through the port file. The wait is
  // at most 3000 rounds of 10 ms, about 30 seconds plus the probes.
  std::string start(const std::string& bin, const std::string& conf, const std::string& scheme) {
    fs::path portFile = dir / (conf + ".port");
    pids.push_back(spawn({bin, "serve", "-config", (dir / conf).string(), "-listen", "127.0.0.1:0",
                          "-port-file", portFile.string()}));
    for (int i = 0; i < 3000; ++i) {
      if (fs::exists(portFile)) {
        int port = std::stoi(slurp(portFile));
        if (quorin::test::answers(port)) return scheme + "://127.0.0.1:" + std::to_string(port);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("service did not start");
  }
  ~Services() {
    // Each service is reaped before the directory it was started on is removed. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    for (pid_t p : pids) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Services& services() {
  static Services s;
  return s;
}

// Args: {https, reuse, sign}. sign = 0 sends a request the service refuses
// at once (unknown certificate), which isolates the exchange itself.
void BM_Request(benchmark::State& state) {
  // The first call starts both services, so it stays ahead of the timed loop; later cases share
  // them until the process exits.
  auto& svc = services();
  bool https = state.range(0) != 0;
  bool reuse = state.range(1) != 0;
  bool sign = state.range(2) != 0;
  client::Environment env = client::defaultEnvironment();
  env.reuseConnections = reuse;
  env.caFile = svc.caFile;
  client::PKCS7Req req;
  req.certNumber = sign ? "1102" : "no-such-cert";
  Bytes d(32, 7);
  req.data = ossl::base64Encode(d);
  req.tsaType = client::TsaKind::kNone;
  for (auto _ : state) {
    client::Config cfg;
    cfg.host = https ? svc.httpsURL : svc.httpURL;
    cfg.appId = svc.appid;
    cfg.secret = svc.secret;
    auto s = client::newSignService(std::move(cfg), env);
    auto r = s.pkcs7Sign("", {}, req);
    // Success is expected exactly when sign is 1, so a case that measures the wrong kind of
    // exchange is stopped rather than reported.
    if (r.ok() != sign) {
      state.SkipWithError(r.ok() ? "unexpected success" : r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(https ? "https" : "http") + (reuse ? " reuse" : " fresh") +
                 (sign ? " sign" : " refused"));
}
// Two values for each of three arguments make eight cases. Wall time is used because the thread
// mostly waits for the service, which CPU time would leave out.
BENCHMARK(BM_Request)
    ->ArgNames({"https", "reuse", "sign"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
