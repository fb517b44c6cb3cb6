// corvel-mediactl: edits the media library store under the root and reads
// its player.
//
//   corvel-mediactl libraries                 every library: kind, identifier, name
//   corvel-mediactl add-shared <id> <name>    adds (or renames) a shared library
//   corvel-mediactl remove <id>               removes a shared library
//   corvel-mediactl radio on|off              whether radio is offered
//   corvel-mediactl played                    what the player was told to play
//   corvel-mediactl sample                    the sample library (radio on, one shared library)

#include <cstdio>
#include <string>
#include <vector>

#include "platform/medialib/media_library.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-mediactl libraries | add-shared <id> <name> | remove <id> | radio on|off | played | "
                 "sample\n");
    return 2;
}

int result(bool ok, const char *what) {
    if (ok) return 0;
    std::fprintf(stderr, "corvel-mediactl: %s failed\n", what);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    auto store = platform::medialib::Store::open();
    if (!store) {
        std::fprintf(stderr, "corvel-mediactl: the media library store cannot be opened\n");
        return 1;
    }
    const std::string &command = args[0];
    if (command == "libraries" && args.size() == 1) {
        for (const auto &library : store->libraries())
            std::printf("%s %s %s\n", library.isDevice ? "device" : "shared", library.uniqueIdentifier.c_str(),
                        library.name.c_str());
        std::printf("radio %s\n", store->radioEnabled() ? "on" : "off");
        return 0;
    }
    if (command == "add-shared" && args.size() == 3)
        return result(store->addSharedLibrary({args[1], args[2], false, ""}), "add-shared");
    if (command == "remove" && args.size() == 2) return result(store->removeLibrary(args[1]), "remove");
    if (command == "radio" && args.size() == 2 && (args[1] == "on" || args[1] == "off"))
        return result(store->setRadioEnabled(args[1] == "on"), "radio");
    if (command == "played" && args.size() == 1) {
        for (const auto &request : store->played()) std::printf("%s %s\n", request.app.c_str(), request.queue.c_str());
        return 0;
    }
    if (command == "sample" && args.size() == 1)
        return result(store->setRadioEnabled(true) && store->addSharedLibrary({"5A4D504C45534852", "Den", false, "1"}),
                      "sample");
    return usage();
}
