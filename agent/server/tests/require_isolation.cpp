// Linked into every test program that starts agents: when the program cannot run in namespaces of its
// own, it fails with the reason before any test starts an agent in the machine's namespaces, where the
// agent would end every other agent it can see (the user's, other tests').
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "agent/server/tests/isolation.h"

namespace {

class RequireIsolation : public ::testing::Environment {
public:
    void SetUp() override {
        if (nobrix::testing::RunningIsolated()) return;
        // Not a failed assertion: GoogleTest would report the tests as skipped, and CTest count them so.
        std::fprintf(stderr, "FAILED: no private namespaces for the agents these tests start: %s\n",
                     nobrix::testing::IsolationProblem().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
};

[[maybe_unused]] ::testing::Environment* const kRequireIsolation =
    ::testing::AddGlobalTestEnvironment(new RequireIsolation);

}  // namespace
