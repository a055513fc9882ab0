/*
 * Runs the signing service as a child process for tests and checks signatures with the openssl
 * command line. The constructor makes the PKI, loads appid and secret from the configuration
 * written there, and only then calls start, which polls until the service answers. pid_ is the
 * shared state: -1 means that no child is running, and start, stop and the destructor all decide
 * by it. port_ outlives a stop, so that a restart keeps the address clients already have.
 */
#include "dev_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "devservice.h"
#include "port_probe.h"

extern char** environ;

namespace quorin::test {
namespace {

#ifdef QUORIN_DEV_SIGNING_SERVICE_BIN
constexpr const char* kServiceBin = QUORIN_DEV_SIGNING_SERVICE_BIN;
#else
constexpr const char* kServiceBin = "quorin-dev-signing-service";
#endif

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(10);

// Starts argv with its output appended to logPath. Returns the child's pid, or -1 when it could
// not be spawned; the caller has to reap the child.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so descriptor 1 already is the log when 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // posix_spawnp takes pointers to mutable characters. They point into this copy, which therefore
  // must not change once cargs is filled.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& s : args) cargs.push_back(s.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still 0 here, so bind lets the kernel choose one and getsockname reads it
  // back. The socket is closed before returning, so another process can take the port before the
  // caller does.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string DevSigningService::certNumber(devsign::KeyType type, int certType) {
  return devsign::certNumber(type, certType);
}

DevSigningService::DevSigningService() : DevSigningService(Options{}) {}

DevSigningService::DevSigningService(Options opts) : opts_(std::move(opts)) {
  std::vector<std::string> pki = {kServiceBin, "pki",      "-out",
                                  dir_.path(), "-machine", opts_.machine};
  if (opts_.https) pki.push_back("-https");
  const std::string listen = "127.0.0.1:" + std::to_string(opts_.port);
  // With port 0 the option is left out, and the pki subcommand settles the address in its settings
  // by itself.
  if (opts_.port != 0) pki.insert(pki.end(), {"-listen", listen});
  auto made = run(pki);
  if (made.status != 0) {
    throw std::runtime_error("development PKI: " + made.out + made.err);
  }
  auto cfg = devsign::loadServiceConfig(configPath());
  if (!cfg) throw std::runtime_error("development PKI: " + cfg.error().message());
  appid_ = cfg->appid;
  secret_ = cfg->secret;
  start();
}

void DevSigningService::start() {
  if (pid_ >= 0) return;
  // Once a port is known, a restart listens on it again.
  const std::string listen = "127.0.0.1:" + std::to_string(port_ ? port_ : opts_.port);
  std::string portFile = dir_ / "port";
  pid_ = spawn({kServiceBin, "serve", "-config", configPath(), "-listen", listen, "-port-file",
                portFile, "-v"},
               dir_ / "service.log");
  if (pid_ < 0) throw std::runtime_error("cannot start the development signing service");

  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // This call has already reaped the child. pid_ is reset so that a later stop does not signal a
    // process number that may belong to someone else by then.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("development signing service ended at start: " + log());
    }
    // Read only while the port is unknown; a restart skips the file left by the first run.
    if (port_ == 0 && std::filesystem::exists(portFile)) port_ = std::stoi(readFile(portFile));
    if (port_ != 0 && answers(port_)) break;
    std::this_thread::sleep_for(kPoll);
  }
  // Asks once more, since the loop also ends at the deadline. The child is stopped before throwing
  // because a constructor that throws never gets its destructor run, which would leave the service
  // behind.
  if (port_ == 0 || !answers(port_)) {
    stop();
    throw std::runtime_error("development signing service did not start: " + log());
  }
  url_ = std::string(opts_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Reports through ADD_FAILURE, since an exception leaving a destructor would end the test program.
// After an explicit stop pid_ is -1 and nothing is checked here, so such a test has to look at the
// status stop returned.
DevSigningService::~DevSigningService() {
  if (pid_ < 0) return;
  int status = stop();
  if (status != 0) {
    ADD_FAILURE() << "development signing service ended with status " << status << "\n" << log();
  }
}

// Sends SIGTERM and polls for up to 20 seconds before using SIGKILL. A child that died from a
// signal gives 128 plus its number, as a shell does: SIGSEGV, 11, gives 139. Returns 0 when
// nothing is running, so a second call does no harm.
int DevSigningService::stop() {
  if (pid_ < 0) return 0;
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(kPoll);
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::string DevSigningService::configPath() const { return dir_ / devsign::kServiceConfigName; }
std::string DevSigningService::rsaRootCert() const { return dir_ / "root-rsa.crt"; }
std::string DevSigningService::sm2RootCert() const { return dir_ / "root-sm2.crt"; }
std::string DevSigningService::tsaCert() const { return dir_ / "tsa.crt"; }
std::string DevSigningService::leafCert(devsign::KeyType type, int certType) const {
  return dir_ / (devsign::leafName(type, certType) + ".crt");
}
std::string DevSigningService::leafKey(devsign::KeyType type, int certType) const {
  return dir_ / (devsign::leafName(type, certType) + ".key");
}
// Empty when the service has not created its log yet, so the error messages in start can call this
// at any point.
std::string DevSigningService::log() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "service.log", ec)) return "";
  return readFile(dir_ / "service.log");
}

client::Config DevSigningService::clientConfig(int retry, int reqTimeoutMs) const {
  client::Config c;
  c.host = url_;
  c.retries = retry;
  c.requestTimeout = reqTimeoutMs;
  c.appId = appid_;
  c.secret = secret_;
  return c;
}

client::Environment DevSigningService::clientEnvironment() const {
  auto env = client::defaultEnvironment();
  if (opts_.https) env.caFile = rsaRootCert();
  return env;
}

// Works on files in a temporary directory: block, pub.pem, the digest d and sig. The first step
// that fails decides the message.
std::string opensslVerifyBlock(const std::string& certPath, devsign::KeyType type, ByteSpan block,
                               ByteSpan sig) {
  TempDir tmp;
  writeFile(tmp / "block", asText(block));
  auto pub = sh("openssl x509 -in '" + certPath + "' -pubkey -noout > pub.pem", tmp.path());
  if (pub.status != 0) return "cannot read the public key: " + pub.err;
  // openssl's verdict on the digest it computes with `digestCommand`.
  auto verified = [&](const std::string& digestCommand, const std::string& pkeyOptions) {
    // pkeyOptions goes directly in front of -in, so a value that is not empty must end with a
    // space.
    auto r =
        sh(digestCommand + " -binary block > d && openssl pkeyutl -verify -pubin -inkey pub.pem " +
               pkeyOptions + "-in d -sigfile sig",
           tmp.path());
    if (r.status != 0 || r.out.find("Signature Verified Successfully") == std::string::npos) {
      return r.out + r.err;
    }
    return std::string();
  };
  if (type == devsign::KeyType::kRsa) {
    writeFile(tmp / "sig", asText(sig));
    if (auto why = verified("openssl dgst -sha256", "-pkeyopt digest:sha256 "); !why.empty()) {
      return "RSA: " + why;
    }
    return "";
  }
  // The first 32 bytes are r and the rest is s, so 33 bytes is the least that leaves s anything. A
  // 64-byte value splits into 32 and 32, which are wrapped as the DER sequence openssl expects.
  if (sig.size() < 33) return "SM2 signature value too short";
  Bytes derSig = der::sequence(
      {der::unsignedInteger(sig.subspan(0, 32)), der::unsignedInteger(sig.subspan(32))});
  writeFile(tmp / "sig", asText(derSig));
  if (auto why = verified("openssl dgst -sm3", ""); !why.empty()) return "SM2: " + why;
  // With -rawin and an identity openssl hashes the block itself and mixes in the Z value. Success
  // here means that the signer used Z, so it counts as a failure.
  auto withZ =
      sh("openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -digest sm3 -in block -sigfile sig "
         "-pkeyopt distid:1234567812345678",
         tmp.path());
  if (withZ.status == 0) return "SM2: the value also verifies with a Z value";
  return "";
}

}  // namespace quorin::test
