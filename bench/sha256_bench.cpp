// Digest throughput. Run without arguments for the Google Benchmark cases
// (chunked against single-threaded over 256 MiB); "file PATH" prints the
// hex digest of a file, so bench/sha256.sh can time it beside other tools.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

#include "pkg/sha256/sha256.h"

namespace {

const quorin::Bytes& buffer() {
  static quorin::Bytes b = [] {
    quorin::Bytes v(256u << 20);
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    return v;
  }();
  return b;
}

void BM_Sha256_256MiB(benchmark::State& state) {
  const auto& b = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(quorin::sha256::digest(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void BM_ChunkSha256_256MiB(benchmark::State& state) {
  const auto& b = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(quorin::sha256::chunkSha256(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

BENCHMARK(BM_Sha256_256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ChunkSha256_256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "file") == 0) {
    auto r = quorin::sha256::fileSha256Text(argv[2]);
    if (!r) {
      std::cerr << r.error().message() << '\n';
      return 1;
    }
    std::cout << *r << "  " << argv[2] << '\n';
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
