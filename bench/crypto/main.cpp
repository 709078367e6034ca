// nobrix-bench-crypto: times our crypto against OpenSSL's libcrypto, interleaving the two so that
// both see the same machine conditions, and prints "<operation> ours=<t> openssl=<t> ratio=<r>".
// Times are the thread's CPU time, so other work on a busy machine does not land in either side.
// Under callgrind, --instructions runs each side a fixed number of times and dumps one profile per
// side (bench/crypto/instruction-ratios turns them into instructions per operation).
#include "bench/crypto/harness.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "agent/crypto/bignum.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define NOBRIX_HAVE_CALLGRIND 1
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(label) static_cast<void>(label)
#define NOBRIX_HAVE_CALLGRIND 0
#endif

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

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

constexpr int kCountedCalls = 10;

// One side of a case, kCountedCalls times after a warm-up call, collected as its own profile.
void CountSide(const std::string& name, const char* side, const std::function<void()>& fn) {
    fn();  // first-call set-up (tables, lazy initialisation) is not part of an operation
    const std::string label = name + "/" + side + "/" + std::to_string(kCountedCalls);
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < kCountedCalls; ++i) fn();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label.c_str());
}

}  // namespace
}  // namespace nobrix::bench

int main(int argc, char** argv) {
    using namespace nobrix::bench;
    // --quick: short batches, for a smoke run; --median: five interleaved batches of each side and
    // their medians (instead of the best of nine); --instructions: the callgrind mode above; --leaf7:
    // prints CPUID leaf 7; any other argument times only the operations whose names contain it.
    bool quick = false;
    bool median = false;
    bool instructions = false;
    bool assumeAdx = false;
    const char* only = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--median") == 0) {
            median = true;
        } else if (std::strcmp(argv[i], "--instructions") == 0) {
            instructions = true;
        } else if (std::strcmp(argv[i], "--assume-adx") == 0) {
            assumeAdx = true;
        } else if (std::strcmp(argv[i], "--leaf7") == 0) {
            // CPUID leaf 7 (ECX:EBX) as this process sees it, in OpenSSL's capability-word format.
            unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
#if defined(__x86_64__)
            __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx);
#endif
            std::printf("0x%llx\n", (static_cast<unsigned long long>(ecx) << 32) | ebx);
            return 0;
        } else {
            only = argv[i];
        }
    }
    if (instructions && !NOBRIX_HAVE_CALLGRIND) {
        std::fprintf(stderr, "--instructions: built without valgrind's headers (Debian package valgrind)\n");
        return 2;
    }
    // --assume-adx (with --instructions): the MULX/ADX path although CPUID does not report it; the
    // caller has checked the processor (instruction-ratios gives OpenSSL the same bits).
    if (assumeAdx) nobrix::bn::AssumeAdxForMeasurement();
    const double batchSeconds = quick ? 0.005 : 0.05;
    const int rounds = median ? 5 : quick ? 2 : 9;

    auto& cases = Cases();
    std::stable_sort(cases.begin(), cases.end(),
                     [](const BenchCase& a, const BenchCase& b) { return a.order < b.order; });
    for (const auto& c : cases) {
        if (only != nullptr && c.name.find(only) == std::string::npos) continue;
        if (instructions) {
            CountSide(c.name, "ours", c.ours);
            CountSide(c.name, "openssl", c.openssl);
            continue;
        }
        // First calls outside any batch: a case's fixture (an RSA key, say) is made on its first use,
        // and a calibration that timed it would settle on batches of one call.
        c.ours();
        c.openssl();
        const long oursIterations = Calibrate(c.ours, batchSeconds);
        const long opensslIterations = Calibrate(c.openssl, batchSeconds);
        std::vector<double> oursTimes;
        std::vector<double> opensslTimes;
        // Interleave the batches; the best batch of each (or the median) is its time.
        for (int round = 0; round < rounds; ++round) {
            oursTimes.push_back(TimeBatch(c.ours, oursIterations));
            opensslTimes.push_back(TimeBatch(c.openssl, opensslIterations));
        }
        const double ours = median ? Median(oursTimes) : *std::min_element(oursTimes.begin(), oursTimes.end());
        const double openssl =
            median ? Median(opensslTimes) : *std::min_element(opensslTimes.begin(), opensslTimes.end());
        std::printf("%s ours=%s openssl=%s ratio=%.2f\n", c.name.c_str(), FormatTime(ours).c_str(),
                    FormatTime(openssl).c_str(), ours / openssl);
        std::fflush(stdout);
    }
    return 0;
}
