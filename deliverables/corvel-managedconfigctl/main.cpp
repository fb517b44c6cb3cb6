// corvel-managedconfigctl: sets or reads the device-management profile's
// effective settings (platform/managedconfig), as a profile would.
//
//   corvel-managedconfigctl get KEY
//   corvel-managedconfigctl set KEY true|false
//   corvel-managedconfigctl remove KEY

#include <cstdio>
#include <string>

#include "platform/managedconfig/managed_config.h"

int main(int argc, char **argv) {
    namespace mc = platform::managedconfig;
    const std::string op = argc > 1 ? argv[1] : "";
    if (argc == 3 && op == "get") {
        auto v = mc::effectiveBoolValueForSetting(argv[2]);
        std::printf("%s\n", v ? (*v ? "true" : "false") : "(no answer)");
        return 0;
    }
    const std::string value = argc > 3 ? argv[3] : "";
    if ((argc == 4 && op == "set" && (value == "true" || value == "false")) || (argc == 3 && op == "remove")) {
        platform::Error error;
        std::optional<bool> v;
        if (op == "set") v = value == "true";
        if (mc::setBoolValueForSetting(argv[2], v, &error)) return 0;
        std::fprintf(stderr, "corvel-managedconfigctl: %s\n", error.description().c_str());
        return 1;
    }
    std::fprintf(stderr, "usage: corvel-managedconfigctl get KEY | set KEY true|false | remove KEY\n");
    return 2;
}
