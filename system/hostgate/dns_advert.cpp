/*
 * Publishes and withdraws two DNS-SD registrations as launch events, and follows system power so
 * that they are gone during sleep and back after a wake. The dns_context carries the state between
 * calls: what is registered, the last service type and the power handles, all guarded by its lock.
 * Helpers ending in Locked expect the caller to hold that lock; the dns_ functions and the power
 * callback take it themselves, so they must be called without it. On a wake the callback first
 * restores the advertisements, then checks the Wi-Fi driver's wake frame and may hold off idle
 * sleep for a while.
 */
#include "system/hostgate/dns_advert.h"

#include <zlib.h>

#include <time.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/power.h"
#include "platform/dispatch/queue.h"
#include "platform/dnssd/dnssd.h"
#include "platform/value/plist.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/hostgated.h"
#include "system/hostgate/pair_records.h"

namespace sys {

using platform::Bytes;
using platform::Value;

namespace {

bool setEvent(const char *event, const Value &descriptor) {
    platform::Error error;
    if (platform::dnssd::setEvent(platform::dnssd::kRegistrationStream, event, descriptor, &error)) return true;
    LOCKLOG("Could not set %s: %s", event, error.description());
    return false;
}

Value descriptor(const std::string &name, const std::string &type) {
    Value d = Value::dictionary();
    d.set("Flags", Value(int64_t{0}));
    d.set("Name", Value(name));
    d.set("RegistrationType", Value(type));
    d.set("InterfaceIndex", Value(int64_t{0}));
    d.set("Port", Value(kAdvertisedPort));
    return d;
}

// Setting an event to an empty Value withdraws it. The flags make a repeated call do nothing, and
// dnssdServiceType is left alone on purpose: the wake path reads it to register the same type
// again.
void unregisterLocked(dns_context *ctx, bool syncing, bool pairing) {
    if (syncing && ctx->syncingRegistered) {
        setEvent(kSyncingEvent, Value());
        ctx->syncingRegistered = false;
        LOCKLOG("Unregistered DNS (syncing).");
    }
    if (pairing && ctx->pairingRegistered) {
        setEvent(kPairingEvent, Value());
        ctx->pairingRegistered = false;
        LOCKLOG("Unregistered DNS (pairing).");
    }
}

}  // namespace

namespace {

namespace dr = platform::devreg;

// Copes with a partly filled context, since each handle is tested on its own. The notifier goes
// first, while the port and connection it was made with still exist, and the zeroed fields make a
// second call return at once.
void unregisterPowerLocked(dns_context *ctx) {
    if (!ctx->powerNotifier && !ctx->powerConnection && !ctx->powerPort) return;
    if (ctx->powerNotifier) {
        if (dr::IOReturn rc = dr::IODeregisterForSystemPower(&ctx->powerNotifier); rc != dr::kIOReturnSuccess)
            LOCKLOG("IODeregisterForSystemPower failed: %d", rc);
    }
    if (ctx->powerPort) dr::IONotificationPortDestroy(ctx->powerPort);
    ctx->powerPort = {};
    if (ctx->powerConnection) dr::IOServiceClose(ctx->powerConnection);
    ctx->powerConnection = 0;
    ctx->powerNotifier = 0;
    LOCKLOG("Unregistered WOL.");
}

// Holds at most one power registration per context: with a port and connection in place it reports
// success without asking the system again. The callback captures the bare ctx pointer, so the
// context must outlive the registration.
bool registerPowerLocked(dns_context *ctx) {
    if (ctx->powerPort && ctx->powerConnection) return true;
    unregisterPowerLocked(ctx);
    dr::IONotificationPortRef port;
    dr::io_object_t notifier = 0;
    dr::io_connect_t connection = dr::IORegisterForSystemPower(
        &port, [ctx](dr::io_service_t, uint32_t type, intptr_t argument) {
            _sleep_wake_notification_callback(ctx, type, argument);
        },
        &notifier);
    if (!connection) {
        LOCKLOG("IORegisterForSystemPower failed.");
        return false;
    }
    // The handles are still locals here, so unregisterPowerLocked would not see them; they have to
    // be released by hand.
    if (!port) {
        LOCKLOG("IONotificationPortGetRunLoopSource failed for power notifications.");
        dr::IODeregisterForSystemPower(&notifier);
        dr::IOServiceClose(connection);
        return false;
    }
    // Notifications arrive on the main queue. The callback takes ctx->lock itself, which works
    // because it is not run from inside this locked call.
    dr::IONotificationPortSetDispatchQueue(port, platform::dispatch::Queue::main());
    ctx->powerPort = port;
    ctx->powerNotifier = notifier;
    ctx->powerConnection = connection;
    LOCKLOG("Registered WOL.");
    return true;
}

// Answers a sleep message; the system holds the transition until its clients reply or time out.
// The connection is copied under the lock and the call made after releasing it, so other users of
// the context don't wait on the kernel.
void allowPowerChange(dns_context *ctx, intptr_t argument) {
    dr::io_connect_t connection;
    {
        std::lock_guard guard(ctx->lock);
        connection = ctx->powerConnection;
    }
    if (dr::IOReturn rc = dr::IOAllowPowerChange(connection, argument); rc != dr::kIOReturnSuccess)
        LOCKLOG("IOAllowPowerChange failed: 0x%08x", static_cast<unsigned>(rc));
}

// CLOCK_BOOTTIME goes on counting while the device sleeps, unlike CLOCK_MONOTONIC on Linux. 12 s
// and 345678901 ns give 12345; -1 reports a failed clock read.
int64_t millisecondsSinceBoot() {
    struct timespec ts {};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return -1;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Allocated once and never destroyed, so a thread still checking a wake during process exit can't
// meet a destroyed mutex.
std::mutex &wakeLock() {
    static std::mutex *m = new std::mutex;
    return *m;
}
// Driver time stamp of the last matching wake frame, guarded by wakeLock(). 0 stands for none seen
// yet.
int64_t lastWakeTime = 0;

}  // namespace

bool dns_register(dns_context *ctx, const std::string *serviceString, bool syncing, bool pairing, bool power) {
    if (!ctx) {
        LOCKLOG("Invalid input.");
        return false;
    }
    std::lock_guard guard(ctx->lock);
    if (!ctx->valueStore) {
        LOCKLOG("Invalid data ark.");
        return false;
    }
    if (!syncing && !pairing) {
        LOCKLOG("Invalid input. No DNS registration requested.");
        return false;
    }
    std::string domain = kWirelessDomain, key = "InstanceName";
    auto name = data_ark_copy_value(ctx->valueStore, &domain, &key);
    if (!name || !name->isString()) {
        LOCKLOG("Invalid wireless instance name.");
        return false;
    }
    // A DNS label holds at most 63 bytes, so a 63-byte instance name passes and a 64-byte one is
    // refused. Refusals up to this point leave existing registrations as they were.
    if (name->stringValue().size() >= 64) {
        LOCKLOG("Failed to create string.");
        return false;
    }
    // From here on a failure withdraws whichever kinds this call asked for, including one that an
    // earlier call had registered. unregisterLocked is used because the lock is already held.
    auto failed = [&] {
        unregisterLocked(ctx, syncing, pairing);
        return false;
    };
    if (syncing) {
        if (!serviceString) {
            LOCKLOG("Invalid service string name.");
            return failed();
        }
        // The type string changes with the set of paired hosts, so an unchanged string on a live
        // registration needs no work. Otherwise the old event is cleared first, which also covers
        // an event left by an earlier run of the daemon, when the flag is still false. The type is
        // stored before the attempt, so a wake can retry it even if this one fails.
        if (!ctx->syncingRegistered || ctx->dnssdServiceType != *serviceString) {
            setEvent(kSyncingEvent, Value());
            ctx->syncingRegistered = false;
            ctx->dnssdServiceType = *serviceString;
            if (!setEvent(kSyncingEvent, descriptor(name->stringValue(), *serviceString))) return failed();
            ctx->syncingRegistered = true;
            LOCKLOG("Registered DNS (syncing): %s", *serviceString);
        }
    }
    if (pairing && !ctx->pairingRegistered) {
        setEvent(kPairingEvent, Value());
        if (!setEvent(kPairingEvent, descriptor(name->stringValue(), kPairingServiceType))) return failed();
        ctx->pairingRegistered = true;
        LOCKLOG("Registered DNS (pairing): %s ", kPairingServiceType);
    }
    // Power is part of the request: if it can't be had, the advertisements asked for are taken
    // back too, and the caller sees all or nothing.
    if (power && !registerPowerLocked(ctx)) {
        unregisterLocked(ctx, syncing, pairing);
        unregisterPowerLocked(ctx);
        return false;
    }
    return true;
}

bool dns_register_power(dns_context *ctx) {
    if (!ctx) {
        LOCKLOG("Invalid input.");
        return false;
    }
    std::lock_guard guard(ctx->lock);
    return registerPowerLocked(ctx);
}

void dns_unregister(dns_context *ctx, bool syncing, bool pairing, bool power) {
    if (!ctx) {
        LOCKLOG("Invalid context");
        return;
    }
    std::lock_guard guard(ctx->lock);
    unregisterLocked(ctx, syncing, pairing);
    if (power) unregisterPowerLocked(ctx);
}

void _sleep_wake_notification_callback(dns_context *ctx, uint32_t messageType, intptr_t argument) {
    if (!ctx) return;
    switch (messageType) {
        case kPowerCanSleep:
            LOCKLOG_VERBOSE("Power notification: kIOMessageCanSystemSleep");
            allowPowerChange(ctx, argument);
            break;
        case kPowerWillSleep:
            LOCKLOG_VERBOSE("Power notification: kIOMessageSystemWillSleep");
            // Withdrawal comes before the reply, because the system may sleep as soon as it is
            // allowed to. The power registration stays (last argument false): the reply needs its
            // connection, and the wake message arrives through it.
            dns_unregister(ctx, true, true, false);
            allowPowerChange(ctx, argument);
            break;
        // Neither message waits for a reply. A cancelled sleep has nothing to restore either,
        // since kPowerCanSleep withdraws nothing.
        case kPowerWillNotSleep:
        case kPowerWillPowerOn: break;
        case kPowerHasPoweredOn: {
            // The kernel gives no wake reason here.
            LOCKLOG_VERBOSE("Power notification: kIOMessageSystemHasPoweredOn (Wake Reason - %s)", "");
            static const std::string kDebugging = "EnableWifiDebugging", kConnections = "EnableWifiConnections",
                                     kPairing = "EnableWifiPairing", kWireless = kWirelessDomain;
            std::string remembered;
            data_ark *store = nullptr;
            {
                // The lock covers just the copies; dns_register below locks the same non-recursive
                // mutex and would deadlock if it were still held.
                std::lock_guard guard(ctx->lock);
                remembered = ctx->dnssdServiceType;
                store = ctx->valueStore;
            }
            if (store) {
                // Syncing comes back only if a type was remembered and either setting is on. With
                // no type yet, pairing can still return alone, and the service string is then
                // passed as null.
                bool syncing = !remembered.empty() && (data_ark_get_int(store, &kWireless, &kDebugging) != 0 ||
                                                       data_ark_get_int(store, &kWireless, &kConnections) != 0);
                bool pairing = data_ark_get_int(store, &kWireless, &kPairing) != 0;
                if (syncing || pairing) dns_register(ctx, syncing ? &remembered : nullptr, syncing, pairing, false);
            }
            _did_wake_for_wifi_wake_packet();
            break;
        }
        default: LOCKLOG("Unknown power notification: %d", static_cast<int>(messageType));
    }
}

bool _did_wake_for_wifi_wake_packet() {
    int64_t now = millisecondsSinceBoot();
    if (now < 0) {
        LOCKLOG("Failed to get clock time.");
        return false;
    }
    LOCKLOG_VERBOSE("Current time since boot: %lld.", static_cast<long long>(now));
    dr::io_service_t service = dr::IOServiceGetMatchingService(0, dr::IOServiceMatching(kWifiDriverClass));
    if (!service) {
        LOCKLOG("Failed to get matching service.");
        return false;
    }
    static const char *kParams = "IO80211InterfaceWoWWakeUpParams";
    Value params = dr::IORegistryEntryCreateCFProperty(service, kParams);
    // Released as soon as the property is read, so none of the returns below has to do it.
    dr::IOObjectRelease(service);
    if (!params.isDictionary()) {
        LOCKLOG("IORegistryEntryCreateCFProperty failed for %s.", kParams);
        return false;
    }
    LOCKLOG_VERBOSE("OVRIN80211_REGKEY_WOW_WAKEUP_PARAMS: %s", params.description());
    static const char *kData = "IO80211InterfaceWoWWakeUpData", *kStamp = "IO80211InterfaceWoWWakeUpTimeStamp";
    const Value *frame = params.get(kData);
    if (!frame || !frame->isData()) {
        LOCKLOG("Failed to query %s.", kData);
        return false;
    }
    static const Bytes pattern = [] {
        Value mac = platform::devicefacts::copyAnswer("WifiAddressData");
        return mac.isData() ? wake_pattern_for(*mac.asData()) : Bytes();
    }();
    // The frame is judged before the stamp, so a frame that isn't ours never replaces
    // lastWakeTime.
    if (!wake_frame_matches(*frame->asData(), pattern)) return false;
    const Value *stamp = params.get(kStamp);
    if (!stamp) {
        LOCKLOG("Failed to query %s.", kStamp);
        return false;
    }
    if (!stamp->isInt() && !stamp->isUInt()) {
        LOCKLOG("Failed to convert to integer.");
        return false;
    }
    int64_t wake = stamp->isInt() ? stamp->intValue() : static_cast<int64_t>(stamp->uintValue());
    {
        std::lock_guard guard(wakeLock());
        // The driver keeps its last wake parameters, so a later wake for another reason can show
        // the same frame again. An equal stamp marks it as already handled. The stamp is stored
        // before the age check, so a wake found too old is not reconsidered.
        if (wake == lastWakeTime) {
            LOCKLOG("Wake time did not change: %lld", static_cast<long long>(wake));
            return false;
        }
        if (lastWakeTime)
            LOCKLOG("New Wake time: %lld", static_cast<long long>(wake));
        else
            LOCKLOG("note the time for future reference: %lld", static_cast<long long>(wake));
        lastWakeTime = wake;
    }
    LOCKLOG_VERBOSE("Wake time since boot: %lld.", static_cast<long long>(wake));
    if (!wake_is_recent(now, wake)) return false;
    const Bytes &f = *frame->asData();
    // Bytes 6 to 11 are the Ethernet source address. wake_frame_matches has already required at
    // least 116 bytes, so the indexes are in range.
    LOCKLOG("waker was: %02x:%02x:%02x:%02x:%02x:%02x", unsigned{f[6]}, unsigned{f[7]}, unsigned{f[8]}, unsigned{f[9]},
            unsigned{f[10]}, unsigned{f[11]});
    LOCKLOG_VERBOSE("taking 30 second power assertion");
    dr::IOPMAssertionID id = 0;
    dr::IOReturn rc = dr::IOPMAssertionCreateWithDescription(dr::kIOPMAssertionTypePreventUserIdleSystemSleep,
                                                         "com.ovrin.mobile.hostgated.wake-on-wlan", "The 411 on sync.",
                                                         "", "", 0, "", &id);
    if (rc != dr::kIOReturnSuccess) {
        LOCKLOG("IOPMAssertionCreateWithDescription failed with %d", rc);
        return false;
    }
    LOCKLOG_VERBOSE("Got power assertion %u.", id);
    // The assertion has no timeout of its own here; this delayed block is what ends it. The id is
    // captured by value because the function has returned by then.
    platform::dispatch::Queue::main()->after(std::chrono::seconds(30), [id] {
        LOCKLOG_VERBOSE("Releasing power assertion %u.", id);
        dr::IOPMAssertionRelease(id);
    });
    return true;
}

std::optional<std::string> copy_mdns_service_string() {
    // A set drops duplicates and sorts, so the same hosts give the same string in whatever order
    // the records are read, and dns_register sees no change.
    std::set<uint32_t> sums;
    enumerate_pair_records([&](const std::string &path) {
        auto record = platform::plist::readFile(path);
        if (!record) {
            LOCKLOG("Failed to load %s.", path);
            return true;
        }
        const Value *buid = record->get("SystemBUID");
        if (!buid || !buid->isString()) {
            LOCKLOG("Pair record doesn't contain buid.");
            return true;
        }
        const std::string &s = *buid->asString();
        // The checksum starts from 0, not Adler-32's usual 1, and the value is part of the
        // advertised name. A BUID of "A" gives 00410041 here; starting from 1 it would give
        // 00420042.
        sums.insert(static_cast<uint32_t>(
            ::adler32(0, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size()))));
        return true;
    });
    if (sums.empty()) return std::nullopt;
    std::string out = kSyncingServiceType;
    for (uint32_t sum : sums) out += platform::format(",%08x", sum);
    return out;
}

// Six bytes 16 times make the 96 that wake_frame_matches insists on; an address of another length
// gives an empty pattern, which matches no frame.
Bytes wake_pattern_for(const Bytes &mac) {
    Bytes pattern;
    if (mac.size() != 6) return pattern;
    for (int i = 0; i < 16; ++i) pattern.insert(pattern.end(), mac.begin(), mac.end());
    return pattern;
}

bool wake_frame_matches(const Bytes &frame, const Bytes &pattern) {
    // 116 is the shortest frame that can match: offset 20 plus 96 pattern bytes. It also covers
    // the header bytes read below.
    if (frame.size() < 116) {
        LOCKLOG("Packet is too short.");
        return false;
    }
    unsigned etherType = (unsigned{frame[12]} << 8) | frame[13];
    size_t offset = 0;
    if (etherType == 0x86DD) {
        if (frame[20] != 17) {
            LOCKLOG("Unrecognized IPv6 protocol 0x%02X", unsigned{frame[20]});
            return false;
        }
        // 14 Ethernet, 40 IPv6 and 8 UDP bytes, then the 6 sync bytes of the magic packet: 68.
        offset = 68;
    } else if (etherType == 0x0842) {
        offset = 20;
    } else if (etherType == 0x0800) {
        if (frame[23] != 17) {
            LOCKLOG("Unrecognized IPv4 protocol 0x%02X", unsigned{frame[23]});
            return false;
        }
        // The low four bits of byte 14 count the IPv4 header in 32-bit words. Without options that
        // is 5, so 14 + 20 + 8 + 6 = 48; the largest, 15, gives 88.
        offset = 14 + 4 * (frame[14] & 0x0F) + 8 + 6;
    } else {
        LOCKLOG("Unrecognized etherType 0x%04X", etherType);
        return false;
    }
    if (pattern.size() != 96) {
        LOCKLOG("Not a WOL packet.");
        return false;
    }
    // The first size check suits only offset 20. An IPv4 payload at 48 needs 144 bytes, and
    // std::equal would otherwise read past the end.
    if (offset + 96 > frame.size()) {
        LOCKLOG("Payload underrun.");
        return false;
    }
    if (!std::equal(pattern.begin(), pattern.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset))) {
        LOCKLOG("Not a WOL packet.");
        return false;
    }
    return true;
}

bool wake_is_recent(int64_t nowMs, int64_t wakeMs) {
    // The wake time comes from the driver: the difference is taken unsigned
    // so that no pair of readings can overflow it.
    const uint64_t difference = nowMs >= wakeMs ? uint64_t(nowMs) - uint64_t(wakeMs) : uint64_t(wakeMs) - uint64_t(nowMs);
    LOCKLOG("Wake time difference: %llu.", static_cast<unsigned long long>(difference));
    // The distance counts in both directions: at 10000, wakes stamped 8001 and 11999 are recent,
    // 8000 and 12000 are not.
    return difference < 2000;
}

}  // namespace sys
