// The about answer and the phone's rename, erase and reboot commands.

#include <mutex>

#include "companion/settings/tss_server.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/group.h"
#include "platform/ipc/lifecycle.h"
#include "platform/pairing/tr_constants.h"
#include "platform/prefs/duration.h"

namespace companion {

using platform::Error;
using platform::Value;
using namespace std::chrono_literals;

namespace {

// The media library's type of the tracks counted as songs, and local ones only.
constexpr uint64_t kSongMediaType = 8;
constexpr const char *kRebootReason = "TikoSystemSettings reboot";
constexpr int64_t kRebootType = 1;
constexpr size_t kMaxDeviceNameBytes = 255;
// How long after the phone's erase request the unpair begins, in seconds.
constexpr const char *kSettingsDomain = "com.ovrin.tikosystemsettings";
constexpr const char *kObliterateDelayKey = "obliterate-delay";
constexpr double kDefaultObliterateDelay = 1;
constexpr double kMaxObliterateDelay = 60;

// Well-formed UTF-8 of at most 255 bytes without control characters.
bool isAcceptableDeviceName(const std::string &name) {
    if (name.size() > kMaxDeviceNameBytes) return false;
    const auto *p = reinterpret_cast<const unsigned char *>(name.data());
    const auto *end = p + name.size();
    while (p < end) {
        uint32_t c = *p;
        size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || size_t(end - p) < length) return false;
        if (length > 1) c &= 0xFF >> (length + 1);
        for (size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i] & 0x3F);
        }
        static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
        p += length;
    }
    return true;
}

template <class Msg>
bool readCommand(const TSSProtobuf &protobuf, Msg *message) {
    return message->readFromData(protobuf->data());
}

}  // namespace


void TSSQuibServer::handleAboutInfoReqMsg(const TSSProtobuf &protobuf) {
    auto self = std::static_pointer_cast<TSSQuibServer>(shared_from_this());
    receiveRequestOnQueue<TSSAboutInfoReqMsg>(
        protobuf, aboutInfoQueue_,
        [self](const std::shared_ptr<TSSAboutInfoReqMsg> &, const std::string &responseIdentifier) {
            const TSSDevicePort &device = self->device_;
            TSSAboutInfoRespMsg response;
            uint64_t apps = 0;
            if (device.enumerateBundlesOfType)
                for (const auto &record : device.enumerateBundlesOfType(kTSSInstalledApplicationsBundleType))
                    if (record.isApplicationRecord && record.applicationType == kTSSUserApplicationType) ++apps;
            response.setNumberOfApps(apps);
            response.setNumberOfSongs(device.trackCount ? device.trackCount(kSongMediaType, true) : 0);

            if (device.photoAndVideoCount) {
                // The library's answer is awaited for a while only; a late one is dropped.
                struct Count {
                    std::mutex mutex;
                    bool closed = false;
                    std::optional<uint64_t> value;
                };
                auto count = std::make_shared<Count>();
                auto answered = std::make_shared<platform::dispatch::Semaphore>(0);
                device.photoAndVideoCount([count, answered](std::optional<uint64_t> value) {
                    std::lock_guard lock(count->mutex);
                    if (count->closed) return;
                    count->value = value;
                    count->closed = true;
                    answered->signal();
                });
                if (!answered->wait(self->gatherTimeout_)) log().error("The photo library did not count its photos in time");
                std::lock_guard lock(count->mutex);
                count->closed = true;
                if (count->value) response.setNumberOfPhotos(*count->value);
            }

            const Value disk = platform::devicefacts::copyAnswer("DiskUsage");
            const Value *available = disk.get("AmountDataAvailable");
            response.setAvailableStorageInBytes(available ? available->uintValue() : 0);
            response.setBatteryCurrentCapacity(platform::devicefacts::copyAnswer("BatteryCurrentCapacity").uintValue());
            response.setBatteryIsCharging(platform::devicefacts::boolAnswer("BatteryIsCharging").value_or(false));
            log().notice("Replying: %s", response.description());
            self->sendResponseForRequestIdentifierBypassPairen(response, responseIdentifier, nullptr, true);
        });
}

void TSSQuibServer::handleSetDeviceNameReqMsg(const TSSProtobuf &protobuf) {
    if (!isFromActivePairedDevice(protobuf)) {
        log().error("Dropping a rename from (%s): not the active paired phone",
                    protobuf->context() ? protobuf->context()->fromID() : std::string());
        return;
    }
    TSSSetDeviceNameReqMsg request;
    if (!readCommand(protobuf, &request)) {
        log().error("Could not parse incoming protobuf");
        return;
    }
    const std::string &name = request.name();
    if (name.empty()) return;
    if (!isAcceptableDeviceName(name)) {
        log().error("Dropping a device name of %zu bytes: not at most %zu bytes of text without control characters",
                    name.size(), kMaxDeviceNameBytes);
        return;
    }
    const TSSHostgateConnection connection = device_.hostgateConnect ? device_.hostgateConnect() : nullptr;
    if (!connection) {
        log().error("Failed to connect to hostgate.");
        return;
    }
    const int result = device_.hostgateSetValue(connection, std::nullopt, kHostgateDeviceNameKey, name);
    device_.hostgateDisconnect(connection);
    if (result == 0) log().notice("Successfully set name: (%s)", name);
    else log().error("Failed to set define name (%s) with error: %d", name, result);
}

void TSSQuibServer::handleObliterateReqMsg(const TSSProtobuf &protobuf) {
    if (!isFromActivePairedDevice(protobuf)) {
        log().error("Dropping an erase from (%s): not the active paired phone",
                    protobuf->context() ? protobuf->context()->fromID() : std::string());
        return;
    }
    auto request = std::make_shared<TSSObliterateMsg>();
    if (!readCommand(protobuf, request.get())) {
        log().error("Could not parse incoming protobuf");
        return;
    }
    platform::ipc::beginTransaction();
    auto self = std::static_pointer_cast<TSSQuibServer>(shared_from_this());
    const auto delay =
        platform::prefs::copySecondsValue(kSettingsDomain, kObliterateDelayKey, kDefaultObliterateDelay, kMaxObliterateDelay);
    rlyQueue()->after(delay, [self, request] {
        const auto devices = self->device_.pairedDevices ? self->device_.pairedDevices() : std::vector<std::string>{};
        const std::string device = devices.empty() ? std::string() : devices.front();
        Value::Dictionary options{{platform::pairing::TRUnpairOptionObliterate, Value(true)}};
        if (request->hasCapability() && request->capability()) options[kTSSObliterateEraseOptionKey] = Value(true);
        log().notice("Unpairing from (%s) using (%s) options: (%s)", device, std::string("TRPairedDeviceRegistry"),
                     Value(options).description());
        platform::ipc::beginTransaction();
        if (self->device_.unpairWithDeviceWithOptions)
            self->device_.unpairWithDeviceWithOptions(device, options, [](const std::optional<Error> &error) {
                log().notice("Unpaired with error: (%s)", error ? error->localizedDescription() : std::string("(null)"));
                platform::ipc::endTransaction();
            });
        else
            platform::ipc::endTransaction();
        platform::ipc::endTransaction();
    });
}

void TSSQuibServer::handleRebootDeviceMsg(const TSSProtobuf &protobuf) {
    if (!isFromActivePairedDevice(protobuf)) {
        log().error("Dropping a reboot from (%s): not the active paired phone",
                    protobuf->context() ? protobuf->context()->fromID() : std::string());
        return;
    }
    log().notice("Rebooting: %s", std::string(kRebootReason));
    if (device_.shutdownWithOptions) device_.shutdownWithOptions(kRebootReason, kRebootType);
}

}  // namespace companion
