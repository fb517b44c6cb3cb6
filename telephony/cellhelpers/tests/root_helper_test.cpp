// cellprivtool's routines: MIG's size checks and the answers of all eleven,
// the cellular interfaces up and down against a network stand-in served in
// this process, the log capture's path check and the crash folder's
// clearing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/log/system_log_store.h"
#include "platform/paths/paths.h"
#include "platform/urlload/cellular_interfaces.h"
#include "platform/value/plist.h"
#include "telephony/cellhelpers/helper_server_utils.h"
#include "telephony/cellhelpers/root_helper_routines.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace mig = platform::mig;
using namespace telephony;
using platform::Value;
using corvel::testing::readFile;

// Drives the root helper in two ways: MIG requests go through its routine table, and work that
// would run in the background is called directly through its Now functions. Device paths resolve
// into a temporary root, where tests plant files and links and then check what was written,
// removed or left alone. For the interface routine a network service runs in this same process, so
// a request passes through the helper, over IPC, into a simulated set of interfaces that the test
// can inspect.
constexpr uint32_t kFirst = kRootHelperFirstRoutine;

// corvel-networkd's cellular part, in this process; aliases can be refused.
class NetworkStandIn {
  public:
    // Registers under the real service's name, so one of these has to exist before an interface
    // request is sent. Handlers are set before activate() on both the listener and each peer, so
    // no event can arrive without one.
    NetworkStandIn() {
        listener_ = platform::ipc::Listener::create("com.ovrin.corvel-networkd", nullptr);
        EXPECT_TRUE(listener_);
        listener_->setEventHandler([this](const platform::ipc::ListenerEvent &e) {
            // Events that carry no peer announce no connection and need no answer here.
            if (!e.peer) return;
            auto peer = e.peer;
            // The peer stores this handler, so capturing it by shared_ptr would make it own itself
            // and never be freed. The weak pointer is locked for each message instead.
            peer->setEventHandler([this, weak = std::weak_ptr<platform::ipc::Connection>(peer)](const Value &m) {
                auto p = weak.lock();
                Value reply = platform::ipc::createReply(m);
                // A null reply means the message wants no answer; a failed lock means there is no
                // connection left to send it on.
                if (!p || reply.isNull()) return;
                const Value *op = m.get("op");
                // A refusal answers EINVAL without reaching the model, so the address is truly not
                // added. Other operations, such as attach and detach, still pass through, which
                // lets the helper undo its earlier steps.
                Value answer = refuseAliases && op && op->stringValue() == "addAlias"
                                   ? Value(Value::Dictionary{{"errno", Value(int64_t{EINVAL})}})
                                   : model.handle(m);
                // The answer's entries are added to the reply made from the message, not sent on
                // their own, because the reply is what ties the answer to its request.
                for (const auto &[k, v] : *answer.asDictionary()) reply.set(k, v);
                p->send(reply);
            });
            peer->activate();
        });
        listener_->activate();
    }
    ~NetworkStandIn() { listener_->cancel(); }
    platform::urlload::SimulatedCellularInterfaces model;
    // Atomic because the test sets it while the handler may be reading it on another thread.
    std::atomic<bool> refuseAliases{false};

  private:
    std::shared_ptr<platform::ipc::Listener> listener_;
};

class RootHelperTest : public ::testing::Test {
  protected:
    // Takes the full routine number, where a caller adds kFirst itself.
    mig::Message call(uint32_t number, size_t size, const std::function<void(mig::Message &)> &fill = {}) {
        mig::Message m = mig::makeRequest(number, size);
        if (fill) fill(m);
        EXPECT_TRUE(mig::normalizeReceived(m, 0x77));
        return mig::dispatch(table_, m);
    }
    // Five 32-bit words from byte 32 make the 52-byte request. The interface number is signed, so
    // -1 travels as 0xffffffff.
    KernReturn configure(int32_t number, uint32_t local, uint32_t destination, uint32_t mtu, bool up) {
        return mig::replyCode(call(kFirst, 52,
                                   [&](mig::Message &m) {
                                       m.setU32(32, static_cast<uint32_t>(number));
                                       m.setU32(36, local);
                                       m.setU32(40, destination);
                                       m.setU32(44, mtu);
                                       m.setU32(48, up ? 1 : 0);
                                   }),
                              kFirst);
    }
    // Writes the device fact that the log capture consults. The ASSERT leaves only this helper,
    // not the test that called it.
    void allowTracing(bool allowed) {
        fs::create_directories(root_.resolve("/etc/corvel"));
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"),
                                                         Value(Value::Dictionary{{kTracingAllowedFact, Value(allowed)}}),
                                                         platform::plist::Format::Xml));
    }
    corvel::testing::TempRoot root_;
    mig::Subsystem table_ = RootHelperSessionTable();
};

TEST_F(RootHelperTest, EveryRoutineChecksItsSizeAndAnswersItsCode) {
    struct Case {
        uint32_t offset;
        size_t size;
        KernReturn code;
        size_t replySize;
    } cases[] = {
        {2, 24, 0, 36},     {3, 24, 0, 36},    {4, 44, 0, 40}, {5, 1060, 0, 36},  {6, 36, 0, 36},
        {7, 1056, 0, 36},   {8, 1056, 0, 36},  {9, 24, 0, 36}, {10, 40, 5, 36},
    };
    for (const Case &c : cases) {
        mig::Message reply = call(kFirst + c.offset, c.size);
        EXPECT_EQ(mig::replyCode(reply, kFirst + c.offset), c.code) << "+" << c.offset;
        EXPECT_EQ(reply.size(), c.replySize) << "+" << c.offset;
        if (c.replySize == 40) {
            EXPECT_EQ(reply.u32(36), 0u);
        }
        EXPECT_EQ(mig::replyCode(call(kFirst + c.offset, c.size + 4), kFirst + c.offset), mig::kMigBadArguments)
            << "+" << c.offset;
        // The complex bit is added to the bits already there, so the rest of the header stays
        // valid and the bit is what gets refused.
        mig::Message complex = mig::makeRequest(kFirst + c.offset, c.size);
        complex.setU32(0, complex.bits() | mig::kMsghBitsComplex);
        complex.setU32(24, 0);
        ASSERT_TRUE(mig::normalizeReceived(complex, 0x77));
        EXPECT_EQ(mig::replyCode(mig::dispatch(table_, complex), kFirst + c.offset), mig::kMigBadArguments)
            << "+" << c.offset;
    }
    // Offsets 0 and 1 aren't in the table because they need real arguments. 36 bytes is too short
    // for either.
    for (uint32_t offset : {0u, 1u})
        EXPECT_EQ(mig::replyCode(call(kFirst + offset, 36), kFirst + offset), mig::kMigBadArguments);
    EXPECT_EQ(mig::replyCode(call(kFirst + 11, 24), kFirst + 11), mig::kMigBadId);
    // Some requests above may leave work running. It has to finish before the fixture removes the
    // temporary root under it.
    RootHelperWaitForBackgroundWork();
}

TEST_F(RootHelperTest, AConsoleWriteLongerThanItsArrayAnswersFive) {
    // The text array starts at 32 and is 1024 bytes long, so its length is at 1056. The message
    // has its full size and only the stated length is one too many, 1025; the console file must
    // not even be created.
    mig::Message reply = call(kFirst + 1, 1060, [](mig::Message &m) { m.setU32(1056, 1025); });
    EXPECT_EQ(mig::replyCode(reply, kFirst + 1), mig::kKernFailure);
    EXPECT_FALSE(fs::exists(root_.resolve(kConsolePath)));
}

TEST_F(RootHelperTest, CellularInterfacesComeUpAndGoDownAndFailuresAreUndone) {
    // Must be running before the first configure call, which reaches it over IPC. The test then
    // looks at the model directly.
    NetworkStandIn network;
    auto &model = network.model;
    // Up: attached, the address with a /32 mask, the MTU.
    EXPECT_EQ(configure(1, 0x0200000a, 0x0100000a, 1400, true), 0);
    // The number picks the interface by name: 1 is pdp_ip1.
    EXPECT_TRUE(model.isAttached("pdp_ip1"));
    EXPECT_EQ(model.mtu("pdp_ip1"), 1400u);
    ASSERT_EQ(model.addresses().size(), 1u);
    EXPECT_EQ(model.addresses()[0],
              (platform::urlload::CellularAddress{"pdp_ip1", 0x0200000a, 0x0100000a, 0xffffffffu}));
    // Down: the address goes, then the protocol.
    EXPECT_EQ(configure(1, 0, 0, 0, false), 0);
    EXPECT_FALSE(model.isAttached("pdp_ip1"));
    EXPECT_TRUE(model.addresses().empty());
    // Down without addresses: only the protocol is detached.
    ASSERT_EQ(model.attachIPv4("pdp_ip2"), 0);
    // pdp_ip2 was attached through the model and never given an address, so taking it down must
    // not fail for want of one.
    EXPECT_EQ(configure(2, 0, 0, 0, false), 0);
    EXPECT_FALSE(model.isAttached("pdp_ip2"));
    EXPECT_EQ(configure(2, 0, 0, 0, false), mig::kKernFailure);  // nothing to detach
    // An MTU the interface refuses: address gone and protocol detached again.
    model.setRefusesMTU(true);
    // The MTU is refused after the protocol and the address are in place, so the helper has to
    // take both back. Without that the interface would stay half configured.
    EXPECT_EQ(configure(0, 0x0300000a, 0x0100000a, 1400, true), mig::kKernFailure);
    EXPECT_FALSE(model.isAttached("pdp_ip0"));
    EXPECT_TRUE(model.addresses().empty());
    model.setRefusesMTU(false);
    // A refused alias leaves no protocol attached either.
    network.refuseAliases = true;
    EXPECT_EQ(configure(0, 0x0300000a, 0x0100000a, 1400, true), mig::kKernFailure);
    EXPECT_FALSE(model.isAttached("pdp_ip0"));
    network.refuseAliases = false;
    // Numbers and MTUs out of range touch nothing.
    for (auto [number, mtu] : {std::pair{-1, 1400u}, std::pair{8, 1400u}, std::pair{0, 0u}, std::pair{0, 100000u}})
        EXPECT_EQ(configure(number, 0x0300000a, 0x0100000a, mtu, true), mig::kKernFailure) << number << " " << mtu;
    // Both cases with a bad MTU name interface 0, so an attach made before the range check and not
    // undone would show here.
    EXPECT_FALSE(model.isAttached("pdp_ip0"));
}

TEST_F(RootHelperTest, TheCaptureWritesOnlyInsideTheWirelessHomeAndOnlyWhenTracingIsAllowed) {
    fs::create_directories(root_.resolve(platform::log::kSystemLogStoreFolder));
    // The wireless home already mapped into the temporary root. The requests below use the device
    // form, /var/wireless/..., and the capture adds .log: Logs/state becomes state.log in this
    // folder.
    const std::string home = _GetWirelessUserDirectory();
    fs::create_directories(home + "/Logs");
    // Has to be logged before the captures, since they write out what the store already holds.
    platform::log::syslog(platform::log::kPriorityNotice, "a stored line");
    platform::log::MemorySink sink;

    allowTracing(false);
    RootHelperSaveSystemLogNow("/var/wireless/Logs/state");
    EXPECT_FALSE(fs::exists(home + "/Logs/state.log"));
    // With tracing off nothing is logged either, not even the message for a failed save.
    EXPECT_EQ(sink.count("syslog during Q00T"), 0u);

    allowTracing(true);
    RootHelperSaveSystemLogNow("/var/wireless/Logs/state");
    const std::string text = readFile(home + "/Logs/state.log");
    // The process id is part of the expected text, so the line must be the one logged by this run.
    EXPECT_NE(text.find(":" + std::to_string(::getpid()) + "): a stored line\n"), std::string::npos) << text;
    EXPECT_EQ(fs::status(home + "/Logs/state.log").permissions(), fs::perms(0600));
    EXPECT_TRUE(sink.contains("Syslog written out during Q00T state reporting ("));

    // Outside, through "..", or through a link: nothing written anywhere.
    fs::create_directories(root_.resolve("/var/mobile"));
    std::ofstream(root_.resolve("/var/mobile/target.log")) << "untouched";
    fs::create_symlink(root_.resolve("/var/mobile/target.log"), home + "/Logs/linked.log");
    fs::create_symlink(root_.resolve("/var/mobile"), home + "/Logs/away");
    // Drops the messages of the successful capture, so that the count after the loop covers these
    // five paths only.
    sink.clear();
    // In order: a path outside, one that leaves through "..", one whose .log file is a link, one
    // through a linked folder, and one in a folder that doesn't exist. Each must log one failure,
    // hence the 5.
    for (const char *path : {"/var/mobile/x", "/var/wireless/../mobile/y", "/var/wireless/Logs/linked",
                             "/var/wireless/Logs/away/z", "/var/wireless/Logs/missing/w"})
        RootHelperSaveSystemLogNow(path);
    EXPECT_EQ(sink.count("Could not save syslog during Q00T state reporting"), 5u);
    EXPECT_EQ(readFile(root_.resolve("/var/mobile/target.log")), "untouched");
    for (const char *name : {"x.log", "y.log", "z.log"}) EXPECT_FALSE(fs::exists(root_.resolve("/var/mobile/") + name));

    // A second name of a file kept elsewhere is not this folder's to empty.
    fs::create_hard_link(root_.resolve("/var/mobile/target.log"), home + "/Logs/hard.log");
    // The path is inside the home and isn't a symbolic link, so the checks tried above would let
    // it pass. Opening it with truncation would empty target.log, which shares its data.
    RootHelperSaveSystemLogNow("/var/wireless/Logs/hard");
    EXPECT_EQ(readFile(root_.resolve("/var/mobile/target.log")), "untouched");
}

TEST_F(RootHelperTest, ClearingTheCrashFolderRemovesATreeButLeavesALink) {
    const std::string folder = root_.resolve(kBasebandCrashDirectory);
    fs::create_directories(folder + "/deep");
    std::ofstream(folder + "/deep/report.ips") << "crash";
    fs::create_directories(root_.resolve("/elsewhere"));
    std::ofstream(root_.resolve("/elsewhere/keep")) << "keep";
    // A link deep in the tree: the clearing removes the link itself and must not descend into what
    // it points to.
    fs::create_symlink(root_.resolve("/elsewhere"), folder + "/deep/escape");
    RootHelperClearBasebandCrashDirectoryNow();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(readFile(root_.resolve("/elsewhere/keep")), "keep");

    // The clearing above removed the folder, so its name is free for a link. A link in the
    // folder's own place is left as it is, unlike one found inside the tree.
    fs::create_symlink(root_.resolve("/elsewhere"), folder);
    RootHelperClearBasebandCrashDirectoryNow();
    EXPECT_TRUE(fs::is_symlink(folder));
    EXPECT_EQ(readFile(root_.resolve("/elsewhere/keep")), "keep");
}

// The folders above the crash folder are the wireless account's: one it
// swaps for a link leads the clearing nowhere else.
TEST_F(RootHelperTest, ClearingTheCrashFolderRemovesNothingThroughALinkAboveIt) {
    const std::string folder = root_.resolve(kBasebandCrashDirectory);
    const std::string above = fs::path(folder).parent_path();
    // Only the folders above the parent are made, so that the parent's own name is free to become
    // a link.
    fs::create_directories(fs::path(above).parent_path());
    fs::create_directories(root_.resolve("/elsewhere/Baseband"));
    std::ofstream(root_.resolve("/elsewhere/Baseband/keep")) << "keep";
    fs::create_symlink(root_.resolve("/elsewhere"), above);
    RootHelperClearBasebandCrashDirectoryNow();
    // The crash folder's path now leads through the link into /elsewhere. Refusing links only in
    // the last part of the path wouldn't protect this file; the parts above it count as well.
    EXPECT_EQ(readFile(root_.resolve("/elsewhere/Baseband/keep")), "keep");
    EXPECT_TRUE(fs::is_symlink(above));
}

}  // namespace
