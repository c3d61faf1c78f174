// Core supervision benchmarks.
//
//   BM_VerifyCoreExecutable  hashes the file named by TESSARN_BENCH_FILE
//                            through verify_core_executable, as a start does
//   BM_PlainReadAndHash/N    the same file through a bare read() + EVP loop
//                            with N-byte reads: the floor for that read size
//   BM_StartWithoutHash      create_core_process + confine_core + record
//   ...AndRelease            the same, then release_core (a stop)
//   BM_ReleaseCore           release_core alone, right after an untimed start:
//                            the termination request and the wait for the exit
//   BM_BarePosixSpawn        posix_spawn of the same Core
//   ...AndReap               the same, then SIGKILL and waitpid
//
// The Core launched is the sample Core (TESSARN_SAMPLE_CORE).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/core/core.hpp"
#include "service/hub/core/sha256.hpp"

namespace {

using namespace tessarn;
using namespace tessarn::hub;

const std::string ADDRESS = std::string(CORE_ADDRESS_PREFIX) + "0123456789abcdef0123456789abcdef";

std::string file_digest(const std::filesystem::path& path) {
  auto hash = Sha256::create();
  std::ifstream file(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto count = static_cast<std::size_t>(file.gcount());
    if (count == 0) break;
    if (!hash->update(std::as_bytes(std::span(buffer.data(), count)))) std::abort();
  }
  return to_lower_hex(*hash->finish());
}

void BM_VerifyCoreExecutable(benchmark::State& state) {
  const char* name = std::getenv("TESSARN_BENCH_FILE");
  if (name == nullptr) {
    state.SkipWithError("TESSARN_BENCH_FILE names no file");
    return;
  }
  const std::filesystem::path path = std::filesystem::absolute(name);
  const std::string digest = file_digest(path);
  ProcessApi& api = system_process_api();
  for (auto _ : state) {
    auto verified = verify_core_executable(path, api, digest);
    if (!verified) {
      state.SkipWithError(verified.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(verified->file);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_VerifyCoreExecutable)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The floor for a given read size: a bare read() and EVP loop, no abstraction.
void BM_PlainReadAndHash(benchmark::State& state) {
  const char* name = std::getenv("TESSARN_BENCH_FILE");
  if (name == nullptr) {
    state.SkipWithError("TESSARN_BENCH_FILE names no file");
    return;
  }
  std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    ssize_t count;
    while ((count = read(fd, buffer.data(), buffer.size())) > 0) {
      EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(count));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    close(fd);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(name)));
}
BENCHMARK(BM_PlainReadAndHash)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// A start without the hash: create, confine, record. With `release`, the
// stop as well: the termination request and the wait for the exit.
void start_without_hash(benchmark::State& state, bool time_release) {
  const std::filesystem::path core = TESSARN_SAMPLE_CORE;
  ProcessApi& api = system_process_api();
  auto file = api.open_for_reading(core);
  if (!file) {
    state.SkipWithError(file.error().message().c_str());
    return;
  }
  std::optional<ManagedCore> record;
  for (auto _ : state) {
    auto created = api.create_core_process(*file, core, core.parent_path(), ADDRESS);
    if (!created) {
      state.SkipWithError(created.error().message().c_str());
      return;
    }
    auto job = api.confine_core(created->process, created->primary_thread);
    if (!job) {
      state.SkipWithError("confinement failed");
      return;
    }
    record.emplace(std::move(created->process), std::move(created->primary_thread), "bench", std::move(*job));
    // The read end stays open until the Core is gone, as the output reader's would.
    if (time_release) {
      if (!release_core(record, api)) {
        state.SkipWithError("release failed");
        return;
      }
    } else {
      // Untimed, and spinning rather than sleeping, which would leave both
      // threads idle and make the next start a cold one.
      state.PauseTiming();
      api.terminate(record->process);
      while (!api.wait_for_exit(record->process, std::chrono::milliseconds(0)).value_or(true)) {
        std::this_thread::yield();
      }
      record.reset();
      state.ResumeTiming();
    }
  }
}

void BM_StartWithoutHash(benchmark::State& state) { start_without_hash(state, false); }
BENCHMARK(BM_StartWithoutHash)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StartWithoutHashAndRelease(benchmark::State& state) { start_without_hash(state, true); }
BENCHMARK(BM_StartWithoutHashAndRelease)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The release alone: the sample Core ignores nothing, so this is the time from
// the termination request until the exit has been seen.
void BM_ReleaseCore(benchmark::State& state) {
  const std::filesystem::path core = TESSARN_SAMPLE_CORE;
  ProcessApi& api = system_process_api();
  auto file = api.open_for_reading(core);
  if (!file) {
    state.SkipWithError(file.error().message().c_str());
    return;
  }
  std::optional<ManagedCore> record;
  for (auto _ : state) {
    state.PauseTiming();
    auto created = api.create_core_process(*file, core, core.parent_path(), ADDRESS);
    if (!created) {
      state.SkipWithError(created.error().message().c_str());
      return;
    }
    auto job = api.confine_core(created->process, created->primary_thread);
    if (!job) {
      state.SkipWithError("confinement failed");
      return;
    }
    record.emplace(std::move(created->process), std::move(created->primary_thread), "bench", std::move(*job));
    state.ResumeTiming();
    if (!release_core(record, api)) {
      state.SkipWithError("release failed");
      return;
    }
  }
}
BENCHMARK(BM_ReleaseCore)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same Core with a bare posix_spawn (standard error on a pipe); with
// `reap`, SIGKILL and waitpid as well.
void bare_posix_spawn(benchmark::State& state, bool time_reap) {
  std::string core = TESSARN_SAMPLE_CORE;
  std::string address = ADDRESS;
  char* argv[] = {core.data(), address.data(), nullptr};
  for (auto _ : state) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, core.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (spawned != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    if (!time_reap) state.PauseTiming();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ends[0]);
    if (!time_reap) state.ResumeTiming();
  }
}

void BM_BarePosixSpawn(benchmark::State& state) { bare_posix_spawn(state, false); }
BENCHMARK(BM_BarePosixSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BarePosixSpawnAndReap(benchmark::State& state) { bare_posix_spawn(state, true); }
BENCHMARK(BM_BarePosixSpawnAndReap)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
