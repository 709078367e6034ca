// KelvNobrixAgent --self-test, --trust and --untrust: what a customer or an administrator runs to see
// whether the browsers on this machine will reach the agent, and to fix the trust of the ones that
// managed policies do not reach.
#pragma once

#include <string>

namespace nobrix {

// The report of --self-test, in Traditional Chinese unless english: whether this user's agent runs and
// answers over TLS with the machine's identity, the identity and its key, for each browser found whether
// the machine's authority is trusted and the bank's origins are allowed, the browsers' certificate
// stores, who holds the agent's ports, and whether pcscd answers (or is not running, or refuses this
// user) with which readers. Each problem has a line of advice. Returns 0 when every check passed, else 1.
int RunSelfTest(std::string& out, bool english = false);

// Handles the agent's command-line options (--self-test takes --english as well). Returns -1 when argv asks for the server (no options),
// else the exit code of the option that ran (2 for an unknown one), with its report on standard output.
int RunAgentCommand(int argc, char** argv);

}  // namespace nobrix
