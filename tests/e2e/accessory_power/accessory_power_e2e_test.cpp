// accylinkd's system power across the real daemons: corvel-devregd runs the
// system's sleep and wake, accycarrierd and accylinkd run as processes, and
// the test drives the registry as its control tool does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/ipc/service_address.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
namespace devreg = platform::devreg;
using namespace std::chrono_literals;

bool listening(const char *service) {
    return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service));
}

bool holds(const Value &reply, const char *key, pid_t pid) {
    const Value *list = reply.get(key);
    if (!list || !list->asArray()) return false;
    for (const Value &v : *list->asArray())
        if (v.intValue(-1) == pid) return true;
    return false;
}

struct Daemon {
    std::string name, log;
    ChildProcess process;
    static Daemon start(const corvel::testing::TempRoot &root, const std::string &name, const std::string &path) {
        Daemon d{name, root.path() + "/" + name + ".log", {}};
        d.process = ChildProcess::start("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", path, d.log});
        return d;
    }
};

class AccessoryPowerEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{ACCYLINKD_PATH,
                     {{"com.ovrin.accycarrierd.transport-client", true}, {devreg::kModifyEntitlement, true}}},
                    {ACCYCARRIERD_PATH, {{"com.ovrin.accylinkd.transport", true}}},
                    {self, {{devreg::kControlEntitlement, true}}}}));
        registry_ = Daemon::start(root_, "corvel-devregd", DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            devreg::mach_port_t master = 0;
            return devreg::IOMasterPort(devreg::MACH_PORT_NULL, &master) == devreg::kIOReturnSuccess;
        }));
        carrier_ = Daemon::start(root_, "accycarrierd", ACCYCARRIERD_PATH);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accycarrierd.nbx"); }));
        link_ = Daemon::start(root_, "accylinkd", ACCYLINKD_PATH);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accylinkd.nbx"); }));
    }
    void TearDown() override {
        if (HasFailure())
            for (const Daemon *d : {&registry_, &carrier_, &link_})
                std::cerr << "--- " << d->name << "'s log ---\n" << readFile(d->log) << "\n";
    }

    corvel::testing::TempRoot root_;
    Daemon registry_, carrier_, link_;
};

TEST_F(AccessoryPowerEndToEndTest, TheSystemsSleepIsAcknowledgedAtOnceAndWakeFollows) {
    const pid_t linkd = link_.process.pid();
    // accylinkd registers for the power messages as it starts: until then a
    // sleep goes by without it.
    Value reply;
    ASSERT_TRUE(waitUntil([&] {
        reply = devreg::control::requestSleep(false, 20.0);
        if (holds(reply, "acknowledged", linkd)) return true;
        devreg::control::requestWake();
        return false;
    }, 20s));
    EXPECT_EQ(reply.get("status")->intValue(-1), devreg::kIOReturnSuccess);
    EXPECT_FALSE(holds(reply, "timedOut", linkd));
    EXPECT_EQ(devreg::control::requestWake().get("status")->intValue(-1), devreg::kIOReturnSuccess);
    // Asleep and awake again, it still answers.
    reply = devreg::control::requestSleep(false, 20.0);
    EXPECT_TRUE(holds(reply, "acknowledged", linkd));
    devreg::control::requestWake();

    for (Daemon *d : {&link_, &carrier_, &registry_}) {
        d->process.signal(SIGTERM);
        auto status = d->process.wait(10s);
        ASSERT_TRUE(status) << d->name;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << d->name << " status " << *status;
    }
}

}  // namespace
