// The appended-signature reader on large files. Run without arguments for
// the Google Benchmark cases over the files named by QUORIN_ELF_BENCH_NOBEGIN
// (ends in the end line, holds no begin line: the whole file is scanned)
// and QUORIN_ELF_BENCH_SIGNED (a normally signed file); "extra PATH" reads
// the appended signature of one file once, so bench/elf_appended.sh can time
// it beside cat.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "pkg/elf/elf.h"
#include "pkg/sha256/sha256.h"

namespace {

std::unique_ptr<quorin::elf::File> openOrDie(const char* path) {
  auto b = quorin::elf::File::open(path);
  if (!b) {
    std::cerr << "\ncannot open " << path << " as ELF (" << b.error().message() << ")\n";
    std::exit(1);
  }
  return std::make_unique<quorin::elf::File>(std::move(*b));
}

void scan(benchmark::State& state, const char* env) {
  const char* path = std::getenv(env);
  if (!path) {
    state.SkipWithError((std::string(env) + " is not set").c_str());
    return;
  }
  auto b = openOrDie(path);
  std::size_t found = 0;
  for (auto _ : state) {
    auto sig = b->appendedSignature();
    found = sig ? sig->size() + 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["signature_bytes"] = static_cast<double>(found > 0 ? found - 1 : 0);
}

void BM_ExtraSignatureV2_NoBeginLine(benchmark::State& state) {
  scan(state, "QUORIN_ELF_BENCH_NOBEGIN");
}
void BM_ExtraSignatureV2_Signed(benchmark::State& state) { scan(state, "QUORIN_ELF_BENCH_SIGNED"); }

// The digest the signing tool sends for a file (QUORIN_ELF_BENCH_CODE, e.g. a
// large shared library): copying the code data out and hashing it, against
// streaming it through a small buffer.
void codeDigest(benchmark::State& state, bool streamed) {
  const char* path = std::getenv("QUORIN_ELF_BENCH_CODE");
  if (!path) {
    state.SkipWithError("QUORIN_ELF_BENCH_CODE is not set");
    return;
  }
  auto b = openOrDie(path);
  for (auto _ : state) {
    if (streamed) {
      benchmark::DoNotOptimize(b->codeDataSha256());
    } else {
      auto code = b->codeData();
      benchmark::DoNotOptimize(quorin::sha256::digest(*code));
    }
  }
}
void BM_CodeData_CopyThenSha256(benchmark::State& state) { codeDigest(state, false); }
void BM_CodeData_StreamedSha256(benchmark::State& state) { codeDigest(state, true); }
BENCHMARK(BM_CodeData_CopyThenSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CodeData_StreamedSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

BENCHMARK(BM_ExtraSignatureV2_NoBeginLine)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(BM_ExtraSignatureV2_Signed)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "extra") == 0) {
    auto b = openOrDie(argv[2]);
    auto sig = b->appendedSignature();
    std::cout << (sig ? sig->size() : 0) << (sig ? " found" : " not found") << '\n';
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
