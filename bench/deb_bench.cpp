// The package digest read in place, side by side with what it replaces:
// `ar x` of the package followed by `sha256sum` of its control and data
// members. The package is built with dpkg-deb, its data member ~64 MB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "pkg/deb/deb.h"
#include "pkg/sys/sys.h"

namespace {

using namespace quorin;

struct Package {
  sys::TempDir dir;
  std::string deb;
};

const Package& package() {
  static Package* p = [] {
    auto* pkg = new Package{*sys::TempDir::create("deb-bench-"), ""};
    std::string root = pkg->dir / "root";
    std::string mk = "mkdir -p " + root + "/DEBIAN " + root + "/usr/share/big";
    (void)sys::runChecked({"sh", "-c", mk});
    std::ofstream(root + "/DEBIAN/control")
        << "Package: big\nVersion: 1\nArchitecture: all\nMaintainer: B <b@example.org>\n"
           "Description: big\n";
    std::ofstream blob(root + "/usr/share/big/blob", std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> chunk(1 << 17);
    for (int i = 0; i < 64; ++i) {  // 64 MiB of incompressible bytes
      for (auto& w : chunk) w = rng();
      blob.write(reinterpret_cast<const char*>(chunk.data()), chunk.size() * 8);
    }
    blob.close();
    pkg->deb = pkg->dir / "big.deb";
    if (!sys::runChecked({"dpkg-deb", "-Znone", "--root-owner-group", "-b", root, pkg->deb})) {
      std::abort();
    }
    (void)sys::removeAll(root);
    return pkg;
  }();
  return *p;
}

// Opened in each round, as a verifier opens each package it checks.
void BM_PackageDigest(benchmark::State& state) {
  const std::string& path = package().deb;  // built before the clock runs
  for (auto _ : state) {
    auto dir = sys::TempDir::create("arDeb_");
    auto deb = deb::Package::open(path);
    if (!deb) {
      state.SkipWithError("open failed");
      break;
    }
    auto r = deb->packageDigest(dir->path());
    if (!r || r->size() != 128) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * 64 * (1 << 20));
}

void BM_ArXThenSha256sum(benchmark::State& state) {
  for (auto _ : state) {
    auto dir = sys::TempDir::create("arDeb_");
    auto st =
        sys::runChecked({"sh", "-c", "ar x \"$1\" && sha256sum control.tar* data.tar* >/dev/null",
                         "sh", package().deb},
                        dir->path());
    if (!st) state.SkipWithError("ar x + sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * 64 * (1 << 20));
}

BENCHMARK(BM_PackageDigest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArXThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
