// Installing an update package (unpacking from memory, the two renames, removing the old bundle) next
// to the real `tar -xzf` of the same package into the same file system, alternating in each iteration.
// The counter "ratio" is install time over tar time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "components/updater/install.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;  // 5,000 files
constexpr std::size_t kLargeFiles = 3;
constexpr std::size_t kLargeSize = 10u << 20;  // 30 MiB in three files, 70 MiB in the small ones
constexpr std::size_t kSmallSize = (70u << 20) / (kFolders * kFilesPerFolder);

// Bytes that compress about as well as a program's binaries do (roughly two to one).
std::string content(std::mt19937& random, std::size_t size) {
  std::string out(size, '\0');
  std::uniform_int_distribution<int> nibble(0, 15);
  for (auto& c : out) c = static_cast<char>('A' + nibble(random) * (nibble(random) & 1));
  return out;
}

struct Fixture {
  fs::path root;
  fs::path package_file;
  std::vector<std::uint8_t> package;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "update-install-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    const fs::path source = root / "src" / "Velmiron.app";
    std::mt19937 random(7);
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = source / "Contents" / "Resources" / ("folder" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::size_t size =
            static_cast<std::size_t>(d * kFilesPerFolder + f) < kLargeFiles ? kLargeSize : kSmallSize;
        std::ofstream(folder / ("file" + std::to_string(f))) << content(random, size);
      }
    }
    package_file = root / "package.tar.gz";
    const std::string command =
        "tar -czf '" + package_file.string() + "' -C '" + (root / "src").string() + "' Velmiron.app";
    if (std::system(command.c_str()) != 0) std::abort();
    fs::remove_all(root / "src");
    std::ifstream in(package_file, std::ios::binary);
    package.resize(fs::file_size(package_file));
    in.read(reinterpret_cast<char*>(package.data()), static_cast<std::streamsize>(package.size()));
    fs::create_directories(root / "tmp");
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

double seconds_of(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_InstallNextToTar(benchmark::State& state) {
  static Fixture fixture;
  const fs::path tar_out = fixture.root / "tar-out";
  const fs::path apps = fixture.root / "Applications";
  const fs::path bundle = apps / "Velmiron.app";
  fs::create_directories(apps);
  // An installed bundle to replace, as large as the new one.
  fs::remove_all(bundle);
  const std::string first = "tar -xzf '" + fixture.package_file.string() + "' -C '" + apps.string() + "'";
  if (std::system(first.c_str()) != 0) std::abort();
  double tar_total = 0;
  double install_total = 0;
  for (auto _ : state) {
    fs::remove_all(tar_out);
    fs::create_directories(tar_out);
    ::sync();
    const double tar = seconds_of([&] {
      const std::string command =
          "tar -xzf '" + fixture.package_file.string() + "' -C '" + tar_out.string() + "'";
      if (std::system(command.c_str()) != 0) std::abort();
    });
    ::sync();
    bool ok = true;
    const double install = seconds_of([&] { ok = updater::install_package(fixture.package, bundle).ok(); });
    if (!ok) {
      state.SkipWithError("install failed");
      return;
    }
    tar_total += tar;
    install_total += install;
    state.SetIterationTime(install);
  }
  state.counters["tar_s"] = tar_total / static_cast<double>(state.iterations());
  state.counters["install_s"] = install_total / static_cast<double>(state.iterations());
  state.counters["ratio"] = install_total / tar_total;
  state.counters["package_MiB"] = static_cast<double>(fixture.package.size()) / (1 << 20);
}
BENCHMARK(BM_InstallNextToTar)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
