/*
 * Looks up an extension point's default Info.plist values in a property list embedded as text. The
 * first lookup parses it, and later ones search the same parsed dictionary.
 */
#include "platform/ipc/extension_points.h"

#include <map>
#include <string>

#include "platform/value/plist.h"

namespace platform::ipc {

namespace {

// Identifier -> defaults. Points with a user interface name no principal
// class: their extensions bring a storyboard or their own class.
constexpr std::string_view kTable = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>com.ovrin.bandkit</key>
  <dict>
    <key>CFBundlePackageType</key><string>NBX!</string>
    <key>QFExtension</key>
    <dict>
      <key>QFExtensionPrincipalClass</key><string>BDKExtensionPrincipal</string>
    </dict>
    <key>NBXService</key>
    <dict>
      <key>ServiceType</key><string>Application</string>
    </dict>
  </dict>
  <key>com.ovrin.intents-service</key>
  <dict>
    <key>CFBundlePackageType</key><string>NBX!</string>
    <key>QFExtension</key>
    <dict>
      <key>QFExtensionPrincipalClass</key><string>INExtension</string>
    </dict>
  </dict>
  <key>com.ovrin.intents-ui-service</key>
  <dict>
    <key>CFBundlePackageType</key><string>NBX!</string>
    <key>QFExtension</key>
    <dict>
      <key>QFExtensionContextClass</key><string>INUIExtensionContext</string>
    </dict>
  </dict>
  <key>com.ovrin.message-payload-provider</key>
  <dict>
    <key>CFBundlePackageType</key><string>NBX!</string>
    <key>CFBundleDisplayName</key><string>Messages Extension</string>
    <key>NBXService</key>
    <dict>
      <key>RunLoopType</key><string>_UIApplicationMain</string>
    </dict>
  </dict>
  <key>com.ovrin.fileprovider-nonui</key>
  <dict>
    <key>CFBundlePackageType</key><string>NBX!</string>
    <key>QFExtension</key>
    <dict>
      <key>QFExtensionPrincipalClass</key><string>FPProviderExtension</string>
    </dict>
  </dict>
</dict>
</plist>
)";

const Value::Dictionary &table() {
    // Initialised once even when threads race to the first call, and never freed, so the reference
    // stays usable until exit.
    static const Value::Dictionary *parsed = [] {
        // The length comes from the string view, so the literal's terminating null is not handed
        // to the parser.
        auto value = plist::parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(kTable.data()), kTable.size()));
        // The dictionary is copied because the parsed value ends with this lambda. Should the text
        // not parse to a dictionary, the table is empty and every identifier counts as unknown.
        return new Value::Dictionary(value && value->isDictionary() ? *value->asDictionary() : Value::Dictionary{});
    }();
    return *parsed;
}

}  // namespace

std::optional<Value> extensionPointDefaults(std::string_view identifier) {
    const auto &t = table();
    auto it = t.find(std::string(identifier));
    // "com.ovrin.bandkit" yields a dictionary with CFBundlePackageType, QFExtension and
    // NBXService; an identifier without an entry yields no value rather than an empty dictionary.
    if (it == t.end()) return std::nullopt;
    return it->second;
}

}  // namespace platform::ipc
