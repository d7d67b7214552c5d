// The cost of loading the library, beside the same for an empty shared
// library. The libraries it depends on (gRPC, protobuf) are loaded first, so
// what is measured is the library's own load: mapping, relocations and its
// static initialisers.
//
// Two forms: dlopen and dlclose in a loop, and dlopen in a fresh child process
// per iteration. A library that the loader keeps resident after dlclose (a
// GNU unique symbol does that) makes the loop time a reference count only;
// the loop reports it in its stays_loaded counter, and the child form still
// sees the whole load.
//
//   library_load_bench --library FILE --empty FILE [Google Benchmark flags]
#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <iostream>
#include <string>

#include <benchmark/benchmark.h>

#include "common/flags.h"

namespace {

std::string g_library;
std::string g_empty;

// Loads, for the rest of the run, every object the library pulls in but not
// the library itself: a child process loads it and names what came with it.
bool PinDependencies(const std::string& path, std::string* error) {
  int names[2];
  if (pipe(names) != 0) {
    *error = "pipe failed";
    return false;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(names[0]);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) _exit(1);
    link_map* map = nullptr;
    dlinfo(handle, RTLD_DI_LINKMAP, &map);
    std::string list;
    for (link_map* entry = map->l_next; entry != nullptr; entry = entry->l_next) {
      if (entry->l_name != nullptr && entry->l_name[0] != '\0') list += entry->l_name + std::string("\n");
    }
    const bool written = write(names[1], list.data(), list.size()) == static_cast<ssize_t>(list.size());
    _exit(written ? 0 : 1);
  }
  close(names[1]);
  std::string list;
  char buffer[4096];
  for (ssize_t n; (n = read(names[0], buffer, sizeof(buffer))) > 0;) list.append(buffer, n);
  close(names[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "cannot load " + path;
    return false;
  }
  for (size_t start = 0, end; (end = list.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string name = list.substr(start, end - start);
    if (name == path) continue;
    if (dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE) == nullptr) {
      *error = dlerror();
      return false;
    }
  }
  return true;
}

// One dlopen in a child forked per iteration; only the dlopen is timed.
void LoadInChild(benchmark::State& state, const std::string& path) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    int result[2];
    if (pipe(result) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const pid_t child = fork();
    if (child == 0) {
      const Clock::time_point start = Clock::now();
      const bool loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const bool written = write(result[1], &seconds, sizeof(seconds)) == sizeof(seconds);
      _exit(loaded && written ? 0 : 1);
    }
    close(result[1]);
    double seconds = 0;
    const bool got = read(result[0], &seconds, sizeof(seconds)) == sizeof(seconds);
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (child < 0 || !got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(("dlopen failed in the child: " + path).c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void LoadAndUnload(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      state.SkipWithError(dlerror());
      break;
    }
    dlclose(handle);
  }
  // A library that cannot be unloaded would make the loop measure nothing.
  void* resident = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  state.counters["stays_loaded"] = resident != nullptr ? 1 : 0;
  if (resident != nullptr) dlclose(resident);
}

}  // namespace

int main(int argc, char** argv) {
  using tessadon_bench::TakeFlag;
  g_library = TakeFlag(&argc, argv, "--library");
  g_empty = TakeFlag(&argc, argv, "--empty");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (g_library.empty() || g_empty.empty()) {
    std::cerr << "library_load_bench: --library FILE and --empty FILE are required\n";
    return 2;
  }
  std::string error;
  if (!PinDependencies(g_library, &error)) {
    std::cerr << "library_load_bench: " << error << "\n";
    return 1;
  }
  benchmark::RegisterBenchmark("load/loop/library",
                               [](benchmark::State& s) { LoadAndUnload(s, g_library); });
  benchmark::RegisterBenchmark("load/loop/empty",
                               [](benchmark::State& s) { LoadAndUnload(s, g_empty); });
  benchmark::RegisterBenchmark("load/fresh_process/library",
                               [](benchmark::State& s) { LoadInChild(s, g_library); })
      ->UseManualTime();
  benchmark::RegisterBenchmark("load/fresh_process/empty",
                               [](benchmark::State& s) { LoadInChild(s, g_empty); })
      ->UseManualTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
