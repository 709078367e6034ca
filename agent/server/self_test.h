// KelvNobrixAgent --self-test, --trust and --untrust: what a customer or an administrator runs to see
// whether the browsers on this machine will reach the agent, and to fix the trust of the ones that
// managed policies do not reach.
#pragma once

#include <string>

namespace nobrix {

// The report of --self-test: the agent's identity, for each browser found whether the machine's
// authority is trusted and the bank's origins are allowed, and whether pcscd answers with which
// readers. Returns 0 when every check passed, else 1.
int RunSelfTest(std::string& out);

// Handles the agent's command-line options. Returns -1 when argv asks for the server (no options),
// else the exit code of the option that ran (2 for an unknown one), with its report on standard output.
int RunAgentCommand(int argc, char** argv);

}  // namespace nobrix
