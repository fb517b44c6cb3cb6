/*
 * Runs the registry's devices over a fake outbox and a data root in a temporary folder. A device
 * is made over a registry, and attach() publishes its entry and returns the id. Requests go
 * through ask() as callers with different entitlements, and the tests check the reply's status and
 * the entry's properties; control requests and the secure element's and flash controller's calls
 * go straight to the device. Kept state lives in files under the root, so a restart means a new
 * registry first, then a new device over it, then attach() again for a new id.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/devreg/server/builtin_devices.h"
#include "platform/devreg/tests/fake_outbox.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

using namespace devreg_test;
namespace p = platform::devreg::protocol;
namespace fs = std::filesystem;

Value::Dictionary setRequest(uint64_t id, Value::Dictionary properties) {
    return {{p::kOp, Value(p::kOpSetProperties)}, {p::kId, Value(id)}, {p::kProperties, Value(std::move(properties))}};
}

// A missing entry and a missing property both give a null value, so an isNull() check alone cannot
// tell a deleted variable from a wrong id.
Value propertyOf(Registry &registry, uint64_t id, const std::string &key) {
    const auto *props = registry.properties(id);
    if (!props) return {};
    auto it = props->find(key);
    return it != props->end() ? it->second : Value();
}

// Members are built in this order: the temporary root first, then the outbox, then the registry
// made over that outbox. The registry sits behind a pointer so that restart() can replace it while
// the files under the root stay.
class DevicesTest : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root;
    FakeOutbox outbox;
    std::unique_ptr<Registry> registry = std::make_unique<Registry>(outbox);
    Caller plain = makeCaller(1);
    // The two entitled callers hold one entitlement each, so a test can show that one does not
    // stand in for the other.
    Caller nvramWriter = makeCaller(2, {kNVRAMWriteEntitlement});
    Caller modifier = makeCaller(3, {kModifyEntitlement});

    // A fresh registry and device over the same data root: a daemon restart.
    void restart() {
        registry = std::make_unique<Registry>(outbox);
    }
};

TEST_F(DevicesTest, NVRAMKeepsVariablesAsFirmwareDoesAndOnlyForWriters) {
    auto nvram = std::make_unique<NVRAMDevice>(*registry);
    uint64_t options = nvram->attach();
    EXPECT_EQ(registry->entryFromPath(kIODeviceTreeOptionsPath), options);
    // The store is a resource once it is up.
    auto resources = registry->matching(Value(Value::Dictionary{{"IOProviderClass", Value("IOResources")},
                                                                {"IOResourceMatch", Value(kIONVRAMResource)}}));
    EXPECT_EQ(resources.size(), 1u);

    Value::Dictionary vars{{"oblit-begins", Value("OblitType: ObliterationTypeMarkStart. No reason given.")},
                           {"auto-boot", Value(Bytes{'f', 'a', 'l', 's', 'e'})},
                           {"flag", Value(true)},
                           {"count", Value(-3)}};
    EXPECT_EQ(statusOf(ask(*registry, plain, setRequest(options, vars))), kIOReturnNotPrivileged);
    // Changing other entries is not enough to change NVRAM.
    EXPECT_EQ(statusOf(ask(*registry, modifier, setRequest(options, vars))), kIOReturnNotPrivileged);
    ASSERT_EQ(statusOf(ask(*registry, nvramWriter, setRequest(options, vars))), kIOReturnSuccess);

    // A string reads back as its bytes, the rest as given.
    std::string text = "OblitType: ObliterationTypeMarkStart. No reason given.";
    EXPECT_EQ(propertyOf(*registry, options, "oblit-begins"), Value(Bytes(text.begin(), text.end())));
    EXPECT_EQ(propertyOf(*registry, options, "flag"), Value(true));
    EXPECT_EQ(propertyOf(*registry, options, "count"), Value(-3));

    // These sets come from the entitled writer, so the status is about their contents: a wrong
    // kind of value or a bad name gives kIOReturnBadArgument, a value one byte over the limit
    // kIOReturnNoSpace.
    struct Refused {
        Value::Dictionary set;
        IOReturn status;
    } refused[] = {
        {{{"dict", Value::dictionary()}}, kIOReturnBadArgument},
        {{{"real", Value(1.5)}}, kIOReturnBadArgument},
        {{{std::string(kMaxNameLength + 1, 'n'), Value("x")}}, kIOReturnBadArgument},
        {{{"ctl\x01", Value("x")}}, kIOReturnBadArgument},
        {{{"big", Value(Bytes(kMaxNVRAMValueSize + 1))}}, kIOReturnNoSpace},
        {{{kIONVRAMDeletePropertyKey, Value(5)}}, kIOReturnBadArgument},
        // One bad key refuses the whole set.
        {{{"fine", Value("x")}, {"bad", Value(Value::Array{})}}, kIOReturnBadArgument},
    };
    for (const auto &r : refused) EXPECT_EQ(statusOf(ask(*registry, nvramWriter, setRequest(options, r.set))), r.status);
    // "fine" would be valid by itself; its absence shows that nothing of a refused set is stored.
    EXPECT_TRUE(propertyOf(*registry, options, "fine").isNull());

    // The whole store is bounded.
    IOReturn last = kIOReturnSuccess;
    // Each value is as large as a single one may be, so only the total can refuse it. The loop
    // stops at the first refusal; if all 20 fitted, last would still be success and the check
    // after the loop would fail.
    for (int i = 0; i < 20 && last == kIOReturnSuccess; ++i)
        last = statusOf(ask(*registry, nvramWriter,
                            setRequest(options, {{"fill" + std::to_string(i), Value(Bytes(kMaxNVRAMValueSize))}})));
    EXPECT_EQ(last, kIOReturnNoSpace);

    // Delete by name, and the sync properties are taken.
    ASSERT_EQ(statusOf(ask(*registry, nvramWriter, setRequest(options, {{kIONVRAMDeletePropertyKey, Value("flag")}}))),
              kIOReturnSuccess);
    EXPECT_TRUE(propertyOf(*registry, options, "flag").isNull());
    EXPECT_EQ(statusOf(ask(*registry, nvramWriter, setRequest(options, {{kIONVRAMSyncNowPropertyKey, Value("count")}}))),
              kIOReturnSuccess);
    EXPECT_EQ(statusOf(ask(*registry, nvramWriter,
                           setRequest(options, {{kIONVRAMForceSyncNowPropertyKey, Value(Bytes{'Y', 'E', 'S'})}}))),
              kIOReturnSuccess);
    // The sync key is a command, not a variable: the set succeeds, but nothing is stored under its
    // name.
    EXPECT_TRUE(propertyOf(*registry, options, kIONVRAMForceSyncNowPropertyKey).isNull());

    // After a restart the variables are there.
    restart();
    nvram = std::make_unique<NVRAMDevice>(*registry);
    options = nvram->attach();
    EXPECT_EQ(propertyOf(*registry, options, "oblit-begins"), Value(Bytes(text.begin(), text.end())));
    EXPECT_EQ(propertyOf(*registry, options, "count"), Value(-3));
    // The deletion has to reach the file too, or the restart would bring the variable back.
    EXPECT_TRUE(propertyOf(*registry, options, "flag").isNull());
}

TEST_F(DevicesTest, NVRAMNeverReportsAFailedWriteAndNeverReadsAHalfWrittenOne) {
    auto nvram = std::make_unique<NVRAMDevice>(*registry);
    uint64_t options = nvram->attach();
    ASSERT_EQ(statusOf(ask(*registry, nvramWriter, setRequest(options, {{"kept", Value("1")}}))), kIOReturnSuccess);
    std::string file = paths::resolve(kNVRAMFile);

    // A writer that died mid-write leaves its temporary file; it is never read.
    std::ofstream(fs::path(file).parent_path() / ".nvram.plist.AbC123") << "<?xml version=\"1.0\"?><plist><dict><key>kept</key>";

    // The store cannot be written: the set fails and nothing changes.
    fs::remove(file);
    // A folder in the file's place makes the write fail for root as well, which permission bits
    // would not.
    fs::create_directory(file);
    EXPECT_EQ(statusOf(ask(*registry, nvramWriter, setRequest(options, {{"kept", Value("2")}}))), kIOReturnIOError);
    // The old value still shows: a value that was not written must not appear in the registry,
    // since a restart would lose it.
    EXPECT_EQ(propertyOf(*registry, options, "kept"), Value(Bytes{'1'}));
    fs::remove(file);
    ASSERT_EQ(statusOf(ask(*registry, nvramWriter, setRequest(options, {{"kept", Value("3")}}))), kIOReturnSuccess);

    restart();
    nvram = std::make_unique<NVRAMDevice>(*registry);
    options = nvram->attach();
    EXPECT_EQ(propertyOf(*registry, options, "kept"), Value(Bytes{'3'}));

    // A store that does not parse is moved aside, not lost, and NVRAM starts empty.
    restart();
    { std::ofstream(file, std::ios::trunc) << "not a property list"; }
    // The broken file was put in place after the restart and before this device is made, so this
    // device is the one that meets it.
    nvram = std::make_unique<NVRAMDevice>(*registry);
    options = nvram->attach();
    EXPECT_TRUE(propertyOf(*registry, options, "kept").isNull());
    EXPECT_EQ(corvel::testing::readFile(file + ".bad"), "not a property list");
}

TEST_F(DevicesTest, EffaceableStorageSlots) {
    auto storage = std::make_unique<EffaceableStorageDevice>(*registry);
    uint64_t id = storage->attach();
    auto found = registry->matching(Value(Value::Dictionary{{"IOProviderClass", Value("OvrinEffaceableStorage")}}));
    ASSERT_EQ(found, std::vector<uint64_t>{id});

    Caller reader = makeCaller(1);
    Caller keeper = makeCaller(3, {kModifyEntitlement});
    // Opens the storage for a caller and returns the connection number. Opening needs no
    // entitlement, as the reader gets through too; it is the load and store calls below that
    // refuse the reader.
    auto openFor = [&](const Caller &c) {
        Value r = ask(*registry, c, {{p::kOp, Value(p::kOpOpen)}, {p::kId, Value(id)}, {p::kType, Value(0)}});
        EXPECT_EQ(statusOf(r), kIOReturnSuccess);
        return r.get(p::kConnect)->uintValue();
    };
    EXPECT_EQ(statusOf(ask(*registry, reader, {{p::kOp, Value(p::kOpOpen)}, {p::kId, Value(id)}, {p::kType, Value(1)}})),
              kIOReturnUnsupported);
    uint64_t readConnect = openFor(reader), keepConnect = openFor(keeper);
    // The slot is the call's single scalar and in holds the bytes to store; capacity is the room
    // for bytes in the reply. One scalar is asked back, which for a load is the size of the slot's
    // contents.
    auto call = [&](const Caller &c, uint64_t connect, uint32_t selector, uint64_t slot, Bytes in, uint64_t capacity) {
        return ask(*registry, c, {{p::kOp, Value(p::kOpCall)}, {p::kConnect, Value(connect)}, {p::kSelector, Value(selector)},
                                  {p::kScalars, Value(Value::Array{Value(slot)})}, {p::kStructure, Value(std::move(in))},
                                  {p::kScalarOutputs, Value(1)}, {p::kStructureOutputSize, Value(capacity)}});
    };
    constexpr uint64_t kBag1 = 0x42414731;
    Bytes wipeInfo(52, 0xA5);
    EXPECT_EQ(statusOf(call(keeper, keepConnect, kEffaceableLoad, kBag1, {}, 52)), kIOReturnNotFound);
    EXPECT_EQ(statusOf(call(reader, readConnect, kEffaceableStore, kBag1, wipeInfo, 0)), kIOReturnNotPrivileged);
    ASSERT_EQ(statusOf(call(keeper, keepConnect, kEffaceableStore, kBag1, wipeInfo, 0)), kIOReturnSuccess);
    // A slot's bytes are a key: a process without the entitlement reads none.
    EXPECT_EQ(statusOf(call(reader, readConnect, kEffaceableLoad, kBag1, {}, 52)), kIOReturnNotPrivileged);
    Value loaded = call(keeper, keepConnect, kEffaceableLoad, kBag1, {}, 52);
    ASSERT_EQ(statusOf(loaded), kIOReturnSuccess);
    EXPECT_EQ(*loaded.get(p::kStructure)->asData(), wipeInfo);
    EXPECT_EQ(*loaded.get(p::kScalars), Value(Value::Array{Value(52)}));
    // The slot holds 52 bytes: room for 52 was enough above, and 51 gives an error instead of a
    // cut-off key.
    EXPECT_EQ(statusOf(call(keeper, keepConnect, kEffaceableLoad, kBag1, {}, 51)), kIOReturnNoSpace);
    EXPECT_EQ(statusOf(call(keeper, keepConnect, kEffaceableStore, kBag1, Bytes(kMaxEffaceableSlotSize + 1), 0)),
              kIOReturnBadArgument);
    // Storing no bytes is not a way to clear a slot; that has its own selector.
    EXPECT_EQ(statusOf(call(keeper, keepConnect, kEffaceableStore, kBag1, {}, 0)), kIOReturnBadArgument);
    EXPECT_EQ(statusOf(call(keeper, keepConnect, 9, kBag1, {}, 0)), kIOReturnUnsupported);

    // Kept in an owner-only file across a restart; effacing makes it gone.
    struct stat st {};
    ASSERT_EQ(::stat(paths::resolve(kEffaceableFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(paths::resolve(kStateFolder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    restart();
    storage = std::make_unique<EffaceableStorageDevice>(*registry);
    id = storage->attach();
    // The earlier connection belonged to the registry that is gone, so the storage is opened
    // again.
    keepConnect = openFor(keeper);
    // With room for 64, the reply still has just the 52 stored bytes, without padding.
    EXPECT_EQ(*call(keeper, keepConnect, kEffaceableLoad, kBag1, {}, 64).get(p::kStructure)->asData(), wipeInfo);
    EXPECT_EQ(statusOf(call(keeper, keepConnect, kEffaceableClear, kBag1, {}, 0)), kIOReturnSuccess);
    EXPECT_EQ(statusOf(call(keeper, keepConnect, kEffaceableLoad, kBag1, {}, 64)), kIOReturnNotFound);
    EXPECT_EQ(statusOf(call(keeper, keepConnect, kEffaceableClear, kBag1, {}, 0)), kIOReturnNotFound);
}

TEST_F(DevicesTest, PowerSourceChangesAreCheckedKeptAndAnnounced) {
    auto battery = std::make_unique<PowerSourceDevice>(*registry);
    // The level given here is a starting value. The attach() after the restart below passes none,
    // so the 40 found there comes from the kept state.
    uint64_t id = battery->attach({{"CurrentCapacity", Value(80)}});
    EXPECT_EQ(propertyOf(*registry, id, "CurrentCapacity"), Value(80));
    EXPECT_EQ(propertyOf(*registry, id, "FullyCharged"), Value(false));
    ask(*registry, plain, {{p::kOp, Value(p::kOpAddInterest)}, {p::kToken, Value(1)}, {p::kId, Value(id)},
                           {p::kInterest, Value(kIOGeneralInterest)}});

    // The rows share one battery, which starts without external power. Charging alone is therefore
    // refused, while the last row brings power and charging in one request and passes, so a
    // request is judged by the state it leads to.
    struct Change {
        Value::Dictionary request;
        IOReturn status;
    } changes[] = {
        {{{"level", Value(101)}}, kIOReturnBadArgument},
        {{{"level", Value(-1)}}, kIOReturnBadArgument},
        {{{"charging", Value(true)}}, kIOReturnBadArgument},  // no external power
        {{{"maxCapacity", Value(0)}}, kIOReturnBadArgument},
        {{{"level", Value("half")}}, kIOReturnBadArgument},
        {{{"external", Value(true)}, {"charging", Value(true)}, {"level", Value(40)}}, kIOReturnSuccess},
    };
    for (const auto &c : changes) EXPECT_EQ(battery->control(Value(c.request)), c.status) << Value(c.request).description();
    EXPECT_EQ(propertyOf(*registry, id, "CurrentCapacity"), Value(40));
    EXPECT_EQ(propertyOf(*registry, id, "IsCharging"), Value(true));
    auto messages = outbox.eventsFor(1, p::kEventInterest);
    // Six requests, one message: the five refused ones announced nothing.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].get(p::kMessage)->uintValue(), kIOPMMessageBatteryStatusHasChanged);

    // Unplugged, it stops charging.
    EXPECT_EQ(battery->control(Value(Value::Dictionary{{"external", Value(false)}})), kIOReturnSuccess);
    // The request named only external. Charging without external power is a state the device
    // refuses above, so it has to clear IsCharging itself.
    EXPECT_EQ(propertyOf(*registry, id, "IsCharging"), Value(false));

    // The charge settings are for entitled callers; other keys are not settable.
    EXPECT_EQ(statusOf(ask(*registry, plain, setRequest(id, {{"ChargePowerPath", Value(0)}}))), kIOReturnNotPrivileged);
    // The keys take different kinds of value: numbers for the first two, a boolean for the third,
    // which is why 1 is refused for the third further down.
    EXPECT_EQ(statusOf(ask(*registry, modifier, setRequest(id, {{"ChargePowerPath", Value(0)},
                                                                {"ChargeLimitVoltage", Value(4200)},
                                                                {"ChargeLimitTBATMAX50", Value(true)}}))),
              kIOReturnSuccess);
    EXPECT_EQ(statusOf(ask(*registry, modifier, setRequest(id, {{"CurrentCapacity", Value(100)}}))), kIOReturnUnsupported);
    EXPECT_EQ(statusOf(ask(*registry, modifier, setRequest(id, {{"ChargeLimitTBATMAX50", Value(1)}}))), kIOReturnBadArgument);

    restart();
    battery = std::make_unique<PowerSourceDevice>(*registry);
    id = battery->attach({});
    EXPECT_EQ(propertyOf(*registry, id, "CurrentCapacity"), Value(40));
    EXPECT_EQ(propertyOf(*registry, id, "ChargeLimitVoltage"), Value(4200));
}

TEST_F(DevicesTest, PMUAndBacklightAreFoundByTheirPropertiesAndSetOnlyAsTheyAllow) {
    auto pmu = std::make_unique<PMUDevice>(*registry);
    uint64_t pmuId = pmu->attach();
    auto backlight = std::make_unique<BacklightDevice>(*registry);
    uint64_t backlightId = backlight->attach();

    // Found as their callers look for them.
    auto pmuFound = registry->matching(Value(Value::Dictionary{
        {"IOProviderClass", Value("IOService")},
        {"IOPropertyMatch", Value(Value::Dictionary{{"IOPMUBootErrorClear", Value(uint64_t{0})}})}}));
    // Both devices were attached before either search, so a single id in the result shows that the
    // property picks out the right one.
    EXPECT_EQ(pmuFound, std::vector<uint64_t>{pmuId});
    auto lightFound = registry->matching(
        Value(Value::Dictionary{{"IOPropertyMatch", Value(Value::Dictionary{{"backlight-control", Value(true)}})}}));
    EXPECT_EQ(lightFound, std::vector<uint64_t>{backlightId});

    EXPECT_EQ(statusOf(ask(*registry, modifier, setRequest(pmuId, {{"IOPMUBootForcePrecharge", Value(true)}}))),
              kIOReturnSuccess);
    EXPECT_EQ(statusOf(ask(*registry, modifier, setRequest(pmuId, {{"IOPMUBootForceThermalTrap", Value(1)}}))),
              kIOReturnBadArgument);
    // This property can be matched on but not set. kIOReturnUnsupported is about the key, while
    // kIOReturnBadArgument just above was about the kind of value.
    EXPECT_EQ(statusOf(ask(*registry, modifier, setRequest(pmuId, {{"IOPMUBootErrorClear", Value(1)}}))),
              kIOReturnUnsupported);
    EXPECT_EQ(statusOf(ask(*registry, modifier, setRequest(backlightId, {{"brightness", Value(32768)}}))),
              kIOReturnSuccess);
    EXPECT_EQ(propertyOf(*registry, backlightId, "brightness"), Value(32768));
    EXPECT_EQ(statusOf(ask(*registry, modifier, setRequest(backlightId, {{"brightness", Value(70000)}}))),
              kIOReturnBadArgument);
    // The brightness curve: level 1 at start, 0 to 2 settable.
    EXPECT_EQ(propertyOf(*registry, backlightId, "brightness-curve-level"), Value(1));
    EXPECT_EQ(statusOf(ask(*registry, modifier, setRequest(backlightId, {{"brightness-curve-level", Value(2)}}))),
              kIOReturnSuccess);
    EXPECT_EQ(propertyOf(*registry, backlightId, "brightness-curve-level"), Value(2));
    EXPECT_EQ(statusOf(ask(*registry, modifier, setRequest(backlightId, {{"brightness-curve-level", Value(3)}}))),
              kIOReturnBadArgument);
    // A string is refused even though its text is a level in range; nothing is converted.
    EXPECT_EQ(statusOf(ask(*registry, modifier, setRequest(backlightId, {{"brightness-curve-level", Value("1")}}))),
              kIOReturnBadArgument);

    // The boot properties are there at the next start.
    restart();
    pmu = std::make_unique<PMUDevice>(*registry);
    pmuId = pmu->attach();
    EXPECT_EQ(propertyOf(*registry, pmuId, "IOPMUBootForcePrecharge"), Value(true));
}

}  // namespace

#include "platform/devreg/server/secure_element_device.h"

namespace {

// Selector 1 makes a slot and selector 2 derives bytes from one. In their answers scalar 0 is the
// error and scalar 1 the status word, 0x9000 when the call worked. The control stages faults in
// these two scalars, and the slots must outlive the device object through the state file.
TEST_F(DevicesTest, TheSecureElementAnswersItsSessionsAndTakesItsFaultsFromTheControl) {
    SecureElementDevice element(*registry);
    const uint64_t entry = element.attach();
    ASSERT_EQ(element.open(entry, 0, modifier), kIOReturnSuccess);
    EXPECT_EQ(element.open(entry, 1, modifier), kIOReturnUnsupported);
    // Goes to the device without the registry in between: the entry, connection number 1 and the
    // caller are filled in here, so a test names only the selector and its input.
    auto call = [&](uint32_t selector, std::vector<uint64_t> scalars, Bytes structure = {}) {
        CallArgs a;
        a.selector = selector;
        a.scalars = std::move(scalars);
        a.structure = std::move(structure);
        return element.call(entry, 1, a, modifier);
    };
    CallResult allocated = call(1, {2, 0xEE});
    ASSERT_EQ(allocated.status, kIOReturnSuccess);
    ASSERT_EQ(allocated.scalars.size(), 3u);
    EXPECT_EQ(allocated.scalars[1], 0x9000u);
    EXPECT_EQ(allocated.structure.size(), 16u);
    CallResult derived = call(2, {2}, Bytes(32, 1));
    EXPECT_EQ(derived.scalars.at(1), 0x9000u);
    EXPECT_EQ(derived.structure.size(), 32u);
    const Bytes firstDerived = derived.structure;
    CallResult data = call(6, {});
    ASSERT_EQ(data.scalars.size(), 5u);
    EXPECT_EQ(data.structure.at(2), 2);
    EXPECT_EQ(data.scalars[4], 0xEEu);  // no update authorised
    // 256 is past the slot numbers the element takes. That is an error of the call itself, so it
    // shows in status and not as a status word in the scalars.
    EXPECT_EQ(call(1, {256, 0xEE}).status, kIOReturnBadArgument);
    EXPECT_EQ(call(9, {}).status, kIOReturnUnsupported);

    // The fault is staged by name: derive then answers with this error in scalar 0 and this status
    // in scalar 1, until "clear" names it.
    EXPECT_EQ(element.control(Value(Value::Dictionary{{"fault", Value("derive")}, {"error", Value(3)}, {"status", Value(0x6A80)}})),
              kIOReturnSuccess);
    derived = call(2, {2}, Bytes(32, 1));
    EXPECT_EQ(derived.scalars.at(0), 3u);
    EXPECT_EQ(derived.scalars.at(1), 0x6A80u);
    EXPECT_EQ(element.control(Value(Value::Dictionary{{"clear", Value("derive")}})), kIOReturnSuccess);
    EXPECT_EQ(call(2, {2}, Bytes(32, 1)).scalars.at(1), 0x9000u);
    EXPECT_EQ(element.control(Value(Value::Dictionary{{"fault", Value("nothing")}, {"status", Value(1)}})),
              kIOReturnBadArgument);
    EXPECT_EQ(element.control(Value(Value::Dictionary{{"refuseSessions", Value(true)}, {"bootHistory", Value(Value::Array{Value(4)})}})),
              kIOReturnSuccess);
    // Refusing sessions stops new opens only: the call after this still answers, with the 4 from
    // bootHistory in scalar 2.
    EXPECT_EQ(element.open(entry, 0, modifier), kIOReturnNotPermitted);
    CallResult info = call(7, {});
    ASSERT_EQ(info.scalars.size(), 4u);
    EXPECT_EQ(info.scalars[2], 4u);
    EXPECT_EQ(call(8, {}).scalars.at(0), 0u);

    // A restart of the registry finds the element's slots as they were.
    restart();
    SecureElementDevice again(*registry);
    const uint64_t entry2 = again.attach();
    CallArgs derive;
    derive.selector = 2;
    derive.scalars = {2};
    derive.structure = Bytes(32, 1);
    CallResult same = again.call(entry2, 1, derive, modifier);
    EXPECT_EQ(same.scalars.at(1), 0x9000u);
    // The same input on slot 2 has to give the same bytes as before the restart, or anything
    // protected with them would be lost.
    EXPECT_EQ(same.structure, firstDerived);
    // A state file that is no element's is moved aside.
    restart();
    {
        std::ofstream(platform::paths::resolve(kSecureElementFile)) << "garbage";
    }
    SecureElementDevice fresh(*registry);
    fresh.attach();
    EXPECT_TRUE(fs::exists(platform::paths::resolve(kSecureElementFile) + ".bad"));
}

// A change counts only if it reaches the state file. The test blocks the file, tries to make a
// slot, delete a slot and set two counters, then frees the path and probes what the element holds.
TEST_F(DevicesTest, TheSecureElementMakesNoChangeItsMemoryCannotKeep) {
    SecureElementDevice element(*registry);
    const uint64_t entry = element.attach();
    auto call = [&](uint32_t selector, std::vector<uint64_t> scalars) {
        CallArgs a;
        a.selector = selector;
        a.scalars = std::move(scalars);
        return element.call(entry, 1, a, modifier);
    };
    ASSERT_EQ(call(1, {2, 0xEE}).scalars.at(1), 0x9000u);
    // Scalars 2 and 3 of selector 6 are the write count and its limit, noted here before anything
    // is refused.
    const uint64_t writes = call(6, {}).scalars.at(2), limit = call(6, {}).scalars.at(3);
    // The state file cannot be replaced: a folder holds its place.
    const std::string file = platform::paths::resolve(kSecureElementFile);
    fs::remove(file);
    // The folder has something in it, so neither a rename over it nor a plain remove can clear the
    // way for a file.
    fs::create_directories(file + "/held");
    EXPECT_EQ(call(1, {3, 0xEE}).status, kIOReturnIOError);
    EXPECT_EQ(call(5, {2}).status, kIOReturnIOError);
    EXPECT_EQ(element.control(Value(Value::Dictionary{{"writeCount", Value(writes + 40)},
                                                      {"writeLimit", Value(limit + 7)}})),
              kIOReturnIOError);
    // A call that changes nothing still answers.
    EXPECT_EQ(call(5, {7}).status, kIOReturnSuccess);
    // The delete just before named slot 7, which was never made, so there was nothing to write;
    // reading the data needs no write either.
    EXPECT_EQ(call(6, {}).status, kIOReturnSuccess);
    // Neither the refused write count nor the limit was set.
    EXPECT_EQ(call(6, {}).scalars.at(2), writes);
    EXPECT_EQ(call(6, {}).scalars.at(3), limit);
    fs::remove_all(file);
    // Slot 2 was never deleted and slot 3 never made.
    EXPECT_EQ(call(1, {2, 0xEE}).scalars.at(1), 0x6A86u);
    // Making a slot tells what is there: 0x6A86 for slot 2 because it still exists, 0x9000 for
    // slot 3 because the refused attempt left none behind. Had the refused calls taken effect in
    // memory, the two answers would be swapped.
    EXPECT_EQ(call(1, {3, 0xEE}).scalars.at(1), 0x9000u);
}

}  // namespace

#include "platform/devreg/server/storage_device.h"
#include "platform/value/plist.h"
#include "platform/volume/storage.h"

namespace {

TEST_F(DevicesTest, TheFlashControllerMakesNoChangeItsStateFileCannotKeep) {
    const std::string record = platform::paths::resolve(platform::volume::kStorageRecordFile);
    // The record is written before the device is made, since it names the firmware whose entry the
    // test then looks for. The write needs its folder to exist.
    fs::create_directories(fs::path(record).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(record, Value(Value::Dictionary{{"Firmware", Value("QSPStorage")}}),
                                                     platform::plist::Format::Xml));
    auto storage = std::make_unique<StorageDevice>(*registry);
    storage->attach();
    // Finds the controller by its class and gives 0 for none as well as for several, so the check
    // below also catches a second entry. It uses the registry of the moment, and so still works
    // after the restart.
    auto entryOf = [&] {
        auto found = registry->matching(Value(Value::Dictionary{{kIOProviderClassKey, Value("QSPStorage")}}));
        return found.size() == 1 ? found[0] : 0;
    };
    uint64_t qsp = entryOf();
    ASSERT_NE(qsp, 0u);
    // The byte size of a list, as a size query answers it.
    auto sizeOfList = [&](uint32_t selector) -> int64_t {
        CallArgs a;
        a.selector = kQSPStorageMethod;
        // The request is 20 bytes: the selector in the first four, lowest byte first, then a 1 at
        // byte 4 for a size query. Selector 13 becomes 13, 0, 0, 0, 1 and zeros.
        a.structure = Bytes(20, 0);
        for (int i = 0; i < 4; ++i) a.structure[i] = uint8_t(selector >> (8 * i));
        a.structure[4] = 1;
        CallResult r = storage->call(qsp, 1, a, modifier);
        // -1 marks a failed query, as distinct from 0, the answer for a list that was not set.
        if (r.status != kIOReturnSuccess || r.structure.size() != 4) return -1;
        return int64_t(r.structure[0] | r.structure[1] << 8 | r.structure[2] << 16 | r.structure[3] << 24);
    };
    auto list = [](uint64_t selector, Bytes data) {
        return Value(Value::Dictionary{{"selector", Value(selector)}, {"index", Value(0)}, {"data", Value(std::move(data))}});
    };
    // A missing id gives an empty string. The test asserts that the first one is not empty,
    // because two missing ids would compare as equal later.
    auto chipId = [&] {
        Value characteristics = propertyOf(*registry, qsp, "Device Characteristics");
        return characteristics.get("chip-id") ? characteristics.get("chip-id")->stringValue() : std::string();
    };
    ASSERT_EQ(storage->control(list(13, Bytes(8, 1))), kIOReturnSuccess);
    ASSERT_EQ(sizeOfList(13), 8);
    const std::string chip = chipId();
    ASSERT_FALSE(chip.empty());

    // The state file cannot be replaced: a folder holds its place.
    const std::string file = platform::paths::resolve(kQSPStorageFile);
    fs::remove(file);
    fs::create_directories(file + "/held");
    EXPECT_EQ(storage->control(list(13, Bytes(16, 2))), kIOReturnIOError);
    EXPECT_EQ(storage->control(list(14, Bytes(4, 3))), kIOReturnIOError);
    EXPECT_EQ(storage->control(list(13, {})), kIOReturnIOError);
    EXPECT_EQ(storage->control(Value(Value::Dictionary{
                  {"characteristics", Value(Value::Dictionary{{"chip-id", Value("Other")}})}})),
              kIOReturnIOError);
    // Nothing refused is answered or shown.
    EXPECT_EQ(sizeOfList(13), 8);
    // List 13 kept its first 8 bytes, neither the 16 of the replacement nor the 0 of the empty
    // one, and list 14 was not added.
    EXPECT_EQ(sizeOfList(14), 0);
    EXPECT_EQ(chipId(), chip);

    fs::remove_all(file);
    // The state file was deleted above, so it takes a successful change to write it again. A
    // refused change still held in memory could be saved along with it and would show after the
    // restart.
    ASSERT_EQ(storage->control(list(13, Bytes(8, 1))), kIOReturnSuccess);
    restart();
    storage = std::make_unique<StorageDevice>(*registry);
    storage->attach();
    // sizeOfList and chipId read qsp when they run, so setting the new id here points them at the
    // new entry.
    qsp = entryOf();
    EXPECT_EQ(sizeOfList(13), 8);
    EXPECT_EQ(sizeOfList(14), 0);
    EXPECT_EQ(chipId(), chip);
}

}  // namespace
