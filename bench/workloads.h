// The imaging work that the benchmarks time, one workload per row, shared by
// imaging_bench (Google Benchmark, host) and chain_timing (a timer of its own,
// for the 32-bit Windows build). Each workload prepares everything in its
// constructor; run() is one iteration. Every row is read as a multiple of
// "Floor": copying one raw frame (72,416 bytes) and one delivered image
// (65,280 bytes).
#pragma once

#include <cstdint>
#include <memory>

namespace zel {
namespace bench {

class Workload {
public:
    virtual ~Workload() = default;
    virtual void run() = 0;
};

struct WorkloadEntry {
    const char* name;          // without the "BM_" of imaging_bench
    bool plain;                // the reference form: the same at every vector level
    std::unique_ptr<Workload> (*make)();
};

// Every row, "Floor" first, in the order they are reported.
extern const WorkloadEntry kWorkloads[];
extern const int kWorkloadCount;

} // namespace bench
} // namespace zel
