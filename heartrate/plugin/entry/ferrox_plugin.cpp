/*
 * Binds a Ferrox heart-rate sensor to a controller for its hardware and keeps a proxy link to the
 * health daemon. Two plug-ins share one base, and probing tells them apart by the device's config
 * id: below 2 is Nacrel, 2 and above is Ambrel. Once chosen, a plug-in makes its controller and
 * device, attaches the input delegate and posts the first connection attempt to the primary queue.
 * Input is copied where it arrives and reaches the controller on that queue: Nacrel posts one work
 * item for a packet, Ambrel gathers reports in chunks that one work item drains. When the link is
 * invalidated, the controller is told and another attempt is scheduled, after a delay that doubles
 * up to a limit.
 */
#include "heartrate/plugin/entry/ferrox_plugin.h"

#include "heartrate/algorithms/spectral/telemetry.h"
#include "platform/analytics/analytics.h"

#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "heartrate/plugin/link/health_daemon_trust.h"
#include "heartrate/plugin/link/hl_protocols.h"
#include "heartrate/plugin/link/log_channels.h"
#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"
#include "heartrate/plugin/nacrel/nacrel_ferrox_controller.h"
#include "platform/base/assert.h"
#include "platform/devreg/io_types.h"
#include "platform/prefs/prefs.h"

namespace heartrate {

using namespace platform::runtime::literals;
using platform::Value;
using platform::hid::IOReturn;

namespace {

// A source scheduled in the common modes is served in all modes registered as common, so input
// does not stall when the run loop leaves its default mode.
const std::vector<std::string> kCommonModes{"kCFRunLoopCommonModes"};

// Plain functions, so that their addresses can go into the forwarder the constructor installs,
// which then depends on no plug-in's lifetime.
void forwardAdd(const std::string &key, int64_t amount) { platform::analytics::addValueForScalarKey(key, amount); }
void forwardPush(const std::string &key, double value) { platform::analytics::pushValueForDistributionKey(key, value); }

uint16_t vendorID() {
    auto v = platform::prefs::copyValue(kOvrinElementsDomain, kVendorIDPreference).asUInt();
    // A missing or oversized preference falls back to the default instead of being cut to 16 bits:
    // 0x10000 would otherwise turn into 0. A preference of 0 is in range and is used as it is.
    return v && *v <= 0xFFFF ? static_cast<uint16_t>(*v) : kDefaultVendorID;
}

// A memory barrier the kernel runs on every thread of the process that is
// running at the time, so that a thread that needs one rarely can pair with
// one that never fences. False where the kernel offers none; registering
// the process for it waits some milliseconds, once.
bool processBarrierAvailable() {
    // The static makes the first caller register and all later ones reuse the answer. Registration
    // has to come before any private expedited barrier, which the kernel refuses to a process that
    // has not registered.
    static const bool registered =
        syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return registered;
}
void processBarrier() {
    // Called only where registration succeeded. A failure here would remove the ordering that the
    // unfenced path in dispatch() relies on, so it is asserted and not passed over.
    if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        PLATFORM_ASSERT(!"the process barrier failed once registered");
    }
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(FerroxPlugIn) {}
PLATFORM_RUNTIME_REGISTER(NacrelFerroxPlugIn) {}
PLATFORM_RUNTIME_REGISTER(AmbrelFerroxPlugIn) {}

// ---- FerroxPlugIn ----

FerroxPlugIn::FerroxPlugIn() {
    ae_get_log().info("FerroxPlugIn init");
    // The algorithms' counters go to the platform's analytics with the plug-in's.
    static std::once_flag forwarding;
    // The forwarder belongs to the store and not to an instance, so the flag is shared by all
    // plug-ins in the process and the first one constructed installs it.
    std::call_once(forwarding, [] { AggregationStore::setForwarder({&forwardAdd, &forwardPush}); });
    // These two keys are answered from the cache and never reach the base class. The vendor
    // preference is read here, once, so a later change to it does not show in this instance.
    cachedProperties_ = {{"Built-In", Value(true)}, {"VendorID", Value(uint64_t{vendorID()})}};
    auto delay = platform::prefs::copyValue(kOvrinElementsDomain, kReconnectDelayPreference).asReal();
    // The preference is in seconds and the field in milliseconds: 2.5 gives 2500. Zero, negative
    // values, values above 60 and NaN fail the test and leave the delays as they were. The upper
    // limit is passed back unchanged.
    if (delay && *delay > 0 && *delay <= 60)
        setReconnectDelays(std::chrono::milliseconds(static_cast<int64_t>(*delay * 1000)), mostReconnectDelay_);
}

FerroxPlugIn::~FerroxPlugIn() {
    // The plug-in holds the link weakly: an empty lock means it was never made or has already
    // gone, and there is nothing to end. Handler work already on the primary queue holds the
    // plug-in weakly too and does nothing once it is destroyed.
    if (auto c = hlConnection_.lock()) {
        // Ending the link now must not tell a controller that is going too.
        c->setInvalidationHandler(nullptr);
        c->setInterruptionHandler(nullptr);
        c->invalidate();
    }
    if (testingListener_) testingListener_->invalidate();
}

// Looks in the cache first and asks the base class only for a key it has not answered yet.
Value FerroxPlugIn::propertyForKey(std::string_view key) {
    Value value;
    auto it = cachedProperties_.find(std::string(key));
    if (it != cachedProperties_.end()) {
        value = it->second;
    } else {
        value = AEGenericPlugIn::propertyForKey(key);
        // A null answer is not kept, so a property that appears later is still found. A non-null
        // one is served from the cache from then on, even if the base class would now answer
        // differently.
        if (!value.isNull()) cachedProperties_[std::string(key)] = value;
    }
    ae_get_log().debug("get property '%s':  '%@'", key, value);
    return value;
}

// No property can be set: each request is logged and refused, and the cache stays as it is.
bool FerroxPlugIn::setPropertyForKey(const Value &value, std::string_view key) {
    ae_get_log().debug("set '%s' property to '%@'", key, value);
    return false;
}

// Sets up in an order that later steps depend on: the testing listener first, since its endpoint
// goes out with the registration, then controller and device, then input, and the link last.
// Without a controller or device it returns before input is attached or a connection is attempted.
void FerroxPlugIn::pluginWasChosen() {
    ae_get_log().info("plugin was chosen");
    // Needs the plug-in to be owned by a shared_ptr already, which is why this work cannot be done
    // in the constructor.
    auto self = std::static_pointer_cast<FerroxPlugIn>(shared_from_this());
    testingService_ = std::make_shared<AETestingService>();
    testingService_->setPrimaryQueue(primaryQueue());
    testingService_->setFerroxPlugIn(self);
    platform::Error error;
    testingListener_ = platform::proxy::Listener::anonymousListener(&error);
    // A listener that cannot be made costs only test playback. The rest goes on, and
    // connectToVigorlite() registers a null endpoint in its place.
    if (testingListener_) {
        testingListener_->setDelegate(testingService_);
        testingListener_->resume();
    } else {
        ae_get_log().error("cannot listen for test playback: %@", error);
    }
    // In both plug-ins controller() makes the device first and gives null without one, so a null
    // controller can mean that either of the two failed. ferrox() then returns the same device the
    // controller was built on.
    auto c = controller();
    auto device = ferrox();
    if (!c || !device) {
        ae_get_log().error("no %s for this sensor: it stays idle", c ? "device object" : "controller");
        return;
    }
    c->setTestingService(testingService_);
    testingService_->setController(c);
    testingService_->setFerroxDevice(device);
    // Attached only now that the controller exists and has its testing service, since input handed
    // over earlier would find no controller and be dropped.
    attachInputDelegate();
    device->setAsyncQueue(nullptr);
    // The controller itself is the delegate for sleep and wake. A null notifier is logged and the
    // plug-in runs on without those notices.
    systemPowerNotifier_ = SystemPowerNotifier::initWithDispatchQueueDelegate(primaryQueue(), c);
    if (!systemPowerNotifier_) ae_get_log().error("no sleep and wake notices: the power manager cannot be reached");
    // The link lives on the primary queue, with everything that uses it.
    std::weak_ptr<FerroxPlugIn> weak = self;
    // Held weakly, so a waiting connection attempt does not keep a discarded plug-in alive.
    primaryQueue()->async([weak] {
        if (auto s = weak.lock()) s->connectToVigorlite();
    });
}

// Null while there is no link. The link can end between two calls, so callers have to check the
// result each time and not keep it.
std::shared_ptr<platform::proxy::RemoteProxy> FerroxPlugIn::vigorlite() const {
    auto c = hlConnection_.lock();
    return c ? c->remoteObjectProxy() : nullptr;
}

// Answers from the last peer that passed, and runs the full check only for a different one. The
// mutex is there because the exported object and the controller call this through callbacks,
// besides the calls from the primary queue.
bool FerroxPlugIn::peerTrusted(const platform::proxy::Connection &connection) {
    const platform::ipc::PeerIdentity peer = connection.peer();
    {
        std::lock_guard lock(trustMutex_);
        // Both pid and executable must match, because a pid can be used again by another process.
        // If pid 412 passed earlier and now belongs to a different executable, it goes through the
        // full check.
        if (trustedPeer_ && trustedPeer_->pid() == peer.pid() && trustedPeer_->executable == peer.executable) return true;
    }
    // Runs without the mutex, so two threads may check the same peer at once and both store it,
    // with the same result. A refusal is not remembered: the next call checks again.
    if (!peerIsHealthDaemon(connection)) return false;
    std::lock_guard lock(trustMutex_);
    trustedPeer_ = peer;
    return true;
}

// Serves the first connection and each reconnection. After an interruption hlConnection_ still
// names a link, which is kept and only registered again; after an invalidation it is empty and a
// new link is built with its interfaces, handlers and peer check.
void FerroxPlugIn::connectToVigorlite() {
    ae_get_log().info("connecting to Vigorlite");
    auto c = controller();
    if (!c) return;
    auto connection = hlConnection_.lock();
    std::weak_ptr<FerroxPlugIn> weak = std::static_pointer_cast<FerroxPlugIn>(shared_from_this());
    if (!connection) {
        connection = platform::proxy::Connection::createWithServiceName(kVigorliteServiceName);
        if (!connection) return;
        connection->setRemoteObjectInterface(makeAEHLVigorliteInterface());
        connection->setExportedInterface(makeAEHLPluginInterface());
        connection->setExportedObject(std::make_shared<AEHLPluginExportedObject>(
            c, [weak](const platform::proxy::Connection &peer) {
                auto self = weak.lock();
                return self && self->peerTrusted(peer);
            }));
        c->setHlConnection(connection);
        // The controller keeps this callback and the plug-in keeps the controller, so a strong
        // pointer here would hold both alive for good. Once the plug-in is gone the answer is
        // false.
        c->setLinkTrust([weak](const platform::proxy::Connection &peer) {
            auto self = weak.lock();
            return self && self->peerTrusted(peer);
        });
        auto queue = primaryQueue();
        // The handlers only hop to the primary queue, where hlConnection_ and the reconnect state
        // are used. The queue is captured by itself so that the hop needs no live plug-in.
        connection->setInterruptionHandler([weak, queue] {
            queue->async([weak] {
                if (auto self = weak.lock()) self->interruptionHandler();
            });
        });
        connection->setInvalidationHandler([weak, queue] {
            queue->async([weak] {
                if (auto self = weak.lock()) self->invalidationHandler();
            });
        });
        hlConnection_ = connection;
        // Resumed last, when the interfaces, the handlers and hlConnection_ are in place, so that
        // whatever the link delivers finds them set.
        connection->resume();
    }

    // A registration that cannot go out leaves the link down: end it, so it
    // is made again.
    std::weak_ptr<platform::proxy::Connection> weakConnection = connection;
    // Invalidating leads to invalidationHandler(), which schedules the next attempt. The
    // connection is captured weakly so that its own error handler does not keep it alive.
    auto proxy = connection->remoteObjectProxyWithErrorHandler([weak, weakConnection](const platform::Error &e) {
        ae_get_log().error("cannot register with the health daemon: %@", e);
        if (auto lost = weakConnection.lock()) lost->invalidate();
    });
    // Not tested for null: pluginWasChosen() has found a device before it posts the first attempt,
    // and later attempts follow from that one.
    auto device = ferrox();
    auto endpoint = testingListener_ ? testingListener_->endpoint() : nullptr;
    if (!device->isVirtual()) {
        proxy->call("registerPhysicalEndpoint:"_sel, {endpoint});
    } else {
        std::string name = device->deviceName();
        // Virtual devices are registered by name, so one that has none gets this fixed name.
        if (name.empty()) name = "virtual-ferrox-device";
        proxy->call("registerVirtualEndpoint:forName:"_sel,
                    {endpoint, std::make_shared<platform::runtime::QFString>(name)});
    }
    // Sending connected the link: its peer is known now.
    const platform::ipc::PeerIdentity peer = connection->peer();
    // With no peer known there is nothing to judge yet, and the reconnect delay stays as far
    // backed off as it was.
    if (peer.pid() <= 0) return;
    {
        // What was learnt of an earlier peer does not carry over.
        std::lock_guard lock(trustMutex_);
        // A restarted daemon comes back with another pid. Dropping the old entry here makes the
        // call below run the full check on the new process.
        if (trustedPeer_ && trustedPeer_->pid() != peer.pid()) trustedPeer_.reset();
    }
    if (!peerTrusted(*connection)) {
        ae_get_log().error("%s is served by %@, which is not the health daemon: not using it", kVigorliteServiceName,
                           peer);
        // Ends the link the same way as a failed registration, so attempts go on with growing
        // delays for as long as another process serves the name.
        connection->invalidate();
        return;
    }
    // Put back only after the peer has passed. A link that comes up and is refused each time
    // therefore keeps backing off and does not start again from the shortest delay.
    reconnectDelayMs_ = firstReconnectDelay_.count();
}

// The link object outlives an interruption, so connectToVigorlite() finds it and only registers
// again, with no delay. The controller hears of the death before the new registration goes out, so
// that it does not take the new daemon for the old one.
void FerroxPlugIn::interruptionHandler() {
    ae_get_log().notice("interruption handler: vigorlited probably died. Reconnecting...");
    if (auto c = controller()) c->handleVigorliteDeath();
    connectToVigorlite();
}

void FerroxPlugIn::invalidationHandler() {
    ae_get_log().notice("invalidation handler: %s not found", kVigorliteServiceName);
    // Cleared explicitly, since another holder may still keep the dead connection alive. lock()
    // would then return it, the scheduled attempt would see a link and give up, and no new one
    // would be made.
    hlConnection_.reset();
    {
        std::lock_guard lock(trustMutex_);
        trustedPeer_.reset();
    }
    if (auto c = controller()) c->handleVigorliteDeath();
    scheduleReconnect();
}

// Affects the next attempt to be scheduled; one already waiting keeps the delay it was posted
// with.
void FerroxPlugIn::setReconnectDelays(std::chrono::milliseconds first, std::chrono::milliseconds most) {
    firstReconnectDelay_ = first;
    reconnectDelayMs_ = first.count();
    mostReconnectDelay_ = most;
}

// Uses the current delay and stores the doubled one for next time. With a first delay of 1000 ms
// and a limit of 60000, failures in a row wait 1000, 2000, 4000, 8000, 16000, 32000 and then 60000
// each time.
void FerroxPlugIn::scheduleReconnect() {
    const auto delay = std::chrono::milliseconds(reconnectDelayMs_.load());
    reconnectDelayMs_ = std::min(delay * 2, mostReconnectDelay_).count();
    // Numbers the attempts so that only the latest scheduled one acts: an earlier timer wakes with
    // a smaller number and returns.
    const uint64_t generation = ++reconnectGeneration_;
    ae_get_log().notice("connecting to the health daemon again in %lld ms", static_cast<long long>(delay.count()));
    std::weak_ptr<FerroxPlugIn> weak = std::static_pointer_cast<FerroxPlugIn>(shared_from_this());
    primaryQueue()->after(delay, [weak, generation] {
        auto self = weak.lock();
        // A link made in the meantime also cancels the attempt, which would otherwise register a
        // second time.
        if (!self || generation != self->reconnectGeneration_ || self->hlConnection_.lock()) return;
        self->connectToVigorlite();
    });
}

// ---- NacrelFerroxPlugIn ----

IOReturn NacrelFerroxPlugIn::probeToGetScore(int32_t *score) {
    ae_get_log().info("probe to get score");
    uint32_t configId = 0;
    if (!platform::sensor::OvrinElementsDevice::getDeviceConfigIdWithHIDDevice(&configId, deviceRef())) {
        ae_get_log().error("failed to get device config during probing");
        return platform::devreg::kIOReturnNoDevice;
    }
    // Config ids 0 and 1 match here; the Ambrel probe takes 2 and above, so a given id is claimed
    // by exactly one of the two. The 100 is added to the score passed in, and a null score is
    // allowed.
    if (configId < 2) {
        if (score) *score += 100;
        ae_get_log().notice("detected Nacrel Ferrox");
        return platform::devreg::kIOReturnSuccess;
    }
    return platform::devreg::kIOReturnNoDevice;
}

// Made on first use and kept. If making it fails, the pointer stays null and the next call tries
// again.
std::shared_ptr<platform::sensor::OvrinElementsDevice> NacrelFerroxPlugIn::ferrox() {
    if (!ferrox_)
        ferrox_ = platform::sensor::AENacrelFerroxDevice::AEDeviceForDeviceRefRunLoopRunLoopModes(
            deviceRef(), deviceRunLoop(), kCommonModes);
    return ferrox_;
}

// The controller is built on the device, so the device is made first. Without one the result is
// null, which pluginWasChosen() reports, and a later call tries both again.
std::shared_ptr<NacrelFerroxController> NacrelFerroxPlugIn::nacrelController() {
    if (!controller_) {
        ferrox();
        if (ferrox_) controller_ = NacrelFerroxController::initWithFerroxOnPrimaryQueue(ferrox_, primaryQueue());
    }
    return controller_;
}

std::shared_ptr<FerroxController> NacrelFerroxPlugIn::controller() { return nacrelController(); }

// The plug-in itself is the input delegate here, so the callbacks below run on it directly.
void NacrelFerroxPlugIn::attachInputDelegate() {
    if (ferrox_)
        ferrox_->setInputDelegate(std::static_pointer_cast<NacrelFerroxPlugIn>(shared_from_this()));
}

void NacrelFerroxPlugIn::ovrinElementsFerroxRawPacketWithLength(const uint8_t *packet, uint16_t length) {
    // Only the exact packet size passes, since the controller is given a bare pointer with no
    // length to check against.
    if (!packet || length != platform::sensor::kDranholtPacketSize) return;
    std::array<uint8_t, platform::sensor::kDranholtPacketSize> copy;
    // Copied before the hop, because the device's buffer need not outlast this call.
    std::copy(packet, packet + copy.size(), copy.begin());
    auto self = std::static_pointer_cast<NacrelFerroxPlugIn>(shared_from_this());
    // The strong pointer keeps the plug-in, and with it the controller, alive until the work item
    // has run.
    primaryQueue()->async([self, copy] {
        if (self->controller_) self->controller_->processFerroxInputReport(copy.data());
    });
}

void NacrelFerroxPlugIn::ovrinElementsFerroxInputDevice(const platform::sensor::OvrinElementsFerroxInputSummary *summary,
                                                       platform::sensor::AENacrelFerroxDevice *) {
    if (!summary) return;
    auto self = std::static_pointer_cast<NacrelFerroxPlugIn>(shared_from_this());
    // The summary is copied by value into the work item, which hands the controller a pointer to
    // that copy. The pointer is good only for the length of the call.
    primaryQueue()->async([self, copy = *summary] {
        if (self->controller_) self->controller_->processFerroxInputSummary(&copy);
    });
}

void NacrelFerroxPlugIn::ovrinElementsFerroxResetPacket(const platform::sensor::OvrinElementsFerroxResetPacket *packet) {
    if (!packet) return;
    auto self = std::static_pointer_cast<NacrelFerroxPlugIn>(shared_from_this());
    // Goes through the same queue as the packets and summaries, so the controller handles the
    // reset there too and not on the device's thread.
    primaryQueue()->async([self, copy = *packet] {
        if (self->controller_) self->controller_->handleFerroxReset(&copy);
    });
}

// ---- AmbrelFerroxPlugIn ----

IOReturn AmbrelFerroxPlugIn::probeToGetScore(int32_t *score) {
    ae_get_log().info("probe to get score");
    uint32_t configId = 0;
    if (!platform::sensor::OvrinElementsDevice::getDeviceConfigIdWithHIDDevice(&configId, deviceRef())) {
        ae_get_log().error("failed to get device config during probing");
        return platform::devreg::kIOReturnNoDevice;
    }
    // The complement of the Nacrel test: an id of 2 or more scores here, while 0 and 1 return no
    // device and leave the score untouched.
    if (configId >= 2) {
        if (score) *score += 100;
        ae_get_log().notice("detected Ambrel Ferrox");
        return platform::devreg::kIOReturnSuccess;
    }
    return platform::devreg::kIOReturnNoDevice;
}

std::shared_ptr<platform::sensor::OvrinElementsDevice> AmbrelFerroxPlugIn::ferrox() {
    if (!ferrox_)
        ferrox_ = platform::sensor::AEAmbrelFerroxDevice::AEDeviceForDeviceRefRunLoopRunLoopModes(
            deviceRef(), deviceRunLoop(), kCommonModes);
    return ferrox_;
}

// Same order as for Nacrel: device first, then the controller on it, and null as long as there is
// no device.
std::shared_ptr<AmbrelFerroxController> AmbrelFerroxPlugIn::ambrelController() {
    if (!controller_) {
        ferrox();
        if (ferrox_) controller_ = AmbrelFerroxController::initWithFerroxOnPrimaryQueue(ferrox_, primaryQueue());
    }
    return controller_;
}

std::shared_ptr<FerroxController> AmbrelFerroxPlugIn::controller() { return ambrelController(); }

namespace {

// The report kinds the controller takes, each with its one length.
enum class Kind : uint8_t {
    // The values do two jobs: they index kRoutes and are stored as the byte ahead of each copied
    // report. A new kind needs its entry at the same position in kRoutes and a case in route().
    HAL,
    HeartRate,
    AlgsShortDebug,
    AlgsLongDebug,
    Quorlite,
    TachogramStats,
    TachogramPulse,
    GreenEscalation,
    GreenDeescalation,
    BgTachReset,
    BghrWalkingLog,
    AlgsModeSwitch,
    QuorliteLog,
};

// The operations take a pointer and no length, so a report's size has to be verified before it is
// stored; nothing after dispatch() checks it again.
struct Route {
    void (AmbrelFerroxController::*operation)(const uint8_t *);
    // The report's exact size in bytes, without the kind's byte stored ahead of it: a HAL report
    // of 378 takes 379 in a chunk.
    size_t length;
};

// By kind, in the order of Kind.
constexpr Route kRoutes[] = {
    {&AmbrelFerroxController::processHALPacket, 378},
    {&AmbrelFerroxController::processHeartRatePacket, 37},
    {&AmbrelFerroxController::processAlgsShortDebugPacket, 34},
    {&AmbrelFerroxController::processAlgsLongDebugPacket, 534},
    {&AmbrelFerroxController::processQuorlitePacket, 28},
    {&AmbrelFerroxController::processTachogramStatsPacket, 50},
    {&AmbrelFerroxController::processTachogramPulsePacket, 34},
    {&AmbrelFerroxController::processGreenEscalationPacket, 16},
    {&AmbrelFerroxController::processGreenDeescalationPacket, 16},
    {&AmbrelFerroxController::processBgTachResetPacket, 16},
    {&AmbrelFerroxController::processBghrWalkingLogPacket, 24},
    {&AmbrelFerroxController::processAlgsModeSwitchPacket, 11},
    {&AmbrelFerroxController::processQuorliteLogPacket, 21},
};

}  // namespace

// The reports of the plug-in's device, on their way to the primary queue.
// They come one at a time, as the device delivers them from its run loop;
// with the one writer, a report is published without a lock, and while a
// work item is on its way or taking them, with a plain store and no fence:
// the taker looks for more behind a barrier on every running thread before
// it stops, so no report waits for the next one.
class AmbrelFerroxPlugIn::Reports : public platform::sensor::AEAmbrelFerroxDeviceDelegate,
                                    public std::enable_shared_from_this<Reports> {
  public:
    // Writer and taker start at the same position in one empty chunk. readChunk_ is initialised
    // from writeChunk_, so writeChunk_ has to stay declared ahead of it.
    explicit Reports(std::weak_ptr<AmbrelFerroxPlugIn> plugIn)
        : plugIn_(std::move(plugIn)),
          writeChunk_(new Chunk),
          unfenced_(processBarrierAvailable()),
          readChunk_(writeChunk_) {}
    ~Reports() override {
        // The chain runs from the oldest chunk still unread to the one being written. The spare is
        // outside it and is deleted separately. A posted work item holds this object, so none can
        // be running here.
        for (Chunk *c = readChunk_; c;) delete std::exchange(c, c->next);
        delete spare_.load(std::memory_order_acquire);
    }
    Reports(const Reports &) = delete;
    Reports &operator=(const Reports &) = delete;

    void aeAmbrelFerroxHALPacketOfLength(const uint8_t *r, size_t n) override {
        dispatch<Kind::HAL>(r, n, "received a Ferrox HAL packet of the wrong size (%zu instead of %zu)");
    }
    void aeAmbrelFerroxHRPacketOfLength(const uint8_t *r, size_t n) override {
        dispatch<Kind::HeartRate>(r, n, "received an HR input report of the wrong size (%zu instead of %zu)");
    }
    void aeAmbrelFerroxAlgsDebugPacketReportIDOfLength(const uint8_t *r, uint32_t id, size_t n) override {
        // The length is tested before the first byte is read, and that byte has to agree with the
        // id. Ids other than 0x90 and 0x91 are dropped, and with a null error text a wrong size is
        // dropped without a log line.
        if (!r || n == 0 || r[0] != id) return;
        if (id == 0x91) dispatch<Kind::AlgsShortDebug>(r, n, nullptr);
        else if (id == 0x90) dispatch<Kind::AlgsLongDebug>(r, n, nullptr);
    }
    void aeAmbrelFerroxQuorlitePacketOfLength(const uint8_t *r, size_t n) override {
        dispatch<Kind::Quorlite>(r, n, "received a quorlite input report of the wrong size (%zu instead of %zu)");
    }
    void aeAmbrelFerroxTachogramStatsPacketOfLength(const uint8_t *r, size_t n) override {
        dispatch<Kind::TachogramStats>(r, n,
            "received a tachogram stats input report of the wrong size (%zu instead of %zu)");
    }
    void aeAmbrelFerroxTachogramPulsePacketOfLength(const uint8_t *r, size_t n) override {
        dispatch<Kind::TachogramPulse>(r, n,
            "received a tachogram pulse input report of the wrong size (%zu instead of %zu)");
    }
    void aeAmbrelFerroxGreenEscalationPacketOfLength(const uint8_t *r, size_t n) override {
        dispatch<Kind::GreenEscalation>(r, n,
            "received an escalation input report of the wrong size (%zu instead of %zu)");
    }
    void aeAmbrelFerroxGreenDeescalationPacketOfLength(const uint8_t *r, size_t n) override {
        dispatch<Kind::GreenDeescalation>(r, n,
            "received de-escalation input report of the wrong size (%zu instead of %zu)");
    }
    void aeAmbrelFerroxBgTachResetPacketOfLength(const uint8_t *r, size_t n) override {
        dispatch<Kind::BgTachReset>(r, n,
            "received a background tachogram reset input report of the wrong size (%zu instead of %zu)");
    }
    void aeAmbrelFerroxBghrWalkingLogPacketOfLength(const uint8_t *r, size_t n) override {
        dispatch<Kind::BghrWalkingLog>(r, n,
            "received a bghr-walking logging input report of wrong size (%zu instead of %zu)");
    }
    void aeAmbrelFerroxAlgsModeSwitchPacketOfLength(const uint8_t *r, size_t n) override {
        dispatch<Kind::AlgsModeSwitch>(r, n,
            "received an algs mode switch input report of wrong size (%zu instead of %zu)");
    }
    void aeAmbrelFerroxQuorliteLogPacketOfLength(const uint8_t *r, size_t n) override {
        dispatch<Kind::QuorliteLog>(r, n, "received a quorlite log input report of wrong size (%zu instead of %zu)");
    }

  private:
    // Copied reports lie back to back in a chain of chunks, each its kind's
    // byte and then its bytes; one that does not fit the rest of a chunk
    // starts the next, after a byte that says so (or at the chunk's end).
    static constexpr size_t kChunkBytes = 16384;
    // Must differ from all kinds, since both are read from the same byte. The kinds run from 0 to
    // 12, and a static_assert in dispatch() guards the gap.
    static constexpr uint8_t kNextChunk = 0xFF;
    struct Chunk {
        // A plain pointer is enough: the device's thread links it before it publishes the first
        // report of the new chunk, and the taker follows it only after seeing that report counted.
        Chunk *next = nullptr;
        uint8_t bytes[kChunkBytes];
    };
    // One for each kind: its length is known, and so is its copy's.
    template <Kind kind>
    void dispatch(const uint8_t *report, size_t length, const char *error) {
        // Catches a kind added without a route, or the reverse, as long as QuorliteLog stays the
        // last kind. It compares counts only; a wrong order would go unnoticed.
        static_assert(std::size(kRoutes) == static_cast<size_t>(Kind::QuorliteLog) + 1);
        static_assert(static_cast<uint8_t>(Kind::QuorliteLog) < kNextChunk);
        if (!report) return;
        constexpr size_t expected = kRoutes[static_cast<size_t>(kind)].length;
        if (length != expected) {
            if (error) ae_get_log().error(error, length, expected);
            return;
        }
        // writeAt_ never passes kChunkBytes, so the subtraction cannot wrap. Example: 43 HAL
        // reports take 43 * 379 = 16297 bytes and leave 87, so the 44th starts a new chunk. The
        // largest entry, 535 bytes, fits an empty one.
        if (kChunkBytes - writeAt_ < 1 + expected) startChunk();
        writeChunk_->bytes[writeAt_] = static_cast<uint8_t>(kind);
        std::memcpy(writeChunk_->bytes + writeAt_ + 1, report, expected);
        // Up to here the new bytes are private to the device's thread. The release store that
        // follows makes them visible, so the copy has to be complete before it.
        writeAt_ += 1 + expected;
        // Reports that come while earlier ones still wait go with them, in
        // order: one work item takes every report published until it finds
        // none left, and only a report that finds none taking them posts one.
        published_.store(++written_, std::memory_order_release);
        // The store before the look, as the taker's barrier expects.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        // The signal fence holds back only the compiler; the processor may still load taking_
        // before its store to published_ is visible. The taker's process barrier covers that:
        // either this load sees the flag cleared, or the taker's last look sees the report.
        if (unfenced_ && taking_.load(std::memory_order_relaxed)) return;
        // Taken when no work item is active or there is no process barrier. This fence pairs with
        // the taker's, so that the two sides cannot both miss each other.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // The exchange lets exactly one side turn the flag from false to true, and that side
        // posts. If it was already true, the current taker will find the report.
        if (!taking_.exchange(true, std::memory_order_acq_rel)) post();
    }

    void startChunk() {
        // The taker gives back each chunk it is done with.
        Chunk *c = spare_.exchange(nullptr, std::memory_order_acq_rel);
        // A returned chunk still points to the one that followed it. Left in place, that pointer
        // would close the chain into a loop, and the destructor would delete the same chunks
        // twice.
        if (c) c->next = nullptr;
        else c = new Chunk;
        // When the chunk is exactly full there is no room for the marker, and the taker recognises
        // the end by its position instead.
        if (writeAt_ < kChunkBytes) writeChunk_->bytes[writeAt_] = kNextChunk;
        writeChunk_->next = c;
        writeChunk_ = c;
        writeAt_ = 0;
    }

    // Puts the work item on the primary queue.
    void post() {
        // The work item holds the plug-in; one that is gone takes no more.
        auto plugIn = plugIn_.lock();
        if (!plugIn) {
            // The caller has just won taking_, so no work item is reading and the device's thread
            // may act as the taker. This discards the reports, gives back chunks and clears the
            // flag.
            take(nullptr);
            return;
        }
        // Fetched before the capture below moves plugIn away.
        auto queue = plugIn->primaryQueue();
        queue->async([self = shared_from_this(), plugIn = std::move(plugIn)] {
            // Looked up when the work item runs, not when it is posted, and held until all reports
            // are taken. If there is no controller, the reports are dropped.
            const std::shared_ptr<AmbrelFerroxController> controller = plugIn->controller_;
            self->take(controller.get());
        });
    }

    // Hands each published report to the controller (none to a null one),
    // in order, until none is left. The read position stays in registers
    // across the controller's calls and is stored before the taker lets go.
    void take(AmbrelFerroxController *controller) {
        Chunk *chunk = readChunk_;
        size_t at = readAt_;
        uint64_t taken = taken_;
        // Pairs with the release store in dispatch(): the bytes and chunk links of all reports
        // within this count are visible from here on.
        uint64_t published = published_.load(std::memory_order_acquire);
        for (;;) {
            for (; taken < published; ++taken) {
                // The position is tested before the byte is read, because a chunk filled to its
                // last byte has no marker.
                uint8_t kind = at < kChunkBytes ? chunk->bytes[at] : kNextChunk;
                if (kind == kNextChunk) {
                    Chunk *done = std::exchange(chunk, chunk->next);
                    at = 0;
                    // A new chunk is started only to hold a report, so its first byte is a kind
                    // and never another marker.
                    kind = chunk->bytes[0];
                    // At most one spare is kept. If the device's thread has not picked up the
                    // previous one, that one comes back from the exchange and is deleted. In
                    // steady traffic the chunks go round without new allocations.
                    delete spare_.exchange(done, std::memory_order_acq_rel);
                }
                // Steps over the kind's byte and the report: a HeartRate entry at 0 moves the
                // position to 1 + 37 = 38. The stored kind gives the length, so none is kept in
                // the chunk.
                at += 1 + route(controller, static_cast<Kind>(kind), chunk->bytes + at + 1);
            }
            const uint64_t more = published_.load(std::memory_order_acquire);
            // Reports that came during the controller's calls are taken in the same run, without
            // letting go of the flag in between.
            if (more != published) {
                published = more;
                continue;
            }
            // Has to happen before taking_ is cleared: the next taker may start at once, perhaps
            // on another thread, and reads its position from these fields.
            readChunk_ = chunk;
            readAt_ = at;
            taken_ = taken;
            // Letting go, then one more look: a report published before the
            // device's thread saw the taker gone is found here; one after
            // posts a work item of its own.
            taking_.store(false, std::memory_order_seq_cst);
            // Matches what dispatch() does. Its unfenced path needs the barrier forced onto its
            // thread from here; where that is unavailable, both sides use a full fence.
            if (unfenced_) processBarrier();
            else std::atomic_thread_fence(std::memory_order_seq_cst);
            published = published_.load(std::memory_order_acquire);
            // Returns if nothing new came, or if the device's thread has set the flag first and so
            // posted a work item for the rest. Otherwise this taker has the flag back and goes on
            // from its own read position.
            if (published == taken || taking_.exchange(true, std::memory_order_acq_rel)) return;
        }
    }

    // One report to the controller's operation for its kind; its length.
    template <Kind kind>
    static size_t routeAs(AmbrelFerroxController *controller, const uint8_t *report) {
        // The length is returned for a null controller as well, so that discarding reports moves
        // through the chunks just like delivering them.
        constexpr Route route = kRoutes[static_cast<size_t>(kind)];
        if (controller) (controller->*route.operation)(report);
        return route.length;
    }
    static size_t route(AmbrelFerroxController *controller, Kind kind, const uint8_t *report) {
        // No default case, so a compiler that checks switches over enums can point out a kind left
        // out here.
        switch (kind) {
            case Kind::HAL: return routeAs<Kind::HAL>(controller, report);
            case Kind::HeartRate: return routeAs<Kind::HeartRate>(controller, report);
            case Kind::AlgsShortDebug: return routeAs<Kind::AlgsShortDebug>(controller, report);
            case Kind::AlgsLongDebug: return routeAs<Kind::AlgsLongDebug>(controller, report);
            case Kind::Quorlite: return routeAs<Kind::Quorlite>(controller, report);
            case Kind::TachogramStats: return routeAs<Kind::TachogramStats>(controller, report);
            case Kind::TachogramPulse: return routeAs<Kind::TachogramPulse>(controller, report);
            case Kind::GreenEscalation: return routeAs<Kind::GreenEscalation>(controller, report);
            case Kind::GreenDeescalation: return routeAs<Kind::GreenDeescalation>(controller, report);
            case Kind::BgTachReset: return routeAs<Kind::BgTachReset>(controller, report);
            case Kind::BghrWalkingLog: return routeAs<Kind::BghrWalkingLog>(controller, report);
            case Kind::AlgsModeSwitch: return routeAs<Kind::AlgsModeSwitch>(controller, report);
            case Kind::QuorliteLog: return routeAs<Kind::QuorliteLog>(controller, report);
        }
        PLATFORM_ASSERT(!"a report of no kind in the chunks");
        return 0;
    }

    // Weak because the plug-in owns this object through reports_; a strong pointer back would keep
    // both alive.
    const std::weak_ptr<AmbrelFerroxPlugIn> plugIn_;
    // The device's thread alone.
    Chunk *writeChunk_;
    size_t writeAt_ = 0;
    // The writer's own count of all reports so far, from which published_ is set, so the device's
    // thread never has to read the shared counter.
    uint64_t written_ = 0;
    // Between the two: what the device's thread writes,
    alignas(64) std::atomic<uint64_t> published_{0};
    // Changes hands only by exchange, so whichever side takes a chunk out is its sole owner. Null
    // means none is waiting and a new chunk is allocated.
    std::atomic<Chunk *> spare_{nullptr};
    // and what the taker writes: whether a work item takes the reports or
    // is posted to.
    alignas(64) std::atomic<bool> taking_{false};
    // Whether the taker lets go behind the process barrier, so reports
    // published while it takes them need no fence.
    const bool unfenced_;
    // The taker alone: the work item, or the device's thread while none runs.
    alignas(64) Chunk *readChunk_;
    // Offset of the next entry's kind byte in readChunk_. It can equal kChunkBytes, which means
    // the next entry is in the following chunk.
    size_t readAt_ = 0;
    uint64_t taken_ = 0;
};
// Made on first use and not in the constructor, because shared_from_this() needs an owner.
// call_once lets the first calls come from different threads, and the object stays the same
// afterwards.
AmbrelFerroxPlugIn::Reports &AmbrelFerroxPlugIn::reports() {
    std::call_once(reportsOnce_, [this] {
        reports_ = std::make_shared<Reports>(std::static_pointer_cast<AmbrelFerroxPlugIn>(shared_from_this()));
    });
    return *reports_;
}

std::shared_ptr<platform::sensor::AEAmbrelFerroxDeviceDelegate> AmbrelFerroxPlugIn::reportDelegate() {
    // Called for its effect: it makes sure reports_ is set before the shared pointer is returned.
    reports();
    return reports_;
}

// This and the forwarders below feed the same Reports as the attached delegate does. They fall
// under its one-writer rule: a call that overlapped the device's own delivery would corrupt the
// write position.
void AmbrelFerroxPlugIn::aeAmbrelFerroxHALPacketOfLength(const uint8_t *r, size_t n) {
    reports().aeAmbrelFerroxHALPacketOfLength(r, n);
}
void AmbrelFerroxPlugIn::aeAmbrelFerroxHRPacketOfLength(const uint8_t *r, size_t n) {
    reports().aeAmbrelFerroxHRPacketOfLength(r, n);
}
void AmbrelFerroxPlugIn::aeAmbrelFerroxAlgsDebugPacketReportIDOfLength(const uint8_t *r, uint32_t id, size_t n) {
    reports().aeAmbrelFerroxAlgsDebugPacketReportIDOfLength(r, id, n);
}
void AmbrelFerroxPlugIn::aeAmbrelFerroxQuorlitePacketOfLength(const uint8_t *r, size_t n) {
    reports().aeAmbrelFerroxQuorlitePacketOfLength(r, n);
}
void AmbrelFerroxPlugIn::aeAmbrelFerroxTachogramStatsPacketOfLength(const uint8_t *r, size_t n) {
    reports().aeAmbrelFerroxTachogramStatsPacketOfLength(r, n);
}
void AmbrelFerroxPlugIn::aeAmbrelFerroxTachogramPulsePacketOfLength(const uint8_t *r, size_t n) {
    reports().aeAmbrelFerroxTachogramPulsePacketOfLength(r, n);
}
void AmbrelFerroxPlugIn::aeAmbrelFerroxGreenEscalationPacketOfLength(const uint8_t *r, size_t n) {
    reports().aeAmbrelFerroxGreenEscalationPacketOfLength(r, n);
}
void AmbrelFerroxPlugIn::aeAmbrelFerroxGreenDeescalationPacketOfLength(const uint8_t *r, size_t n) {
    reports().aeAmbrelFerroxGreenDeescalationPacketOfLength(r, n);
}
void AmbrelFerroxPlugIn::aeAmbrelFerroxBgTachResetPacketOfLength(const uint8_t *r, size_t n) {
    reports().aeAmbrelFerroxBgTachResetPacketOfLength(r, n);
}
void AmbrelFerroxPlugIn::aeAmbrelFerroxBghrWalkingLogPacketOfLength(const uint8_t *r, size_t n) {
    reports().aeAmbrelFerroxBghrWalkingLogPacketOfLength(r, n);
}
void AmbrelFerroxPlugIn::aeAmbrelFerroxAlgsModeSwitchPacketOfLength(const uint8_t *r, size_t n) {
    reports().aeAmbrelFerroxAlgsModeSwitchPacketOfLength(r, n);
}
void AmbrelFerroxPlugIn::aeAmbrelFerroxQuorliteLogPacketOfLength(const uint8_t *r, size_t n) {
    reports().aeAmbrelFerroxQuorliteLogPacketOfLength(r, n);
}

void AmbrelFerroxPlugIn::attachInputDelegate() {
    // The device is given the Reports object and not the plug-in. Retaining it does not keep the
    // plug-in alive, and reports that come after the plug-in is gone are discarded in post().
    if (ferrox_) ferrox_->setRetainedInputDelegate(reportDelegate());
}

}  // namespace heartrate

// The pointer is converted to AEGenericPlugIn before it becomes void *, since the base's address
// can differ from the derived object's. The receiver has to cast back to that same type.
extern "C" void *NacrelFerroxPlugInFactory(void *, const char *typeIdentifier) {
    heartrate::ae_get_log().info("NacrelFerroxPlugInFactory");
    return static_cast<platform::hid::AEGenericPlugIn *>(
        platform::hid::AEGenericPlugIn::createRetainedService<heartrate::NacrelFerroxPlugIn>(typeIdentifier));
}

// Follows the same pointer convention as the Nacrel factory, so a host can treat both results
// alike.
extern "C" void *AmbrelFerroxPlugInFactory(void *, const char *typeIdentifier) {
    heartrate::ae_get_log().info("AmbrelFerroxPlugInFactory");
    return static_cast<platform::hid::AEGenericPlugIn *>(
        platform::hid::AEGenericPlugIn::createRetainedService<heartrate::AmbrelFerroxPlugIn>(typeIdentifier));
}
