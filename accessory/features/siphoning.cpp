#include "accessory/features/siphoning.h"

#include <algorithm>
#include <array>
#include <memory>

#include "accessory/session/logging.h"
#include "accessory/session/port_power.h"
#include "platform/devreg/devreg.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"

namespace accessory {
namespace {

namespace devreg = platform::devreg;

enum HubKind : int { kUSB20 = 0, kUSB30 = 1 };

// One watched hub kind; everything on the hub queue.
struct Kind {
    const char *className = nullptr;
    devreg::IONotificationPortRef port;
    devreg::io_iterator_t publish = 0, terminate = 0;
    devreg::io_service_t hub = 0, portService = 0;
    devreg::io_object_t hubInterest = 0, portInterest = 0;
    // Bumped whenever the hub changes, so a port set-up pending for a hub
    // that went away stops instead of retrying for ever.
    uint64_t generation = 0;
};

struct Readings {
    uint16_t usb20Allocation = 0, usb20FailedRequest = 0, usb30Allocation = 0, usb30FailedRequest = 0,
             extraRequest = 0;
};

struct HubState {
    std::shared_ptr<platform::dispatch::Queue> queue =
        platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.snapdockHubQ");
    // On queue.
    std::array<Kind, 2> kinds = [] {
        std::array<Kind, 2> k;
        k[kUSB20].className = kAcp2USB20SnapdockHubClass;
        k[kUSB30].className = kAcp2USB30SnapdockHubClass;
        return k;
    }();
    bool dirty = false;
    bool overcurrent = false;
    uint16_t usb30Requirement = 0;
    uint16_t usb20Requirement = 0;
    std::chrono::milliseconds portSetupDelay{100};
    int portSetupsPending = 0;
};

HubState &hubs() {
    static auto *state = new HubState;  // reached by registry callbacks until exit
    return *state;
}

void post(const char *name) { platform::notify::Center::defaultCenter().post(name); }

void postSiphoningChanges() {
    post(kAcp2PowerInfoChangeSiphoningCurrent);
    post(kAcp2PowerInfoChangeMinimumSiphoningCurrent);
}

void release(devreg::io_object_t &object) {
    if (object) devreg::IOObjectRelease(object);
    object = 0;
}

// On the queue. The values are left until the next refresh.
void resetKind(Kind &k) {
    release(k.portInterest);
    release(k.portService);
    release(k.hubInterest);
    release(k.hub);
    ++k.generation;
}

devreg::io_registry_entry_t firstChild(devreg::io_registry_entry_t entry) {
    devreg::io_iterator_t children = 0;
    if (!entry || devreg::IORegistryEntryGetChildIterator(entry, devreg::kIOServicePlane, &children) !=
                      devreg::kIOReturnSuccess)
        return 0;
    const devreg::io_registry_entry_t child = devreg::IOIteratorNext(children);
    devreg::IOObjectRelease(children);
    return child;
}

uint16_t milliamps(const platform::Value &v) {
    const int64_t n = v.intValue(0);
    return n <= 0 ? 0 : n > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n);
}

// The allocation of the hub's port and a value searched below it; both 0
// unless the port and a device behind it are there.
void readHub(devreg::io_service_t hub, const char *searched, uint16_t *allocation, uint16_t *found) {
    *allocation = *found = 0;
    devreg::io_registry_entry_t port = firstChild(hub);
    devreg::io_registry_entry_t device = firstChild(port);
    if (port && device) {
        *allocation = milliamps(devreg::IORegistryEntryCreateCFProperty(port, kAcp2USBBusCurrentAllocation));
        *found = milliamps(devreg::IORegistryEntrySearchCFProperty(port, devreg::kIOServicePlane, searched,
                                                                   devreg::kIORegistryIterateRecursively));
    }
    release(device);
    release(port);
}

void setPortUp(HubState &h, int kind, uint64_t generation);

void schedulePortSetup(HubState &h, int kind) {
    const uint64_t generation = h.kinds[kind].generation;
    ++h.portSetupsPending;
    h.queue->after(h.portSetupDelay, [kind, generation] {
        HubState &state = hubs();
        --state.portSetupsPending;
        setPortUp(state, kind, generation);
    });
}

void portInterest(int kind, devreg::io_service_t service, uint32_t message) {
    HubState &h = hubs();
    if (!service || !h.kinds[kind].portService) {
        Acp2LogError(kAcp2LogCategoryPower, "#red", "port message %08X for no tracked hub port\n", message);
        return;
    }
    if (message == kAcp2SnapdockMessageOvercurrent) {
        h.overcurrent = true;
        h.dirty = true;
        postSiphoningChanges();
    }
    if (message == kAcp2SnapdockMessageOvercurrent || message == kAcp2SnapdockMessageClientOpening) {
        h.dirty = true;
        post(kAcp2PowerInfoChangeSiphoningCurrent);
    }
}

// On the queue, a while after the hub appeared.
void setPortUp(HubState &h, int kind, uint64_t generation) {
    Kind &k = h.kinds[kind];
    if (k.generation != generation || !k.hub || !k.port) return;  // the hub went away
    if (k.portService) return;
    devreg::io_service_t port = firstChild(k.hub);
    devreg::io_object_t interest = 0;
    const devreg::IOReturn status =
        port ? devreg::IOServiceAddInterestNotification(
                   k.port, port, devreg::kIOGeneralInterest,
                   [kind](devreg::io_service_t service, uint32_t message, intptr_t) {
                       portInterest(kind, service, message);
                   },
                   &interest)
             : devreg::kIOReturnNotFound;
    if (status != devreg::kIOReturnSuccess) {
        Acp2LogError(kAcp2LogCategoryPower, "#red", "%s port set-up failed: %08X; trying again\n", k.className,
                     static_cast<uint32_t>(status));
        release(port);
        schedulePortSetup(h, kind);
        return;
    }
    k.portService = port;
    k.portInterest = interest;
}

void hubInterest(devreg::io_service_t service, uint32_t message) {
    HubState &h = hubs();
    if (!service || !h.kinds[kUSB20].hub) {
        Acp2LogError(kAcp2LogCategoryPower, "#red", "hub message %08X for no tracked hub\n", message);
        return;
    }
    if (message == kAcp2SnapdockMessageOvercurrent) {
        h.overcurrent = true;
        h.dirty = true;
        postSiphoningChanges();
    } else if (message == kAcp2SnapdockMessageTotalCurrentChanged) {
        h.dirty = true;
        post(kAcp2PowerInfoChangeSiphoningCurrent);
    }
}

void hubsMatched(int kind, devreg::io_iterator_t iterator) {
    HubState &h = hubs();
    Kind &k = h.kinds[kind];
    while (devreg::io_service_t service = devreg::IOIteratorNext(iterator)) {
        if (k.hub && devreg::IOObjectIsEqualTo(k.hub, service)) {
            Acp2LogError(kAcp2LogCategoryPower, "#red", "%s matched again\n", k.className);
            devreg::IOObjectRelease(service);
            continue;
        }
        resetKind(k);
        k.hub = service;
        // A hub that came, or changed, makes the readings stale.
        h.dirty = true;
        if (kind == kUSB20) {
            const devreg::IOReturn status = devreg::IOServiceAddInterestNotification(
                k.port, service, devreg::kIOGeneralInterest,
                [](devreg::io_service_t s, uint32_t message, intptr_t) { hubInterest(s, message); }, &k.hubInterest);
            if (status == devreg::kIOReturnSuccess) post(kAcp2PowerInfoChangeSiphoningCurrent);
            else
                Acp2LogError(kAcp2LogCategoryPower, "#red", "%s interest failed: %08X\n", k.className,
                             static_cast<uint32_t>(status));
        } else {
            post(kAcp2PowerInfoChangeSiphoningCurrent);
        }
        schedulePortSetup(h, kind);
    }
}

void hubsTerminated(int kind, devreg::io_iterator_t iterator) {
    HubState &h = hubs();
    Kind &k = h.kinds[kind];
    while (devreg::io_service_t service = devreg::IOIteratorNext(iterator)) {
        if (k.hub && devreg::IOObjectIsEqualTo(k.hub, service)) {
            resetKind(k);
            h.dirty = true;
            post(kAcp2PowerInfoChangeSiphoningCurrent);
        }
        devreg::IOObjectRelease(service);
    }
}

// On the queue.
void startKind(HubState &h, int kind) {
    Kind &k = h.kinds[kind];
    if (k.port) return;
    resetKind(k);
    k.port = devreg::IONotificationPortCreate(devreg::kIOMasterPortDefault);
    if (!k.port) return;
    devreg::IONotificationPortSetDispatchQueue(k.port, h.queue);
    const platform::Value matching = devreg::IOServiceMatching(k.className);
    devreg::IOReturn status = devreg::IOServiceAddMatchingNotification(
        k.port, devreg::kIOPublishNotification, matching,
        [kind](devreg::io_iterator_t it) { hubsMatched(kind, it); }, &k.publish);
    if (status != devreg::kIOReturnSuccess) {
        Acp2LogError(kAcp2LogCategoryPower, "#red", "%s publish watch failed: %08X\n", k.className,
                     static_cast<uint32_t>(status));
        return;
    }
    hubsMatched(kind, k.publish);  // a hub there already
    status = devreg::IOServiceAddMatchingNotification(
        k.port, devreg::kIOTerminatedNotification, matching,
        [kind](devreg::io_iterator_t it) { hubsTerminated(kind, it); }, &k.terminate);
    if (status != devreg::kIOReturnSuccess)
        Acp2LogError(kAcp2LogCategoryPower, "#red", "%s terminate watch failed: %08X\n", k.className,
                     static_cast<uint32_t>(status));
    else
        hubsTerminated(kind, k.terminate);
}

// On the queue.
void refresh(HubState &h) {
    if (!h.dirty) return;
    h.dirty = false;
    Readings r;
    const Kind &usb20 = h.kinds[kUSB20];
    const Kind &usb30 = h.kinds[kUSB30];
    if (usb20.hub) {
        readHub(usb20.hub, kAcp2USBFailedRequestedPower, &r.usb20Allocation, &r.usb20FailedRequest);
        uint16_t ignored = 0;
        readHub(usb20.hub, kAcp2USBDesiredChargingCurrent, &ignored, &r.extraRequest);
    }
    if (usb30.hub) readHub(usb30.hub, kAcp2USBFailedRequestedPower, &r.usb30Allocation, &r.usb30FailedRequest);
    if (h.overcurrent && (r.usb20Allocation != 0 || r.usb30Allocation != 0)) {
        // Current is allocated again.
        h.overcurrent = false;
        postSiphoningChanges();
    }
    if (h.overcurrent) {
        const bool usb30Hub = usb30.hub != 0;
        r.usb20Allocation = 100;
        r.usb20FailedRequest = usb30Hub ? 100 : 500;
        r.usb30Allocation = usb30Hub ? 150 : 0;
        r.usb30FailedRequest = usb30Hub ? 900 : 0;
        r.extraRequest = 0;
    }
    h.usb30Requirement = std::max(r.usb30Allocation, r.usb30FailedRequest);
    h.usb20Requirement =
        r.usb20Allocation < r.extraRequest ? r.extraRequest : std::max(r.usb20Allocation, r.usb20FailedRequest);
    if (h.usb20Requirement > 100 && h.usb30Requirement > 150)
        Acp2LogError(kAcp2LogCategoryPower, "#red", "unexpected extra power request on both hubs (%u, %u)\n",
                     h.usb20Requirement, h.usb30Requirement);
}

}  // namespace

void InitSnapdockHubNotifications() {
    HubState &h = hubs();
    h.queue->sync([&h] {
        for (int kind : {kUSB20, kUSB30})
            if (!h.kinds[kind].port) startKind(h, kind);
    });
}

void ResetSnapdockHubNotifications() {
    HubState &h = hubs();
    h.queue->sync([&h] {
        for (Kind &k : h.kinds) {
            if (k.port) devreg::IONotificationPortDestroy(k.port);
            k.port.reset();
            resetKind(k);
            release(k.publish);
            release(k.terminate);
        }
        h.dirty = false;
        h.overcurrent = false;
        h.usb20Requirement = h.usb30Requirement = 0;
    });
}

void SetSnapdockPortSetupDelayForTesting(std::chrono::milliseconds delay) {
    HubState &h = hubs();
    h.queue->sync([&] { h.portSetupDelay = delay; });
}

int SnapdockPortSetupsPendingForTesting() {
    HubState &h = hubs();
    int n = 0;
    h.queue->sync([&] { n = h.portSetupsPending; });
    return n;
}

uint16_t GetUSBHubSiphoningCurrentRequirement(const Acp2Port *) {
    HubState &h = hubs();
    uint16_t result = 0;
    h.queue->sync([&] {
        refresh(h);
        if (h.usb30Requirement) result = std::max<uint16_t>(h.usb30Requirement, 900);
        else if (h.usb20Requirement) result = std::max<uint16_t>(h.usb20Requirement, 550);
    });
    return result;
}

uint16_t GetUSBHubRealRequiredCurrent() {
    HubState &h = hubs();
    uint16_t result = 0;
    h.queue->sync([&] {
        refresh(h);
        result = h.usb30Requirement ? h.usb30Requirement : h.usb20Requirement;
    });
    return result;
}

uint16_t GetUSBHubUnitLoad() {
    HubState &h = hubs();
    uint16_t result = 0;
    h.queue->sync([&] {
        refresh(h);
        result = h.usb30Requirement ? 150 : h.usb20Requirement ? 100 : 0;
    });
    return result;
}

bool PowerIsOvercurrent() {
    HubState &h = hubs();
    bool result = false;
    h.queue->sync([&] { result = h.overcurrent; });
    return result;
}

void SetOvercurrentSiphoning() {
    HubState &h = hubs();
    h.queue->sync([&] {
        h.overcurrent = true;
        h.dirty = true;
    });
    postSiphoningChanges();
}

void ResetOvercurrentSiphoning() {
    HubState &h = hubs();
    h.queue->sync([&] {
        h.overcurrent = false;
        h.dirty = true;
    });
    postSiphoningChanges();
}

}  // namespace accessory
