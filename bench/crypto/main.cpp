// nobrix-bench-crypto: times our crypto against OpenSSL's libcrypto, interleaving the two so that
// both see the same machine conditions, and prints "<operation> ours=<t> openssl=<t> ratio=<r>".
// Times are the thread's CPU time, so other work on a busy machine does not land in either side.
#include "bench/crypto/harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace nobrix::bench {

static std::vector<BenchCase>& Cases() {
    static std::vector<BenchCase> cases;
    return cases;
}

int RegisterBench(BenchCase benchCase) {
    Cases().push_back(std::move(benchCase));
    return 0;
}

namespace {

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds per call over a batch of the given size.
double TimeBatch(const std::function<void()>& fn, long iterations) {
    const double start = ThreadSeconds();
    for (long i = 0; i < iterations; ++i) fn();
    return (ThreadSeconds() - start) / static_cast<double>(iterations);
}

// Enough iterations for a batch of at least minSeconds.
long Calibrate(const std::function<void()>& fn, double minSeconds) {
    long iterations = 1;
    for (;;) {
        const double perCall = TimeBatch(fn, iterations);
        if (perCall * static_cast<double>(iterations) >= minSeconds || iterations >= (1L << 30)) return iterations;
        const double wanted = minSeconds / std::max(perCall, 1e-9);
        iterations = std::max(iterations * 2, static_cast<long>(wanted * 1.2));
    }
}

std::string FormatTime(double seconds) {
    char text[32];
    if (seconds >= 1e-3)
        std::snprintf(text, sizeof text, "%.3fms", seconds * 1e3);
    else
        std::snprintf(text, sizeof text, "%.2fus", seconds * 1e6);
    return text;
}

}  // namespace
}  // namespace nobrix::bench

int main(int argc, char** argv) {
    using namespace nobrix::bench;
    // --quick: short batches, for a smoke run; any other argument times only the operations whose
    // names contain it.
    bool quick = false;
    const char* only = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            only = argv[i];
        }
    }
    const double batchSeconds = quick ? 0.005 : 0.05;
    const int rounds = quick ? 2 : 9;

    auto& cases = Cases();
    std::stable_sort(cases.begin(), cases.end(),
                     [](const BenchCase& a, const BenchCase& b) { return a.order < b.order; });
    for (const auto& c : cases) {
        if (only != nullptr && c.name.find(only) == std::string::npos) continue;
        const long oursIterations = Calibrate(c.ours, batchSeconds);
        const long opensslIterations = Calibrate(c.openssl, batchSeconds);
        double ours = 1e30;
        double openssl = 1e30;
        // Interleave the batches; the best batch of each is its time.
        for (int round = 0; round < rounds; ++round) {
            ours = std::min(ours, TimeBatch(c.ours, oursIterations));
            openssl = std::min(openssl, TimeBatch(c.openssl, opensslIterations));
        }
        std::printf("%s ours=%s openssl=%s ratio=%.2f\n", c.name.c_str(), FormatTime(ours).c_str(),
                    FormatTime(openssl).c_str(), ours / openssl);
        std::fflush(stdout);
    }
    return 0;
}
