// Installing an update package next to the real tools doing the same work on the same file system, in
// each iteration:
//   "ratio"      the install (unpacking from memory, the two renames, touch) over a small installed
//                bundle, against `tar -xzf` of the same package into an empty folder;
//   "ratio_full" the install over an installed bundle as large as the new one, whose removal is part of
//                the install, against `tar -xzf` plus `rm -rf` of a tree as large;
//   "ratio_full_vs_tar" the same install against `tar -xzf` alone.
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

void run_or_abort(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_InstallNextToTar(benchmark::State& state) {
  static Fixture fixture;
  const fs::path tar_out = fixture.root / "tar-out";
  const fs::path apps = fixture.root / "Applications";
  const fs::path bundle = apps / "Velmiron.app";
  const std::string package = "'" + fixture.package_file.string() + "'";
  double tar_total = 0;
  double install_total = 0;
  double rm_total = 0;
  double full_total = 0;
  for (auto _ : state) {
    // The tools: unpack into an empty folder, then remove a tree as large (as a replacement must).
    fs::remove_all(tar_out);
    fs::create_directories(tar_out);
    ::sync();
    const double tar =
        seconds_of([&] { run_or_abort("tar -xzf " + package + " -C '" + tar_out.string() + "'"); });
    ::sync();
    const double rm = seconds_of([&] { run_or_abort("rm -rf '" + tar_out.string() + "'"); });

    // The install over a small installed bundle: unpacking and moves.
    fs::remove_all(apps);
    fs::create_directories(bundle / "Contents" / "MacOS");
    std::ofstream(bundle / "Contents" / "MacOS" / "velmiron-desktop") << "old";
    ::sync();
    bool ok = true;
    const double install = seconds_of([&] { ok = updater::install_package(fixture.package, bundle).ok(); });

    // The install over a bundle as large as the new one, whose files are on disk.
    ::sync();
    const double full =
        seconds_of([&] { ok = ok && updater::install_package(fixture.package, bundle).ok(); });
    if (!ok) {
      state.SkipWithError("install failed");
      return;
    }
    tar_total += tar;
    rm_total += rm;
    install_total += install;
    full_total += full;
    state.SetIterationTime(install);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["tar_s"] = tar_total / n;
  state.counters["install_s"] = install_total / n;
  state.counters["ratio"] = install_total / tar_total;
  state.counters["rm_s"] = rm_total / n;
  state.counters["full_install_s"] = full_total / n;
  state.counters["ratio_full"] = full_total / (tar_total + rm_total);
  state.counters["ratio_full_vs_tar"] = full_total / tar_total;
  state.counters["package_MiB"] = static_cast<double>(fixture.package.size()) / (1 << 20);
}
BENCHMARK(BM_InstallNextToTar)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
