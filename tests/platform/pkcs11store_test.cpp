// Which PKCS#11 module a run would load: the environment wins over the settings file, and
// p11-kit's proxy is the fallback when installed. Loading and signing are covered end to
// end with a SoftHSM2 token (tests/VellumkeepSign/token_e2e_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/pkcs11store.h"
#include "support/cryptotest.h"

using platform::Pkcs11ModuleSource;

TEST(Pkcs11ModuleChoice, EnvironmentThenSettingsThenProxy) {
    vktest::TempDir home("vk-p11");
    vktest::ScopedEnv homeVar("VELLUMKEEP_HOME", home.str());
    vktest::ScopedEnv moduleVar("VELLUMKEEP_PKCS11_MODULE", "");

    // Nothing configured: the proxy when it is installed, else no module.
    const auto fallback = platform::pkcs11ModuleChoice();
    if (fallback.source == Pkcs11ModuleSource::Default)
        EXPECT_TRUE(std::filesystem::exists(fallback.path)) << fallback.path;
    else
        EXPECT_EQ(fallback.source, Pkcs11ModuleSource::None);

    vktest::writeFileText(home.path() / "registry",
                          "[Software\\Vellumkeep]\npkcs11Module=/opt/token/settings.so\n");
    auto choice = platform::pkcs11ModuleChoice();
    EXPECT_EQ(choice.source, Pkcs11ModuleSource::Settings);
    EXPECT_EQ(choice.path, "/opt/token/settings.so");

    {
        vktest::ScopedEnv set("VELLUMKEEP_PKCS11_MODULE", "/opt/token/env.so");
        choice = platform::pkcs11ModuleChoice();
        EXPECT_EQ(choice.source, Pkcs11ModuleSource::Environment);
        EXPECT_EQ(choice.path, "/opt/token/env.so");
    }

    // An empty settings value counts as none.
    vktest::writeFileText(home.path() / "registry", "[Software\\Vellumkeep]\npkcs11Module=\n");
    EXPECT_EQ(platform::pkcs11ModuleChoice().source, fallback.source);
}
