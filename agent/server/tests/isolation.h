// Tests that start agents run in their own user, PID, mount and network namespaces where the system
// allows it: an agent started there ends only agents of the same run, never one that the user or
// another test run has going, and its ports are private to the run.
// A test program built with NOBRIX_ISOLATE_WITH_HOST_USERS and run by root gets the PID, mount and
// network namespaces without a user namespace, so that it can run programs as other users.
#pragma once

namespace nobrix::testing {

// Re-executes the test program under unshare(1) once (before main), and inside brings the loopback
// interface up. Without unshare the tests run in the machine's namespaces.
bool RunningIsolated();

}  // namespace nobrix::testing
