// The signing tool's own work per ELF file, against a running development
// signing service (bench/sign_compare starts one and passes it in
// QUORIN_BENCH_HOST, QUORIN_BENCH_APPID, QUORIN_BENCH_SECRET,
// QUORIN_BENCH_CERT). QUORIN_BENCH_LARGE names a large ELF file (a ~117 MB
// shared library), QUORIN_BENCH_SMALL a small program.
//
//   BM_ServiceRoundTrip   one signing request alone: the service's answer
//   BM_ClientSign/...     one file signed in place (request included)
// The tool's own work per file is the difference of the two.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "cmd/quorin-deb-sign-extend/sign.h"
#include "pkg/client/sign.h"
#include "pkg/ossl/ossl.h"
#include "pkg/sha256/sha256.h"
#include "pkg/sys/sys.h"

namespace {

using namespace quorin;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

sign::SignConfig config() {
  return {env("QUORIN_BENCH_HOST"), env("QUORIN_BENCH_CERT"), env("QUORIN_BENCH_APPID"),
          env("QUORIN_BENCH_SECRET")};
}

void BM_ServiceRoundTrip(benchmark::State& state) {
  auto cfg = config();
  if (cfg.host.empty()) return state.SkipWithError("no service");
  sign::setRequestOptions({-1, ""});
  client::Config c;
  c.appId = cfg.appId;
  c.secret = cfg.secret;
  c.requestTimeout = 150000000;
  c.retries = 10;
  client::PKCS7Req req;
  req.certNumber = cfg.certNumber;
  req.data = ossl::base64Encode(*sha256::digest(asBytes("benchmark")));
  req.tsaType = client::TsaKind::kNone;
  for (auto _ : state) {
    // A client per request, as the tool makes one per file.
    auto s = client::newSignService(c);
    auto r = s.pkcs7Sign(cfg.host, {}, req);
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
}

void clientSignFile(benchmark::State& state, const std::string& src) {
  auto cfg = config();
  if (cfg.host.empty() || src.empty()) return state.SkipWithError("no service or file");
  sign::setRequestOptions({-1, ""});
  auto dir = sys::TempDir::create("sign-bench-");
  const std::string target = *dir / "file";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(src, target, std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (!sign::clientSign(target, cfg)) {
      return state.SkipWithError("clientSign failed");
    }
  }
}

void BM_ClientSignLarge(benchmark::State& state) {
  clientSignFile(state, env("QUORIN_BENCH_LARGE"));
}
void BM_ClientSignSmall(benchmark::State& state) {
  clientSignFile(state, env("QUORIN_BENCH_SMALL"));
}

BENCHMARK(BM_ServiceRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientSignSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientSignLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
