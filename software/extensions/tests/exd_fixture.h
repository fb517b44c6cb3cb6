#pragma once
// A daemon plug-in record as the app registry would report it.

#include "software/extensions/exd_plugin.h"

namespace software::test {

inline EXDLSData lsData(platform::Value::Dictionary attributes = {}, platform::Value::Dictionary extension = {},
                        platform::Value::Dictionary info = {}) {
    using platform::Value;
    extension[kEXAttributesKey] = Value(std::move(attributes));
    if (!extension.count(kEXProtocolKey)) extension[kEXProtocolKey] = Value("WidgetProtocol");
    info[kEXExtensionKey] = Value(extension);
    if (!info.count("CFBundleIdentifier")) info["CFBundleIdentifier"] = Value("com.ovrin.host.widget");
    EXDLSData data;
    data.bundleURL = "/Apps/Host.app/PlugIns/Widget.appex";
    data.plugInIdentifier = "com.ovrin.host.widget";
    data.plugInDictionary = extension;
    data.uuid = Value::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    data.registrationDate = 1700000000.7;
    data.containingBundleURL = "/Apps/Host.app";
    data.dataContainerURL = "/var/mobile/Containers/Data/PluginKitPlugin/1";
    data.entitlements = Value::Dictionary{};
    data.infoDictionary = info;
    return data;
}

}  // namespace software::test
