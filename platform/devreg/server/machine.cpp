#include "platform/devreg/server/machine.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::devreg::server {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-devregd", "machine");
    return h;
}

}  // namespace

Value defaultMachineDescription() {
    Value::Dictionary defaults{{"content-protect", Value(Bytes{1, 0, 0, 0})}};
    return Value(Value::Dictionary{
        {"DeviceTree", Value(Value::Array{Value(Value::Dictionary{{"Name", Value("defaults")},
                                                                  {"Properties", Value(defaults)}})})},
        {"Devices", Value(Value::Dictionary{{"NVRAM", Value(true)},
                                            {"EffaceableStorage", Value(true)},
                                            {"PowerSource", Value(true)},
                                            {"PMU", Value(true)},
                                            {"Backlight", Value(true)}})},
        {"PowerAcknowledgementTimeout", Value(30)},
    });
}

Value loadMachineDescription() {
    std::string path = paths::resolve(kMachineDescriptionFile);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        Value description = defaultMachineDescription();
        Error error;
        paths::makeDirectories(std::filesystem::path(path).parent_path().string());
        if (!plist::writeFileAtomically(path, description, plist::Format::Xml, &error))
            logger().error("cannot write the default machine description %s: %@", path, error);
        else
            logger().notice("wrote the default machine description to %s", path);
        return description;
    }
    Error error;
    auto description = plist::readFile(path, &error);
    if (!description || !description->isDictionary()) {
        logger().error("%s is not a dictionary property list (%@): using the default machine", path, error);
        return defaultMachineDescription();
    }
    return *description;
}

}  // namespace platform::devreg::server
