// A pooled record's new and delete against the same record from the heap, and a Mutex from its
// pool (its semaphore already made) against making one.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "util/Mutex.h"
#include "util/ObjectPool.h"
#include "util/OsWrappers.h"

namespace {

struct Pooled : ObjectPool<Pooled> {
    uint64_t words[5] = {};
};
struct Plain {
    uint64_t words[5] = {};
};

void PooledNewDelete(benchmark::State& state) {
    Pooled::Allocate(1024);
    for (auto _ : state) {
        Pooled* p = new Pooled;
        benchmark::DoNotOptimize(p);
        delete p;
    }
}
BENCHMARK(PooledNewDelete);

void HeapNewDelete(benchmark::State& state) {
    for (auto _ : state) {
        Plain* p = new Plain;
        benchmark::DoNotOptimize(p);
        delete p;
    }
}
BENCHMARK(HeapNewDelete);

void PooledMutex(benchmark::State& state) {
    delete new Mutex;  // sets the pool up
    for (auto _ : state) {
        Mutex* m = new Mutex;
        benchmark::DoNotOptimize(m);
        delete m;
    }
}
BENCHMARK(PooledMutex);

void MutexSemaphoreMadeEachTime(benchmark::State& state) {
    for (auto _ : state) {
        SEM_ID sem = nullptr;
        vxworks_mutex_init(&sem, nullptr);
        benchmark::DoNotOptimize(sem);
        vxworks_destroy(&sem);
    }
}
BENCHMARK(MutexSemaphoreMadeEachTime);

}  // namespace

BENCHMARK_MAIN();
