// A small timing harness: each operation registers our implementation and OpenSSL's on the same
// inputs; main times both in the same run and prints one line per operation.
#pragma once

#include <functional>
#include <string>

namespace nobrix::bench {

struct BenchCase {
    int order;                      // lines are printed by ascending order
    std::string name;               // e.g. "sha256-1MiB"
    std::function<void()> ours;     // one operation of ours
    std::function<void()> openssl;  // the same operation through libcrypto
};

// Registers a case; call from a static initialiser (see BENCH_CASE).
int RegisterBench(BenchCase benchCase);

}  // namespace nobrix::bench

#define NOBRIX_BENCH_CONCAT2(a, b) a##b
#define NOBRIX_BENCH_CONCAT(a, b) NOBRIX_BENCH_CONCAT2(a, b)
// BENCH_CASE(order, "name", ours, openssl): registers a case at start-up.
#define BENCH_CASE(...) \
    static const int NOBRIX_BENCH_CONCAT(benchRegistration, __LINE__) = ::nobrix::bench::RegisterBench({__VA_ARGS__})
