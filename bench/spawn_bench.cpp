// What a spawn costs with a descriptor handed over at a low or a high number, or with many handed
// over (the goal: ours within 1.1 times the C library's at 50): this program's
// posix_spawn (which closes in the child what was not handed over) next to the C library's own,
// each starting /bin/true and waiting for it. Wall time per spawn; the child's work is in it.
//
//   spawn_bench [--benchmark_filter=…] [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Spawn = decltype(::posix_spawn);

// Each iteration spawns /bin/true with the given actions and waits for it.
void spawn_and_wait_each(benchmark::State& state, Spawn* spawn,
                         const posix_spawn_file_actions_t& actions) {
    const char* argv[] = {"true", nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (spawn(&pid, "/bin/true", &actions, nullptr, const_cast<char* const*>(argv), environ)) {
            state.SkipWithError("not started");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

// state.range(0): the number handed over; 0 for the highest one the limit allows.
void spawn_handing_over(benchmark::State& state, Spawn* spawn) {
    const int limit = static_cast<int>(::sysconf(_SC_OPEN_MAX));
    const int target = state.range(0) ? static_cast<int>(state.range(0)) : limit - 1;
    if (target >= limit) {
        state.SkipWithError("the descriptor limit is lower");
        return;
    }
    const int src = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, src, target);
    spawn_and_wait_each(state, spawn, actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(src);
    state.counters["limit"] = limit;
}

void Ours(benchmark::State& state) { spawn_handing_over(state, &::posix_spawn); }
void CLibrarys(benchmark::State& state) {
    spawn_handing_over(state, reinterpret_cast<Spawn*>(::dlsym(RTLD_NEXT, "posix_spawn")));
}

// state.range(0) descriptors handed over, at numbers from 100 up (each moved in the child).
void spawn_handing_over_many(benchmark::State& state, Spawn* spawn) {
    const int count = static_cast<int>(state.range(0));
    const int src = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < count; ++i) ::posix_spawn_file_actions_adddup2(&actions, src, 100 + i);
    spawn_and_wait_each(state, spawn, actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(src);
}

void OursMany(benchmark::State& state) { spawn_handing_over_many(state, &::posix_spawn); }
void CLibrarysMany(benchmark::State& state) {
    spawn_handing_over_many(state, reinterpret_cast<Spawn*>(::dlsym(RTLD_NEXT, "posix_spawn")));
}

BENCHMARK(OursMany)->Arg(50)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(CLibrarysMany)->Arg(50)->Arg(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(Ours)->Arg(3)->Arg(100)->Arg(5000)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(CLibrarys)
    ->Arg(3)
    ->Arg(100)
    ->Arg(5000)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
