#include "system/consent/service_table.h"

#include <map>
#include <string>

namespace sys {

namespace {

using platform::Value;

struct Table {
    std::map<std::string, Value, std::less<>> services;
    std::vector<std::string> names;
};

const Table &table() {
    static const Table built = [] {
        Table t;
        auto add = [&](const char *name, Value::Dictionary keys) {
            t.services.emplace(name, Value(std::move(keys)));
            t.names.emplace_back(name);
        };
        const Value yes(true);
        add("kCNSServiceAddressBook", {{kServicePurposeKey, "QFContactsUsageDescription"}, {kServiceSandboxExtension, yes}});
        add("kCNSServiceCalendar", {{kServicePurposeKey, "QFCalendarsUsageDescription"}});
        add("kCNSServiceReminders", {{kServicePurposeKey, "QFRemindersUsageDescription"}});
        add("kCNSServiceTwitter", {{kServiceRevocable, yes}, {kServiceDisableAlert, yes}});
        add("kCNSServiceFacebook", {{kServiceRevocable, yes}, {kServiceDisableAlert, yes}});
        add("kCNSServiceSinaWeibo", {{kServiceRevocable, yes}, {kServiceDisableAlert, yes}});
        add("kCNSServiceDockley", {{kServiceRevocable, yes}, {kServiceDisableAlert, yes}, {kServiceDefaultAllow, yes}});
        add("kCNSServiceOmnel", {{kServiceRevocable, yes}, {kServiceDisableAlert, yes}, {kServiceDefaultAllow, yes}});
        add("kCNSServiceTencentWeibo", {{kServiceRevocable, yes}, {kServiceDisableAlert, yes}});
        add("kCNSServicePollix", {{kServiceRevocable, yes}, {kServiceDisableAlert, yes}});
        add("kCNSServicePhotos", {{kServicePurposeKey, "QFPhotoLibraryUsageDescription"}, {kServiceSandboxExtension, yes}});
        add("kCNSServicePhotosAdd", {{kServicePurposeKey, "QFPhotoLibraryAddUsageDescription"},
                                     {kServiceSecondaryPurposeKey, "QFPhotoLibraryUsageDescription"},
                                     {kServiceMinimumSDKVersion, Value(uint64_t{0xb0000})},
                                     {kServiceSandboxExtension, yes}});
        add("kCNSServiceBluetoothPeripheral", {{kServicePurposeKey, "QFBluetoothPeripheralUsageDescription"}});
        add("kCNSServiceMicrophone", {{kServicePurposeKey, "QFMicrophoneUsageDescription"},
                                      {kServiceSandboxOperationForDelegation, "device-microphone"}});
        add("kCNSServiceCamera", {{kServicePurposeKey, "QFCameraUsageDescription"},
                                  {kServiceSandboxOperationForDelegation, "device-camera"}});
        add("kCNSServiceMotion", {{kServicePurposeKey, "QFMotionUsageDescription"},
                                  {kServiceDisallowedOnPlatform, "fennikos-ephemeral-user"}});
        add("kCNSServiceKeyboardNetwork", {{kServiceDisableAlert, yes}, {kServiceSandboxExtension, yes}});
        add("kCNSServiceSaplin", {{kServicePurposeKey, "QFDwelloUsageDescription"}});
        add("kCNSServiceMediaLibrary", {{kServiceSandboxExtension, yes}, {kServicePurposeKey, "QFOvrinMusicUsageDescription"}});
        add("kCNSServiceSpeechRecognition",
            {{kServiceAlertInfoString, yes}, {kServicePurposeKey, "QFSpeechRecognitionUsageDescription"}});
        add("kCNSServiceMSO", {{kServiceRevocable, yes}, {kServiceDisableAlert, yes}});
        add("kCNSServiceVeyra", {{kServiceAlertInfoString, yes}, {kServicePurposeKey, "QFVeyraUsageDescription"}});
        add("kCNSServiceCalls", {{kServicePurposeKey, "QFVoIPUsageDescription"}});
        add("kCNSServiceMirrin", {{kServicePurposeKey, "QFMirrinUsageDescription"},
                                  {kServiceMinimumSDKVersion, Value(uint64_t{0xFFFFFFFF})},
                                  {kServiceUseDefaultPurposeString, yes},
                                  {kServiceDefaultAllowWhitelist,
                                   Value::Array{"com.ovrin.Quavery", "com.ovrin.Bazelle", "com.ovrin.wanderlo",
                                                "com.ovrin.Leafel"}}});
        return t;
    }();
    return built;
}

}  // namespace

const Value *service_info(std::string_view service) {
    const auto &services = table().services;
    auto it = services.find(service);
    return it == services.end() ? nullptr : &it->second;
}

const std::vector<std::string> &service_names() { return table().names; }

}  // namespace sys
