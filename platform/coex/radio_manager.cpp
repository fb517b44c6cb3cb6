#include "platform/coex/radio_manager.h"

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::coex {

bool setFileLoggingEnabled(bool enabled) {
    const std::string file = paths::resolve(kRadioManagerSettingsFile);
    const size_t slash = file.find_last_of('/');
    if (slash != std::string::npos && !paths::makeDirectories(file.substr(0, slash))) return false;
    return plist::writeFileAtomically(file, Value(Value::Dictionary{{"FileLogging", Value(enabled)}}),
                                      plist::Format::Xml);
}

bool fileLoggingEnabled() {
    auto settings = plist::readFile(paths::resolve(kRadioManagerSettingsFile));
    if (!settings || !settings->isDictionary()) return false;
    const Value *v = settings->get("FileLogging");
    return v && v->isBool() && v->boolValue();
}

}  // namespace platform::coex
