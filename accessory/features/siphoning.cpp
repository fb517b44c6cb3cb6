#include "accessory/features/siphoning.h"

#include <algorithm>

#include "accessory/session/logging.h"
#include "accessory/session/port_power.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"

namespace accessory {
namespace {

struct HubState {
    std::shared_ptr<platform::dispatch::Queue> queue =
        platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.snapdockHubQ");
    // On queue.
    Acp2SnapdockHubReadings readings;
    bool dirty = false;
    bool overcurrent = false;
    uint16_t usb30Requirement = 0;
    uint16_t usb20Requirement = 0;
};

HubState &hubs() {
    static auto *state = new HubState;  // reached by every connection until exit
    return *state;
}

void postSiphoningChanges() {
    auto &center = platform::notify::Center::defaultCenter();
    center.post(kAcp2PowerInfoChangeSiphoningCurrent);
    center.post(kAcp2PowerInfoChangeMinimumSiphoningCurrent);
}

// On the hub queue.
void refresh(HubState &h) {
    if (!h.dirty) return;
    h.dirty = false;
    Acp2SnapdockHubReadings r = h.readings;
    if (!r.usb20Hub) r.usb20Allocation = r.usb20FailedRequest = r.extraRequest = 0;
    if (!r.usb30Hub) r.usb30Allocation = r.usb30FailedRequest = 0;
    bool reset = false;
    if (h.overcurrent && (r.usb20Allocation != 0 || r.usb30Allocation != 0)) {
        // Current is allocated again.
        h.overcurrent = false;
        reset = true;
    }
    if (h.overcurrent) {
        r.usb20Allocation = 100;
        r.usb20FailedRequest = r.usb30Hub ? 100 : 500;
        r.usb30Allocation = r.usb30Hub ? 150 : 0;
        r.usb30FailedRequest = r.usb30Hub ? 900 : 0;
        r.extraRequest = 0;
    }
    h.usb30Requirement = std::max(r.usb30Allocation, r.usb30FailedRequest);
    h.usb20Requirement =
        r.usb20Allocation < r.extraRequest ? r.extraRequest : std::max(r.usb20Allocation, r.usb20FailedRequest);
    if (h.usb20Requirement > 100 && h.usb30Requirement > 150)
        Acp2LogError(kAcp2LogCategoryPower, "#red", "unexpected extra power request on both hubs (%u, %u)\n",
                     h.usb20Requirement, h.usb30Requirement);
    if (reset) {
        h.dirty = true;  // the readings stand again without the overcurrent values
        refresh(h);
        h.queue->async(postSiphoningChanges);
    }
}

}  // namespace

void InitSnapdockHubNotifications() {}

void UpdateSiphoningValuesFromReadings(const Acp2SnapdockHubReadings &readings) {
    HubState &h = hubs();
    h.queue->sync([&] {
        h.readings = readings;
        h.dirty = true;
    });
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
