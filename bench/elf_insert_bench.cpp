// Section insertion on a large shared library. `elf_insert_bench insert IN
// OUT SIGFILE` does one insertion (for side-by-side timing and peak memory
// with other tools, see bench/elf_insert.sh); without arguments it runs the
// benchmark on the file named by QUORIN_BENCH_ELF.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "pkg/elf/elf.h"
#include "pkg/elf/insert.h"

namespace {

// The name carries its own terminating zero, as names in an ELF string table do.
const quorin::Bytes kSigName = {'.', 's', 'i', 'g', 0};

// Opening the input is part of each insertion, so the benchmark times the parsing too. The output
// is created or emptied first, so in and out must be different files: truncating the input would
// destroy what is still to be read.
quorin::Status insertOnce(const std::string& in, const std::string& out,
                          const quorin::Bytes& contents) {
  auto eb = quorin::elf::File::open(in);
  if (!eb) return quorin::Error("cannot open " + in);
  std::ofstream(out, std::ios::trunc).close();
  return quorin::elf::insertSection(*eb, in, out, kSigName, contents);
}

// Filler in the shape of a PEM block, not a real signature: 22 bytes of begin line, 40 lines of 65
// and 20 bytes of end line give 2642 bytes.
quorin::Bytes pem() {
  std::string s = "-----BEGIN PKCS7-----\n";
  for (int i = 0; i < 40; ++i) s += std::string(64, 'Q') + "\n";
  s += "-----END PKCS7-----\n";
  return {s.begin(), s.end()};
}

void BM_InsertSection(benchmark::State& state) {
  const char* in = std::getenv("QUORIN_BENCH_ELF");
  if (!in || !*in) {
    state.SkipWithError("set QUORIN_BENCH_ELF to an ELF file");
    return;
  }
  // mkstemp writes the chosen name into this array, which therefore has to be writable. Every
  // round then reuses that path.
  char tmpl[] = "/tmp/elf-insert-bench-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  ::close(fd);
  const auto contents = pem();
  for (auto _ : state) {
    auto st = insertOnce(in, tmpl, contents);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  ::unlink(tmpl);
}
BENCHMARK(BM_InsertSection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "insert") == 0) {
    std::ifstream sig(argv[4], std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    quorin::Bytes contents((std::istreambuf_iterator<char>(sig)), std::istreambuf_iterator<char>());
    auto st = insertOnce(argv[2], argv[3], contents);
    if (!st) {
      std::cerr << st.error().message() << '\n';
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
