#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/devreg/tests/fake_outbox.h"

namespace {

using namespace devreg_test;
namespace p = platform::devreg::protocol;

constexpr PeerId kClient = 1;
constexpr PeerId kOwner = 2;

class RegistryTest : public ::testing::Test {
  protected:
    FakeOutbox outbox;
    Registry registry{outbox};
    Caller client = makeCaller(kClient);
    Caller owner = makeCaller(kOwner, {kPublishEntitlement});
    Caller privileged = makeCaller(3, {kModifyEntitlement});

    uint64_t publish(Value::Dictionary fields) {
        fields[p::kOp] = Value(p::kOpPublish);
        Value reply = ask(registry, owner, std::move(fields));
        EXPECT_EQ(statusOf(reply), kIOReturnSuccess) << reply.description();
        return idOf(reply);
    }
    // A published entry whose user client type 0 has read-only selector 1.
    uint64_t publishDevice(const char *name = "dev0") {
        return publish({{p::kClass, Value("TestDevice")},
                        {p::kSuperclasses, Value(Value::Array{Value("IOService")})},
                        {p::kName, Value(name)},
                        {p::kProperties, Value(Value::Dictionary{{"Ready", Value(false)}})},
                        {p::kUserClients, Value(Value::Array{Value(Value::Dictionary{
                                              {p::kType, Value(0)},
                                              {p::kReadOnlySelectors, Value(Value::Array{Value(1)})}})})}});
    }
    // Opens the user client; the owner's acceptance is answered at once.
    uint64_t open(const Caller &caller, uint64_t id) {
        std::optional<Value> reply;
        registry.handle(caller, Value(Value::Dictionary{{p::kOp, Value(p::kOpOpen)}, {p::kId, Value(id)}, {p::kType, Value(0)}}),
                        [&](Value r) { reply = std::move(r); });
        EXPECT_FALSE(reply);
        EXPECT_FALSE(outbox.requests.empty());
        auto req = std::move(outbox.requests.back());
        outbox.requests.pop_back();
        EXPECT_EQ(req.request.get(p::kRequest)->stringValue(), p::kRequestOpen);
        req.done(statusReply(kIOReturnSuccess));
        EXPECT_TRUE(reply);
        EXPECT_EQ(statusOf(*reply), kIOReturnSuccess);
        return reply->get(p::kConnect)->uintValue();
    }
};

TEST_F(RegistryTest, PathsPlanesParentsAndChildren) {
    uint64_t resources = idOf(ask(registry, client, {{p::kOp, Value(p::kOpLookupPath)}, {p::kPath, Value("IOService:/IOResources")}}));
    EXPECT_EQ(resources, registry.resourcesId());
    uint64_t keystore = publish({{p::kClass, Value("OvrinKeyStore")}, {p::kParent, Value("IOService:/IOResources")}});
    Value found = ask(registry, client, {{p::kOp, Value(p::kOpLookupPath)}, {p::kPath, Value("IOService:/IOResources/OvrinKeyStore")}});
    EXPECT_EQ(idOf(found), keystore);
    // An unknown class is defined under IOService.
    Value classes = *found.get(p::kEntry)->get(p::kClasses);
    EXPECT_EQ(classes, Value(Value::Array{Value("OvrinKeyStore"), Value("IOService"), Value("IORegistryEntry")}));

    Value path = ask(registry, client, {{p::kOp, Value(p::kOpPath)}, {p::kId, Value(keystore)}, {p::kPlane, Value("IOService")}});
    EXPECT_EQ(path.get(p::kPath)->stringValue(), "IOService:/IOResources/OvrinKeyStore");
    Value parent = ask(registry, client, {{p::kOp, Value(p::kOpParent)}, {p::kId, Value(keystore)}, {p::kPlane, Value("IOService")}});
    EXPECT_EQ(idOf(parent), resources);
    // Not in the device-tree plane.
    EXPECT_EQ(statusOf(ask(registry, client, {{p::kOp, Value(p::kOpParent)}, {p::kId, Value(keystore)}, {p::kPlane, Value("IODeviceTree")}})),
              kIOReturnNoDevice);
    Value kids = ask(registry, client, {{p::kOp, Value(p::kOpChildren)}, {p::kId, Value(resources)}, {p::kPlane, Value("IOService")}});
    ASSERT_EQ(kids.get(p::kEntries)->size(), 1u);

    uint64_t node = publish({{p::kClass, Value("IORegistryEntry")}, {p::kName, Value("defaults")},
                             {p::kPlane, Value("IODeviceTree")},
                             {p::kProperties, Value(Value::Dictionary{{"no-effaceable-storage", Value(Bytes{})}})}});
    EXPECT_EQ(idOf(ask(registry, client, {{p::kOp, Value(p::kOpLookupPath)}, {p::kPath, Value("IODeviceTree:/defaults")}})), node);
    // A recursive search finds the property below the root of the plane.
    Value search = ask(registry, client, {{p::kOp, Value(p::kOpSearch)}, {p::kId, Value(registry.rootId())},
                                          {p::kPlane, Value("IODeviceTree")}, {p::kKey, Value("no-effaceable-storage")},
                                          {p::kOptions, Value(kIORegistryIterateRecursively)}});
    EXPECT_EQ(statusOf(search), kIOReturnSuccess);

    for (const char *bad : {"IODeviceTree:/missing", "NoPlane:/defaults", "defaults", "IOService:/IOResources/Nope"})
        EXPECT_EQ(statusOf(ask(registry, client, {{p::kOp, Value(p::kOpLookupPath)}, {p::kPath, Value(bad)}})), kIOReturnNotFound) << bad;
}

TEST_F(RegistryTest, MatchingNotificationsBeforeAndAfterAnEntryAppears) {
    uint64_t first = publishDevice("dev0");
    Value reply = ask(registry, client, {{p::kOp, Value(p::kOpAddMatching)}, {p::kToken, Value(7)},
                                         {p::kType, Value(kIOMatchedNotification)},
                                         {p::kMatching, Value(Value::Dictionary{{"IOProviderClass", Value("TestDevice")}})}});
    ASSERT_EQ(statusOf(reply), kIOReturnSuccess);
    ASSERT_EQ(reply.get(p::kEntries)->size(), 1u);  // the one already there
    EXPECT_EQ(reply.get(p::kEntries)->at(0)->get(p::kId)->uintValue(), first);
    ask(registry, client, {{p::kOp, Value(p::kOpAddMatching)}, {p::kToken, Value(8)},
                           {p::kType, Value(kIOTerminatedNotification)},
                           {p::kMatching, Value(Value::Dictionary{{"IOProviderClass", Value("TestDevice")}})}});
    ask(registry, client, {{p::kOp, Value(p::kOpAddInterest)}, {p::kToken, Value(9)}, {p::kId, Value(first)},
                           {p::kInterest, Value(kIOGeneralInterest)}});

    uint64_t second = publishDevice("dev1");
    auto matched = outbox.eventsFor(kClient, p::kEventMatching);
    ASSERT_EQ(matched.size(), 1u);
    EXPECT_EQ(matched[0].get(p::kToken)->uintValue(), 7u);
    EXPECT_EQ(matched[0].get(p::kEntries)->at(0)->get(p::kId)->uintValue(), second);

    // The owner's messages reach the watcher; its end is told to both.
    ask(registry, owner, {{p::kOp, Value(p::kOpMessage)}, {p::kId, Value(first)}, {p::kMessage, Value(kIOPMMessageBatteryStatusHasChanged)}});
    registry.peerGone(kOwner);
    auto interest = outbox.eventsFor(kClient, p::kEventInterest);
    ASSERT_EQ(interest.size(), 2u);
    EXPECT_EQ(interest[0].get(p::kMessage)->uintValue(), kIOPMMessageBatteryStatusHasChanged);
    EXPECT_EQ(interest[1].get(p::kMessage)->uintValue(), kIOMessageServiceIsTerminated);
    matched = outbox.eventsFor(kClient, p::kEventMatching);
    ASSERT_EQ(matched.size(), 3u);  // one arrival, two terminations
    EXPECT_EQ(matched[1].get(p::kToken)->uintValue(), 8u);
    EXPECT_EQ(matched[2].get(p::kToken)->uintValue(), 8u);
    EXPECT_FALSE(registry.hasEntry(first));
    EXPECT_FALSE(registry.hasEntry(second));
}

TEST_F(RegistryTest, AnEntryThatComesToMatchIsNotifiedOnce) {
    uint64_t id = publishDevice();
    ask(registry, client, {{p::kOp, Value(p::kOpAddMatching)}, {p::kToken, Value(1)}, {p::kType, Value(kIOPublishNotification)},
                           {p::kMatching, Value(Value::Dictionary{{"IOPropertyMatch", Value(Value::Dictionary{{"Ready", Value(true)}})}})}});
    EXPECT_TRUE(outbox.eventsFor(kClient, p::kEventMatching).empty());
    for (int i = 0; i < 2; ++i)
        ask(registry, owner, {{p::kOp, Value(p::kOpUpdate)}, {p::kId, Value(id)},
                              {p::kProperties, Value(Value::Dictionary{{"Ready", Value(true)}, {"n", Value(i)}})}});
    EXPECT_EQ(outbox.eventsFor(kClient, p::kEventMatching).size(), 1u);
}

TEST_F(RegistryTest, UserClientCallsGoToTheOwnerAndComeBackShaped) {
    uint64_t id = publishDevice();
    uint64_t connect = open(client, id);
    auto call = [&](const Caller &who, uint64_t selector, uint32_t scalarOutputs, uint64_t structureSize) {
        auto reply = std::make_shared<std::optional<Value>>();
        registry.handle(who, Value(Value::Dictionary{{p::kOp, Value(p::kOpCall)}, {p::kConnect, Value(connect)},
                                                     {p::kSelector, Value(selector)},
                                                     {p::kScalars, Value(Value::Array{Value(5), Value(6)})},
                                                     {p::kStructure, Value(Bytes{1, 2, 3})},
                                                     {p::kScalarOutputs, Value(scalarOutputs)},
                                                     {p::kStructureOutputSize, Value(structureSize)}}),
                        [reply](Value r) { *reply = std::move(r); });
        return reply;
    };
    // Read-only selector: no entitlement needed; the owner sees the inputs and the caller.
    auto first = call(client, 1, 2, 8);
    EXPECT_FALSE(*first);
    ASSERT_EQ(outbox.requests.size(), 1u);
    const Value &forwarded = outbox.requests[0].request;
    EXPECT_EQ(forwarded.get(p::kScalars)->size(), 2u);
    EXPECT_EQ(*forwarded.get(p::kStructure)->asData(), (Bytes{1, 2, 3}));
    EXPECT_EQ(forwarded.get(p::kCaller)->get(p::kPid)->intValue(), client.pid);
    outbox.requests[0].done(Value(Value::Dictionary{{p::kStatus, Value(kIOReturnSuccess)},
                                                   {p::kScalars, Value(Value::Array{Value(11), Value(30)})},
                                                   {p::kStructure, Value(Bytes{9})}}));
    ASSERT_TRUE(*first);
    EXPECT_EQ(statusOf(**first), kIOReturnSuccess);
    EXPECT_EQ(*(*first)->get(p::kScalars), Value(Value::Array{Value(11), Value(30)}));
    EXPECT_EQ(*(*first)->get(p::kStructure)->asData(), Bytes{9});

    // An owner's error code comes through as it is; more output than asked for is refused.
    auto failing = call(client, 1, 0, 0);
    outbox.requests[1].done(statusReply(kIOReturnNotPermitted));
    EXPECT_EQ(statusOf(**failing), kIOReturnNotPermitted);
    auto oversized = call(client, 1, 1, 0);
    outbox.requests[2].done(Value(Value::Dictionary{{p::kStatus, Value(kIOReturnSuccess)},
                                                   {p::kScalars, Value(Value::Array{Value(1), Value(2)})}}));
    EXPECT_EQ(statusOf(**oversized), kIOReturnMessageTooLarge);
    auto garbled = call(client, 1, 1, 0);
    outbox.requests[3].done(Value(Value::Dictionary{{"nonsense", Value(1)}}));
    EXPECT_EQ(statusOf(**garbled), kIOReturnAborted);

    // Any other selector needs the modify entitlement.
    auto refused = call(client, 2, 0, 0);
    ASSERT_TRUE(*refused);
    EXPECT_EQ(statusOf(**refused), kIOReturnNotPrivileged);
    // Another peer cannot use this client's connection.
    auto foreign = call(privileged, 2, 0, 0);
    ASSERT_TRUE(*foreign);
    EXPECT_EQ(statusOf(**foreign), kIOReturnNotOpen);
}

TEST_F(RegistryTest, AnOwnerThatIsSlowOrGoneGivesTheCallerAnErrorNotAHang) {
    uint64_t id = publishDevice();
    uint64_t connect = open(client, id);
    std::optional<Value> slow;
    registry.handle(client, Value(Value::Dictionary{{p::kOp, Value(p::kOpCall)}, {p::kConnect, Value(connect)}, {p::kSelector, Value(1)}}),
                    [&](Value r) { slow = std::move(r); });
    ASSERT_FALSE(slow);
    outbox.fireTimers();
    ASSERT_TRUE(slow);
    EXPECT_EQ(statusOf(*slow), kIOReturnTimeout);
    // The owner's late answer changes nothing.
    outbox.requests.back().done(statusReply(kIOReturnSuccess));

    // An open the owner accepts only after the time-out is undone.
    std::optional<Value> opened;
    registry.handle(client, Value(Value::Dictionary{{p::kOp, Value(p::kOpOpen)}, {p::kId, Value(id)}, {p::kType, Value(0)}}),
                    [&](Value r) { opened = std::move(r); });
    outbox.fireTimers();
    ASSERT_TRUE(opened);
    EXPECT_EQ(statusOf(*opened), kIOReturnTimeout);
    size_t before = outbox.oneWay.size();
    outbox.requests.back().done(statusReply(kIOReturnSuccess));
    ASSERT_EQ(outbox.oneWay.size(), before + 1);
    EXPECT_EQ(outbox.oneWay.back().second.get(p::kRequest)->stringValue(), p::kRequestClose);
    EXPECT_EQ(registry.connectCount(), 1u);

    // A client that went away while the owner was accepting leaves no connection.
    std::optional<Value> orphan;
    registry.handle(makeCaller(4), Value(Value::Dictionary{{p::kOp, Value(p::kOpOpen)}, {p::kId, Value(id)}, {p::kType, Value(0)}}),
                    [&](Value r) { orphan = std::move(r); });
    outbox.alive.erase(4);
    outbox.requests.back().done(statusReply(kIOReturnSuccess));
    EXPECT_EQ(statusOf(*orphan), kIOReturnAborted);
    EXPECT_EQ(registry.connectCount(), 1u);

    // The owner going away: its entry ends and with it the connection.
    std::optional<Value> pending;
    registry.handle(client, Value(Value::Dictionary{{p::kOp, Value(p::kOpCall)}, {p::kConnect, Value(connect)}, {p::kSelector, Value(1)}}),
                    [&](Value r) { pending = std::move(r); });
    registry.peerGone(kOwner);
    outbox.requests.back().done(statusReply(kIOReturnAborted));
    EXPECT_EQ(statusOf(*pending), kIOReturnAborted);
    EXPECT_EQ(registry.connectCount(), 0u);
    EXPECT_EQ(statusOf(ask(registry, client, {{p::kOp, Value(p::kOpCall)}, {p::kConnect, Value(connect)}, {p::kSelector, Value(1)}})),
              kIOReturnNotOpen);
}

TEST_F(RegistryTest, AnOwnerThatAnswersInTimeLeavesNoTimeOutWaiting) {
    uint64_t id = publishDevice();
    uint64_t connect = open(client, id);
    for (int i = 0; i < 3; ++i) {
        std::optional<Value> reply;
        registry.handle(client, Value(Value::Dictionary{{p::kOp, Value(p::kOpCall)}, {p::kConnect, Value(connect)},
                                                        {p::kSelector, Value(1)}}),
                        [&](Value r) { reply = std::move(r); });
        outbox.requests.back().done(statusReply(kIOReturnSuccess));
        ASSERT_TRUE(reply);
        EXPECT_EQ(statusOf(*reply), kIOReturnSuccess);
    }
    // The open and every call were answered: nothing is left to time out.
    EXPECT_TRUE(outbox.timers.empty()) << outbox.timers.size() << " time-outs still wait";

    // One still unanswered keeps its time-out, and it still fires.
    std::optional<Value> slow;
    registry.handle(client, Value(Value::Dictionary{{p::kOp, Value(p::kOpCall)}, {p::kConnect, Value(connect)},
                                                    {p::kSelector, Value(1)}}),
                    [&](Value r) { slow = std::move(r); });
    ASSERT_EQ(outbox.timers.size(), 1u);
    outbox.fireTimers();
    ASSERT_TRUE(slow);
    EXPECT_EQ(statusOf(*slow), kIOReturnTimeout);
    outbox.requests.back().done(statusReply(kIOReturnSuccess));
    EXPECT_TRUE(outbox.timers.empty());
}

TEST_F(RegistryTest, AClientThatGoesAwayClosesItsConnectionsAndNotifications) {
    uint64_t id = publishDevice();
    open(client, id);
    ask(registry, client, {{p::kOp, Value(p::kOpAddMatching)}, {p::kToken, Value(1)}, {p::kType, Value(kIOMatchedNotification)},
                           {p::kMatching, Value::dictionary()}});
    EXPECT_EQ(registry.notificationCount(), 1u);
    registry.peerGone(kClient);
    EXPECT_EQ(registry.connectCount(), 0u);
    EXPECT_EQ(registry.notificationCount(), 0u);
    ASSERT_FALSE(outbox.oneWay.empty());
    EXPECT_EQ(outbox.oneWay.back().first, kOwner);
    EXPECT_EQ(outbox.oneWay.back().second.get(p::kRequest)->stringValue(), p::kRequestClose);
    EXPECT_TRUE(registry.hasEntry(id));
}

TEST_F(RegistryTest, AResourceStaysWhileAnyoneStillPublishesIt) {
    auto resourceMatches = [&](const char *key) {
        return registry
            .matching(Value(Value::Dictionary{{kIOProviderClassKey, Value(kIOResourcesClass)}, {kIOResourceMatchKey, Value(key)}}))
            .size();
    };
    // The daemon's own resource, and a peer that publishes the same key and goes.
    registry.publishResource("Store", 0);
    Caller other = makeCaller(4, {kPublishEntitlement});
    for (const Caller *peer : {&owner, &owner, &other})
        ASSERT_EQ(statusOf(ask(registry, *peer, {{p::kOp, Value(p::kOpPublishResource)}, {p::kKey, Value("Store")}})),
                  kIOReturnSuccess);
    ASSERT_EQ(statusOf(ask(registry, owner, {{p::kOp, Value(p::kOpPublishResource)}, {p::kKey, Value("Lent")}})),
              kIOReturnSuccess);
    registry.peerGone(kOwner);
    registry.peerGone(4);
    EXPECT_EQ(resourceMatches("Store"), 1u);
    EXPECT_EQ(resourceMatches("Lent"), 0u);
}

TEST_F(RegistryTest, AResourceTheResourcesEntryHasNoRoomForIsRefusedNotHeld) {
    auto publishResource = [&](const std::string &key) {
        return statusOf(ask(registry, owner, {{p::kOp, Value(p::kOpPublishResource)}, {p::kKey, Value(key)}}));
    };
    // The entry's properties all but full; then keys of the longest name.
    ASSERT_EQ(registry.updateProperties(registry.resourcesId(), {{"Filler", Value(Bytes(kMaxPropertiesSize - 2048, 0))}}, {}),
              kIOReturnSuccess);
    std::vector<std::string> taken;
    IOReturn refused = kIOReturnSuccess;
    for (int i = 0; i < 100 && refused == kIOReturnSuccess; ++i) {
        std::string key = std::to_string(i);
        key.resize(kMaxNameLength, 'r');
        refused = publishResource(key);
        if (refused == kIOReturnSuccess) taken.push_back(key);
    }
    ASSERT_EQ(refused, kIOReturnMessageTooLarge);
    ASSERT_FALSE(taken.empty());
    const Value::Dictionary &resources = *registry.properties(registry.resourcesId());
    for (const auto &key : taken) EXPECT_TRUE(resources.count(key)) << key;
    EXPECT_EQ(resources.size(), taken.size() + 1);
    // One already there still publishes, and the refused one was never held:
    // the owner going takes every key it published and nothing else.
    EXPECT_EQ(publishResource(taken.front()), kIOReturnSuccess);
    registry.peerGone(kOwner);
    EXPECT_EQ(registry.properties(registry.resourcesId())->size(), 1u);
}

TEST_F(RegistryTest, AConnectionHoldsABoundedNumberOfNotificationPorts) {
    uint64_t id = publishDevice();
    uint64_t connect = open(client, id);
    auto setPort = [&](uint64_t type, uint64_t port) {
        return statusOf(ask(registry, client, {{p::kOp, Value(p::kOpSetNotificationPort)}, {p::kConnect, Value(connect)},
                                               {p::kType, Value(type)}, {p::kPort, Value(port)}}));
    };
    ASSERT_EQ(setPort(0, 7), kIOReturnSuccess);
    // A client naming ever new types does not grow the daemon without end.
    uint64_t type = 1;
    IOReturn status = kIOReturnSuccess;
    for (; type < 20000 && status == kIOReturnSuccess; ++type) status = setPort(type, 8);
    EXPECT_EQ(status, kIOReturnNoResources);
    // A type it already has takes a new port, and messages go there.
    ASSERT_EQ(setPort(0, 9), kIOReturnSuccess);
    ASSERT_EQ(statusOf(ask(registry, owner, {{p::kOp, Value(p::kOpAsync)}, {p::kConnect, Value(connect)},
                                             {p::kType, Value(0)}, {p::kArguments, Value(Value::Array{})}})),
              kIOReturnSuccess);
    auto async = outbox.eventsFor(kClient, p::kEventAsync);
    ASSERT_EQ(async.size(), 1u);
    EXPECT_EQ(async[0].get(p::kPort)->uintValue(), 9u);
}

TEST_F(RegistryTest, EntitlementsAndSizeLimits) {
    EXPECT_EQ(statusOf(ask(registry, client, {{p::kOp, Value(p::kOpPublish)}, {p::kClass, Value("Spoof")}})), kIOReturnNotPrivileged);
    uint64_t id = publishDevice();
    Value::Dictionary set{{p::kOp, Value(p::kOpSetProperties)}, {p::kId, Value(id)},
                          {p::kProperties, Value(Value::Dictionary{{"Mode", Value(1)}})}};
    EXPECT_EQ(statusOf(ask(registry, client, set)), kIOReturnNotPrivileged);
    std::optional<Value> forwarded;
    registry.handle(privileged, Value(set), [&](Value r) { forwarded = std::move(r); });
    ASSERT_FALSE(outbox.requests.empty());
    EXPECT_EQ(outbox.requests.back().request.get(p::kRequest)->stringValue(), p::kRequestSetProperties);
    outbox.requests.back().done(statusReply(kIOReturnUnsupported));
    EXPECT_EQ(statusOf(*forwarded), kIOReturnUnsupported);
    // Another owner's entry is not this owner's to change.
    Caller other = makeCaller(4, {kPublishEntitlement});
    EXPECT_EQ(statusOf(ask(registry, other, {{p::kOp, Value(p::kOpTerminate)}, {p::kId, Value(id)}})), kIOReturnNoDevice);

    Bytes big(kMaxPropertiesSize + 1, 0x55);
    EXPECT_EQ(statusOf(ask(registry, owner, {{p::kOp, Value(p::kOpUpdate)}, {p::kId, Value(id)},
                                             {p::kProperties, Value(Value::Dictionary{{"Blob", Value(big)}})}})),
              kIOReturnMessageTooLarge);
    EXPECT_EQ(statusOf(ask(registry, owner, {{p::kOp, Value(p::kOpPublish)}, {p::kClass, Value("Big")},
                                             {p::kProperties, Value(Value::Dictionary{{"Blob", Value(big)}})}})),
              kIOReturnMessageTooLarge);
    uint64_t connect = open(client, id);
    Value::Array many(kMaxScalarCount + 1, Value(1));
    EXPECT_EQ(statusOf(ask(registry, client, {{p::kOp, Value(p::kOpCall)}, {p::kConnect, Value(connect)}, {p::kSelector, Value(1)},
                                              {p::kScalars, Value(many)}})),
              kIOReturnBadArgument);
    EXPECT_EQ(statusOf(ask(registry, client, {{p::kOp, Value(p::kOpCall)}, {p::kConnect, Value(connect)}, {p::kSelector, Value(1)},
                                              {p::kStructure, Value(Bytes(kMaxStructureSize + 1))}})),
              kIOReturnMessageTooLarge);
    EXPECT_EQ(statusOf(ask(registry, client, {{p::kOp, Value(p::kOpCall)}, {p::kConnect, Value(connect)}, {p::kSelector, Value(1)},
                                              {p::kStructureOutputSize, Value(uint64_t{kMaxStructureSize + 1})}})),
              kIOReturnMessageTooLarge);
}

TEST_F(RegistryTest, ADescriptorInPropertiesOrAMatchingDictionaryIsRefusedNotKept) {
    uint64_t id = publishDevice();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    auto descriptor = std::make_shared<FileDescriptor>(fds[0]);
    const Value held(descriptor);
    {
        const Value nested(Value::Array{Value(1), Value(Value::Dictionary{{"inner", held}})});
        const Value::Dictionary requests[] = {
            {{p::kOp, Value(p::kOpPublish)}, {p::kClass, Value("TestDevice")}, {p::kName, Value("fd0")},
             {p::kProperties, Value(Value::Dictionary{{"Descriptor", held}})}},
            {{p::kOp, Value(p::kOpUpdate)}, {p::kId, Value(id)}, {p::kProperties, Value(Value::Dictionary{{"Deep", nested}})}},
            {{p::kOp, Value(p::kOpSetProperties)}, {p::kId, Value(id)}, {p::kProperties, Value(Value::Dictionary{{"Descriptor", held}})}},
            {{p::kOp, Value(p::kOpAddMatching)}, {p::kToken, Value(7)}, {p::kType, Value(kIOMatchedNotification)},
             {p::kMatching, Value(Value::Dictionary{{"Descriptor", held}})}},
        };
        const Caller everything = makeCaller(kOwner, {kPublishEntitlement, kModifyEntitlement});
        for (const auto &request : requests)
            EXPECT_EQ(statusOf(ask(registry, everything, request)), kIOReturnBadArgument) << Value(request).description();
    }
    EXPECT_TRUE(outbox.requests.empty());
    EXPECT_EQ(registry.notificationCount(), 0u);
    EXPECT_FALSE(registry.properties(id)->count("Deep"));
    // Nothing in the registry holds the descriptor open.
    EXPECT_EQ(descriptor.use_count(), 2);  // here and in held
}

TEST_F(RegistryTest, MalformedRequestsGetAnErrorAndTheRegistryGoesOn) {
    uint64_t id = publishDevice();
    const Value::Dictionary bad[] = {
        {},
        {{p::kOp, Value(7)}},
        {{p::kOp, Value("no-such-op")}},
        {{p::kOp, Value(p::kOpLookupPath)}},
        {{p::kOp, Value(p::kOpLookupPath)}, {p::kPath, Value(std::string(5000, 'a'))}},
        {{p::kOp, Value(p::kOpMatch)}, {p::kMatching, Value("IOService")}},
        {{p::kOp, Value(p::kOpProperty)}, {p::kId, Value(id)}},
        {{p::kOp, Value(p::kOpProperties)}, {p::kId, Value("x")}},
        {{p::kOp, Value(p::kOpChildren)}, {p::kId, Value(id)}, {p::kPlane, Value("Elsewhere")}},
        {{p::kOp, Value(p::kOpAddMatching)}, {p::kToken, Value(1)}, {p::kType, Value("IOServiceSometimes")}, {p::kMatching, Value::dictionary()}},
        {{p::kOp, Value(p::kOpAddInterest)}, {p::kToken, Value(2)}, {p::kId, Value(id)}, {p::kInterest, Value("IOBusyInterest")}},
        {{p::kOp, Value(p::kOpOpen)}, {p::kId, Value(id)}, {p::kType, Value(-1)}},
        {{p::kOp, Value(p::kOpOpen)}, {p::kId, Value(id)}, {p::kType, Value(5)}},
        {{p::kOp, Value(p::kOpCall)}, {p::kConnect, Value(1)}},
        {{p::kOp, Value(p::kOpCall)}, {p::kConnect, Value(1)}, {p::kSelector, Value(1)}, {p::kScalars, Value(Value::Array{Value("x")})}},
        {{p::kOp, Value(p::kOpSetProperties)}, {p::kId, Value(id)}, {p::kProperties, Value::dictionary()}},
        {{p::kOp, Value(p::kOpSetNotificationPort)}, {p::kConnect, Value(1)}},
        {{p::kOp, Value(p::kOpRemoveNotification)}, {p::kToken, Value(99)}},
    };
    for (const auto &request : bad) {
        IOReturn status = statusOf(ask(registry, owner, request));
        EXPECT_NE(status, kIOReturnSuccess) << Value(request).description();
    }
    // Publishing refuses bad names, classes and parents.
    const Value::Dictionary badPublish[] = {
        {{p::kClass, Value("")}},
        {{p::kClass, Value("Has/Slash")}},
        {{p::kClass, Value("X")}, {p::kName, Value("a:b")}},
        {{p::kClass, Value("X")}, {p::kParent, Value(uint64_t{12345})}},
        {{p::kClass, Value("X")}, {p::kPlane, Value("Nowhere")}},
        {{p::kClass, Value("X")}, {p::kSuperclasses, Value("IOService")}},
        {{p::kClass, Value("X")}, {p::kUserClients, Value(Value::Array{Value(Value::Dictionary{{p::kType, Value("0")}})})}},
    };
    for (auto request : badPublish) {
        request[p::kOp] = Value(p::kOpPublish);
        EXPECT_NE(statusOf(ask(registry, owner, request)), kIOReturnSuccess) << Value(request).description();
    }
    EXPECT_EQ(idOf(ask(registry, client, {{p::kOp, Value(p::kOpEntryInfo)}, {p::kId, Value(id)}})), id);
}

}  // namespace
