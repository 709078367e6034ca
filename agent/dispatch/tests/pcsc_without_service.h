// Test helper: for a scope, the PC/SC binding runs on the scripted library answering as on a machine
// without a smart-card service, whatever smart-card service this machine runs.
#pragma once

#include <cstdlib>

#include "agent/card/pcsc.h"
#include "testing/fake_pcsc/fake_pcsc.h"

namespace nobrix::testing {

class PcscWithoutService {
public:
    PcscWithoutService() {
        setenv("NOBRIX_PCSC_LIBRARY", NOBRIX_FAKE_PCSC_PATH, 1);
        PcscResetForTests();
        fake_pcsc::Reset({});
        fake_pcsc::WithoutService();
    }
    PcscWithoutService(const PcscWithoutService&) = delete;
    PcscWithoutService& operator=(const PcscWithoutService&) = delete;
    ~PcscWithoutService() {
        PcscResetForTests();
        fake_pcsc::Reset({});
        unsetenv("NOBRIX_PCSC_LIBRARY");
    }
};

}  // namespace nobrix::testing
