/*
 * Checks when a peer counts as holding an entitlement on behalf of a named service. The test
 * builds a temporary root with three program files, a policy granting each a different
 * entitlement, and a launch description tying one service to the daemon. Made-up peer identities
 * then run through a table of expected answers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/launch/launch_description.h"
#include "platform/launch/service_identity.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;

TEST(ServiceIdentity, TheLauncherSpeaksForTheProgramItsDescriptionNamesAndNoOneElseDoes) {
    corvel::testing::TempRoot root;
    // Stand-ins for the programs: files whose paths the policy names.
    const std::string bin = root.path() + "/bin";
    fs::create_directories(bin);
    for (const char *p : {"launcher", "daemon", "other"}) {
        std::ofstream(bin + "/" + p) << "";
    }
    // The files must exist by now, since canonical throws on a missing path. Policy, description
    // and peers share these resolved strings, so a symlink in the temporary path cannot make them
    // differ.
    const std::string launcher = fs::canonical(bin + "/launcher"), daemon = fs::canonical(bin + "/daemon"),
                      other = fs::canonical(bin + "/other");
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{launcher, {{launch::kServiceOwnerEntitlement, Value(true)}}},
               {daemon, {{"com.ovrin.test.daemon", Value(true)}}},
               {other, {{"com.ovrin.test.other", Value(true)}}}}));
    const std::string folder = root.resolve(launch::kLaunchDescriptionFolder);
    fs::create_directories(folder);
    Value::Dictionary d{{"Label", Value("com.ovrin.test.daemon")},
                        {"Program", Value(daemon)},
                        {"Services", Value(Value::Dictionary{{"com.ovrin.test.service", Value(true)}})}};
    ASSERT_TRUE(plist::writeFileAtomically(folder + "/daemon.plist", Value(d), plist::Format::Xml));

    // Nothing is launched: only the executable path varies between peers, while the pid stays 42.
    auto peer = [](const std::string &exe) {
        ipc::PeerIdentity p;
        p.auditToken.pid = 42;
        p.executable = exe;
        return p;
    };
    struct Case {
        const char *what;
        std::string executable, service, entitlement;
        bool holds;
    };
    // In the first row the launcher has the owner entitlement and the service leads to the daemon,
    // which holds com.ovrin.test.daemon, so true. The third row takes the same route but asks for
    // what only the other program holds, so false. The daemon passes on its own entitlement, even
    // for a service without a description.
    const Case cases[] = {
        {"the launcher, for the daemon's service", launcher, "com.ovrin.test.service", "com.ovrin.test.daemon", true},
        {"the launcher, for a service no description names", launcher, "com.ovrin.test.nobody", "com.ovrin.test.daemon",
         false},
        {"the launcher, for what its program does not hold", launcher, "com.ovrin.test.service", "com.ovrin.test.other",
         false},
        {"the daemon itself", daemon, "com.ovrin.test.anything", "com.ovrin.test.daemon", true},
        {"a program that is not the launcher", other, "com.ovrin.test.service", "com.ovrin.test.daemon", false},
        {"a peer the kernel did not show", "", "com.ovrin.test.service", "com.ovrin.test.daemon", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(launch::serviceProgramHasEntitlement(peer(c.executable), c.service, c.entitlement), c.holds) << c.what;
}

}  // namespace
