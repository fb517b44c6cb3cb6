#include "system/hostgate/dns_advert.h"

#include <zlib.h>

#include <cstdlib>
#include <set>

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

bool dns_register(dns_context *ctx, const std::string *serviceString, bool syncing, bool pairing, bool power) {
    (void)power;  // the device has no power-management service to register with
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
    if (name->stringValue().size() >= 64) {
        LOCKLOG("Failed to create string.");
        return false;
    }
    auto failed = [&] {
        unregisterLocked(ctx, syncing, pairing);
        return false;
    };
    if (syncing) {
        if (!serviceString) {
            LOCKLOG("Invalid service string name.");
            return failed();
        }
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
    return true;
}

void dns_unregister(dns_context *ctx, bool syncing, bool pairing, bool power) {
    (void)power;
    if (!ctx) {
        LOCKLOG("Invalid context");
        return;
    }
    std::lock_guard guard(ctx->lock);
    unregisterLocked(ctx, syncing, pairing);
}

std::optional<std::string> copy_mdns_service_string() {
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
        sums.insert(static_cast<uint32_t>(
            ::adler32(0, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size()))));
        return true;
    });
    if (sums.empty()) return std::nullopt;
    std::string out = kSyncingServiceType;
    for (uint32_t sum : sums) out += platform::format(",%08x", sum);
    return out;
}

Bytes wake_pattern_for(const Bytes &mac) {
    Bytes pattern;
    if (mac.size() != 6) return pattern;
    for (int i = 0; i < 16; ++i) pattern.insert(pattern.end(), mac.begin(), mac.end());
    return pattern;
}

bool wake_frame_matches(const Bytes &frame, const Bytes &pattern) {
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
        offset = 68;
    } else if (etherType == 0x0842) {
        offset = 20;
    } else if (etherType == 0x0800) {
        if (frame[23] != 17) {
            LOCKLOG("Unrecognized IPv4 protocol 0x%02X", unsigned{frame[23]});
            return false;
        }
        offset = 14 + 4 * (frame[14] & 0x0F) + 8 + 6;
    } else {
        LOCKLOG("Unrecognized etherType 0x%04X", etherType);
        return false;
    }
    if (pattern.size() != 96) {
        LOCKLOG("Not a WOL packet.");
        return false;
    }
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
    int64_t difference = std::llabs(nowMs - wakeMs);
    LOCKLOG("Wake time difference: %lld.", static_cast<long long>(difference));
    return difference < 2000;
}

}  // namespace sys
