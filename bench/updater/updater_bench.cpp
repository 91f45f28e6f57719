// The updater's costs:
//   VerifyChecksum/256MiB   digest of a 256 MiB package (bytes_per_second),
//   Sha256sum/256MiB        the same file through the system's sha256sum,
//   UpdaterRun/64MiB        the real updater program downloading a 64 MiB
//                           package from the collector stub on 127.0.0.1,
//                           verifying it and starting a stand-in installer;
//                           peak_rss_mib is its highest resident size.
// Files lie in a temporary folder and are read from the page cache by both
// digest runs alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/updater/download.h"
#include "pkg/utilstd/hash.h"
#include "platform/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestBytes = 256u << 20;
constexpr std::size_t kPackageBytes = 64u << 20;
const std::string kPackage = "BrackenHubBrightQuay.msi";

fs::path TempDir() {
  std::string pattern = (fs::temp_directory_path() / "updater_bench_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

fs::path Programs() { return fs::path(platform::ExecutablePath().value()).parent_path().parent_path() / "bin"; }

// A file of `bytes` pseudo-random bytes and its digest file.
void WritePackage(const fs::path& file, std::size_t bytes) {
  std::mt19937_64 random(42);
  std::vector<uint64_t> block(1 << 16);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (std::size_t written = 0; written < bytes;) {
    for (uint64_t& word : block) word = random();
    const std::size_t n = std::min(bytes - written, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  out.close();
  std::ofstream(file.string() + ".sha256") << utilstd::HashCodeToHex(utilstd::Sha256OfFile(file.string()).value())
                                           << "  " << file.filename().string() << "\n";
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void VerifyChecksumBench(benchmark::State& state) {
  const fs::path dir = TempDir();
  const fs::path package = dir / kPackage;
  WritePackage(package, kDigestBytes);
  for (auto _ : state) {
    utilerror::Error err = updater::VerifyChecksum(package.string(), package.string() + ".sha256");
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDigestBytes));
  fs::remove_all(dir);
}

void Sha256sumBench(benchmark::State& state) {
  const fs::path dir = TempDir();
  const fs::path package = dir / kPackage;
  WritePackage(package, kDigestBytes);
  for (auto _ : state) {
    pid_t pid = Spawn({"/usr/bin/sha256sum", package.string()}, {}, dir / "sha256sum.out");
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sha256sum failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDigestBytes));
  fs::remove_all(dir);
}

void UpdaterRunBench(benchmark::State& state) {
  const fs::path dir = TempDir();
  const fs::path files = dir / "files";
  const fs::path root = dir / "root";
  const fs::path stand_ins = dir / "stand-ins";
  fs::create_directories(files);
  fs::create_directories(root / "conf");
  fs::create_directories(stand_ins);
  WritePackage(files / kPackage, kPackageBytes);
  std::ofstream(stand_ins / "msiexec") << "#!/bin/sh\nexit 0\n";
  fs::permissions(stand_ins / "msiexec", fs::perms::owner_all);
  fs::copy_file(Programs() / "updater", root / "BrackenHubBrightQuayUpdater");

  const fs::path port_file = dir / "stub.port";
  const pid_t stub = Spawn({(Programs() / "collector-stub").string(), "--port", "0", "--port-file",
                            port_file.string(), "--files", files.string()},
                           {}, dir / "stub.out");
  std::string port;
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(port_file) >> port;
  }
  if (stub < 0 || port.empty()) {
    state.SkipWithError("the collector stub did not start");
    return;
  }
  std::ofstream(root / "conf" / "configuration.json")
      << R"({"license.key":"onpre-bench-key","apm.host":"127.0.0.1","apm.port":)" << port
      << R"(,"apm.protocol.https":false,"behind.proxy":false,"insecure.skip.verify":false})";

  long peak_kib = 0;
  for (auto _ : state) {
    const pid_t pid = Spawn({(root / "BrackenHubBrightQuayUpdater").string(), "&", "--start-delay-ms", "0"},
                            {"PATH=" + stand_ins.string() + ":/usr/bin:/bin"}, dir / "updater.out");
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
      state.SkipWithError("the updater did not run");
      break;
    }
    peak_kib = std::max(peak_kib, usage.ru_maxrss);
  }
  std::ifstream log(root / "logs" / "update" / "update.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  if (text.find("Service started successfully") == std::string::npos) state.SkipWithError("the update did not verify");
  state.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
  kill(stub, SIGTERM);
  waitpid(stub, nullptr, 0);
  fs::remove_all(dir);
}

BENCHMARK(VerifyChecksumBench)->Name("VerifyChecksum/256MiB")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(Sha256sumBench)->Name("Sha256sum/256MiB")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(UpdaterRunBench)->Name("UpdaterRun/64MiB")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
