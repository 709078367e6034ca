// Start-up steps in-process: the key tables' constants that do not install stop the agent with a log line.
#include "agent/server/start_up.h"

#include <string>

#include <gtest/gtest.h>

#include "agent/card/keystore.h"
#include "agent/server/tests/log_fixture.h"

namespace nobrix {
namespace {

TEST(InstallProtectionTest, RefusesAndLogsWhenTheConstantsDoNotInstall) {
    testing::TemporaryDocuments documents;
    documents.WriteSwitchFile("\"Debug\"=\"Yes\"\r\n");
    const KeyStoreItems builtIn = BuiltInKeyStoreItems();
    EXPECT_EQ(InstallProtection(), 0);
    EXPECT_EQ(documents.ReadLog(), "");

    // Another item in its place deciphers, but not to the constants' length.
    KeyStoreItems broken = builtIn;
    broken.protectionConstants = builtIn.homeBankCode;
    UseKeyStoreItems(broken);
    EXPECT_EQ(InstallProtection(), SERVER_ERR_PROTECTION);
    UseKeyStoreItems(builtIn);
    EXPECT_NE(documents.ReadLog().find(",Data=InstallProtectionConstants, ret=-1\r\n"), std::string::npos);
}

}  // namespace
}  // namespace nobrix
