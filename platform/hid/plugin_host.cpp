#include "platform/hid/plugin_host.h"

#include <future>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/devreg/io_types.h"
#include "platform/log/log.h"

namespace platform::hid {

using namespace platform::devreg;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.hid", "plugin-host");
    return h;
}

// The bundle's matching dictionaries.
std::vector<Value> matchingOf(const bundle::Bundle &b) {
    std::vector<Value> out;
    const Value *m = b.objectForInfoDictionaryKey(kAEPlugInDeviceMatchingKey);
    if (!m) return out;
    if (m->isDictionary()) out.push_back(*m);
    else if (const auto *list = m->asArray())
        for (const auto &d : *list)
            if (d.isDictionary()) out.push_back(d);
    return out;
}

// Whether the registry finds the entry with the dictionary.
bool deviceMatches(const Value &matching, uint64_t entryID) {
    Value narrowed = matching;
    narrowed.set(kIORegistryEntryIDKey, Value(entryID));
    io_service_t found = IOServiceGetMatchingService(kIOMasterPortDefault, narrowed);
    if (!found) return false;
    IOObjectRelease(found);
    return true;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(AEGenericPlugIn) { c.method<&AEGenericPlugIn::pluginWasChosen>("pluginWasChosen"); }

AEGenericPlugIn::~AEGenericPlugIn() = default;

std::shared_ptr<AEGenericPlugIn> AEGenericPlugIn::adoptRetained(AEGenericPlugIn *instance) {
    if (!instance) return nullptr;
    if (instance->retained_) return std::move(instance->retained_);
    return std::static_pointer_cast<AEGenericPlugIn>(instance->shared_from_this());
}

IOReturn AEGenericPlugIn::probeToGetScore(int32_t *score) { return score ? kIOReturnSuccess : kIOReturnBadArgument; }

Value AEGenericPlugIn::propertyForKey(std::string_view key) { return device_ ? device_->getProperty(key) : Value(); }

void AEGenericPlugIn::attachToDevice(std::shared_ptr<HIDDevice> device, dispatch::RunLoop *runLoop,
                                     std::shared_ptr<dispatch::Queue> primaryQueue) {
    device_ = std::move(device);
    runLoop_ = runLoop;
    primaryQueue_ = std::move(primaryQueue);
}

PlugInHost::PlugInHost(Private, Options options)
    : options_(std::move(options)), queue_(dispatch::Queue::createSerial("com.ovrin.platform.hid.plugin-host")) {}

std::shared_ptr<PlugInHost> PlugInHost::create(Options options, Error *error) {
    mach_port_t master = MACH_PORT_NULL;
    IOReturn status = IOMasterPort(MACH_PORT_NULL, &master);
    if (status != kIOReturnSuccess) {
        setError(error, Error::make("com.ovrin.platform.hid", status, "the device registry cannot be reached"));
        return nullptr;
    }
    auto host = std::make_shared<PlugInHost>(Private{}, std::move(options));
    host->start();
    return host;
}

PlugInHost::~PlugInHost() { stop(); }

void PlugInHost::start() {
    for (const auto &dir : options_.pluginDirectories) bundle::addAllowedDirectory(dir);
    std::promise<dispatch::RunLoop *> loop;
    auto ready = loop.get_future();
    deviceThread_ = std::thread([&loop] {
        dispatch::RunLoop &current = dispatch::RunLoop::current();
        loop.set_value(&current);
        current.run();
    });
    deviceLoop_ = ready.get();

    port_ = IONotificationPortCreate(kIOMasterPortDefault);
    IONotificationPortSetDispatchQueue(port_, queue_);
    std::weak_ptr<PlugInHost> weak = shared_from_this();
    auto each = [weak](io_iterator_t it, bool appeared) {
        while (io_object_t service = IOIteratorNext(it)) {
            if (auto self = weak.lock()) {
                if (appeared) self->deviceAppeared(service);
                else self->deviceGone(service);
            }
            IOObjectRelease(service);
        }
    };
    IOServiceAddMatchingNotification(port_, kIOTerminatedNotification, options_.deviceMatching,
                                     [each](io_iterator_t it) { each(it, false); }, &terminated_);
    IOServiceAddMatchingNotification(port_, kIOFirstMatchNotification, options_.deviceMatching,
                                     [each](io_iterator_t it) { each(it, true); }, &matched_);
    // The devices already there, on the host's queue like the rest.
    queue_->async([each, matched = matched_, terminated = terminated_] {
        each(terminated, false);
        each(matched, true);
    });
}

void PlugInHost::deviceAppeared(io_service_t service) {
    uint64_t id = 0;
    IORegistryEntryGetRegistryEntryID(service, &id);
    std::shared_ptr<AEGenericPlugIn> best;
    int32_t bestScore = 0;
    for (const auto &dir : options_.pluginDirectories) {
        for (const auto &b : bundle::bundlesInDirectory(dir, options_.extension)) {
            bool fits = false;
            for (const auto &m : matchingOf(*b)) fits = fits || deviceMatches(m, id);
            if (!fits) continue;
            Error error;
            if (!b->loadAndReturnError(&error)) {
                logger().error("cannot load %@: %@", *b, error);
                continue;
            }
            const Value *type = b->objectForInfoDictionaryKey(kAEPlugInTypeKey);
            std::string typeIdentifier = type && type->asString() ? *type->asString() : kAEGenericPlugInType;
            const Value *factories = b->objectForInfoDictionaryKey(kAEPlugInFactoriesKey);
            if (!factories || !factories->asArray()) continue;
            for (const auto &name : *factories->asArray()) {
                auto *factory = b->functionNamed<AEPlugInFactory>(name.stringValue());
                if (!factory) {
                    logger().error("%@ names a factory %s it does not have", *b, name.stringValue());
                    continue;
                }
                auto instance = AEGenericPlugIn::adoptRetained(static_cast<AEGenericPlugIn *>(factory(nullptr, typeIdentifier.c_str())));
                if (!instance) continue;
                instance->attachToDevice(HIDDevice::create(service), deviceLoop_,
                                         dispatch::Queue::createSerial(instance->objectClass()->name() + ".primary"));
                int32_t score = 0;
                IOReturn status = instance->probeToGetScore(&score);
                logger().info("%s probed device 0x%llx: %s, score %d", instance->objectClass()->name(),
                              static_cast<unsigned long long>(id), ioReturnName(status), score);
                if (status != kIOReturnSuccess) continue;
                if (!best || score > bestScore) {
                    best = instance;
                    bestScore = score;
                }
            }
        }
    }
    if (!best) {
        logger().info("no plug-in for device 0x%llx", static_cast<unsigned long long>(id));
        return;
    }
    logger().notice("%s chosen for device 0x%llx (score %d)", best->objectClass()->name(),
                    static_cast<unsigned long long>(id), bestScore);
    best->pluginWasChosen();
    std::lock_guard lock(mutex_);
    chosen_[id] = best;
}

void PlugInHost::deviceGone(io_service_t service) {
    uint64_t id = 0;
    IORegistryEntryGetRegistryEntryID(service, &id);
    std::shared_ptr<AEGenericPlugIn> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = chosen_.find(id);
        if (it == chosen_.end()) return;
        gone = std::move(it->second);
        chosen_.erase(it);
    }
    logger().notice("device 0x%llx went away; %s is let go", static_cast<unsigned long long>(id),
                    gone->objectClass()->name());
}

std::map<uint64_t, std::shared_ptr<AEGenericPlugIn>> PlugInHost::chosen() const {
    std::lock_guard lock(mutex_);
    return chosen_;
}

void PlugInHost::stop() {
    if (matched_) IOObjectRelease(matched_);
    if (terminated_) IOObjectRelease(terminated_);
    matched_ = terminated_ = IO_OBJECT_NULL;
    if (port_) IONotificationPortDestroy(port_);
    port_.reset();
    if (!queue_->isCurrent()) queue_->sync([] {});
    {
        std::lock_guard lock(mutex_);
        chosen_.clear();
    }
    if (deviceThread_.joinable()) {
        deviceLoop_->stop();
        deviceThread_.join();
    }
}

}  // namespace platform::hid
