// What the app-protocol end-to-end tests share: the test app (ea_app) signed
// with the code-signing test authorities, and the services app launches
// need beside the accessory daemons.
#pragma once

#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/alert/alert.h"
#include "platform/appregistry/app_registry.h"
#include "platform/shell/app_states.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/accessory_rig.h"

namespace corvel::testing {

// A copy of the app in the root, signed as appID and allowed to be
// accylinkd's client; "" when signing failed.
inline std::string signedEAApp(const TempRoot &root, const std::string &appID) {
    using platform::trust::testing::authorityFile;
    using platform::Value;
    const std::string path = root.path() + "/roadapp";
    const std::string entitlements = root.path() + "/roadapp.entitlements";
    std::filesystem::copy_file(EA_APP_PATH, path);
    if (!platform::plist::writeFileAtomically(entitlements, Value(Value::Dictionary{{"com.ovrin.accylinkd.client", true}}),
                                              platform::plist::Format::Xml))
        return {};
    auto tool = ChildProcess::start(CODESIGN_TOOL_PATH,
                                    {"sign", "--identifier", appID, "--entitlements", entitlements, "--certificate",
                                     authorityFile("codesigning-signer"), "--key",
                                     authorityFile("codesigning-signer", ".key.pem"), "--chain",
                                     authorityFile("codesigning-signer", "-chain.pem"), path});
    auto status = tool.wait(std::chrono::seconds(30));
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? path : std::string();
}

// What an accessory on a client port declares for one app protocol carried
// on the link: the session messages and the status update, and the protocol.
inline std::shared_ptr<accessory::Acp2Message> appProtocolDeclaration(const std::string &name,
                                                                     const std::string &protocol) {
    auto m = clientPortDeclaration(name, messageIDs({0xEA03}), messageIDs({0xEA00, 0xEA01}));
    auto group = m->allocAndAddGroupWithID(10);
    group->allocAndAddParamIDWithU8Data(0, 3);
    group->allocAndAddParamIDWithQFString(1, protocol);
    group->allocAndAddParamIDWithU8Data(2, 1);
    return m;
}

// The accessory on a client port, with the alert service, the shell and the
// app registry running once the accessory daemons are up.
class AppServicesEndToEndTest : public AccessoryEndToEndTest {
  protected:
    using AccessoryEndToEndTest::AccessoryEndToEndTest;
    void SetUp() override {
        AccessoryEndToEndTest::SetUp();
        if (HasFatalFailure()) return;
        startDaemon("corvel-alertd", CORVEL_ALERTD_PATH, platform::alert::kServiceName);
        startDaemon("corvel-shelld", CORVEL_SHELLD_PATH, platform::shell::kShellServiceName);
        startDaemon("corvel-appregistryd", CORVEL_APPREGISTRYD_PATH, platform::appregistry::kServiceName);
    }
};

}  // namespace corvel::testing
