// Verifying a 100 MiB package's minisign signature, next to the minisign tool verifying the same file
// (`minisign -V`, a process of its own reading the file from the page cache) with the same key and
// signature. Both prehashed ("ED") and legacy ("Ed") signatures.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "components/updater/minisign.hpp"
#include "support/base64.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Fixture {
  fs::path dir;
  std::vector<std::uint8_t> package;
  std::string pubkey;
  std::string signature[2];  // prehashed, legacy

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "verify-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    package.resize(100u << 20);
    std::uint32_t x = 2463534242u;
    for (auto& b : package) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    std::ofstream(dir / "package", std::ios::binary)
        .write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
    const std::string d = dir.string();
    run("minisign -G -W -f -p " + d + "/k.pub -s " + d + "/k.key");
    run("minisign -S -s " + d + "/k.key -m " + d + "/package -x " + d + "/package.sig");
    run("minisign -S -l -s " + d + "/k.key -m " + d + "/package -x " + d + "/package.legacy");
    pubkey = support::base64::encode(read_file(dir / "k.pub"));
    signature[0] = support::base64::encode(read_file(dir / "package.sig"));
    signature[1] = support::base64::encode(read_file(dir / "package.legacy"));
  }
  ~Fixture() { fs::remove_all(dir); }
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Verify(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string& sig = f.signature[state.range(0)];
  for (auto _ : state) {
    auto r = updater::minisign::verify(f.package, f.pubkey, sig);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.package.size()));
}

void BM_MinisignTool(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string d = f.dir.string();
  const std::string command = "minisign -Vq -p " + d + "/k.pub -m " + d + "/package -x " + d +
                              (state.range(0) == 0 ? "/package.sig" : "/package.legacy") + " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("minisign -V failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.package.size()));
}

// Side by side, prehashed then legacy; each a fixed number of runs so both see the same machine.
BENCHMARK(BM_MinisignTool)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Verify)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignTool)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Verify)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
