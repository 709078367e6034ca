// The bank peer of the deployment a test program is built with (NOBRIX_DEPLOYMENT_DIR, set on the test
// target): read on first use and kept for the whole program, since the peer holds keys and no other state.
#pragma once

#include <memory>
#include <string>

#include "testing/bank_peer/bank_peer.h"

namespace nobrix::testing {

// nullptr with *error set when the bank's keys do not load.
inline const BankPeer* DeploymentBankPeer(std::string* error) {
    static std::string loadError;
    static const std::unique_ptr<BankPeer> peer =
        BankPeer::Load(std::string(NOBRIX_DEPLOYMENT_DIR) + "/bank", &loadError);
    if (!peer && error != nullptr) *error = loadError;
    return peer.get();
}

}  // namespace nobrix::testing
