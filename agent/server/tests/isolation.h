// Tests that start agents run in their own PID, mount and network namespaces (and a user namespace of
// their own unless they run as root): an agent started there ends only agents of the same run, never
// one that the user or another test run has going, and its ports are private to the run.
// A test program built with NOBRIX_ISOLATE_WITH_HOST_USERS and run by root gets the PID, mount and
// network namespaces without a user namespace, so that it can run programs as other users.
#pragma once

#include <string>

namespace nobrix::testing {

// Re-executes the test program under unshare(1) once (before main), and inside brings the loopback
// interface up. False when the namespaces could not be made; IsolationProblem() then says why.
bool RunningIsolated();
const std::string& IsolationProblem();

// Root of the machine: not a user's root inside the user namespace that isolates the user's run, which
// cannot act as other users, own files as root or make programs set-group-ID.
bool MachineRoot();

}  // namespace nobrix::testing
