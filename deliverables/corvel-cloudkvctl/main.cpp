// corvel-cloudkvctl: the cloud key-value store as the user's other devices
// change it. write stores a property-list file's value under a key of a
// store as another device would (the store's processes hear of it); read
// prints a key's value as an XML property list.
//
//   corvel-cloudkvctl write <store> <key> <plist file>
//   corvel-cloudkvctl remove <store> <key>
//   corvel-cloudkvctl read <store> <key>
//
// Exits 1 on failure, 2 on bad use.

#include <cstdio>
#include <string>

#include "platform/cloudkv/cloud_kv.h"
#include "platform/value/plist.h"

using namespace platform;

namespace {

int usage() {
    std::fprintf(stderr, "usage: corvel-cloudkvctl write <store> <key> <plist file>\n"
                         "       corvel-cloudkvctl remove <store> <key>\n"
                         "       corvel-cloudkvctl read <store> <key>\n");
    return 2;
}

int failed(const Error &error) {
    std::fprintf(stderr, "corvel-cloudkvctl: %s\n", error.description().c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return usage();
    const std::string verb = argv[1], store = argv[2], key = argv[3];
    Error error;
    if (verb == "write" && argc == 5) {
        auto value = plist::readFile(argv[4], &error);
        if (!value) return failed(error);
        return cloudkv::writeAsAnotherDevice(store, key, *value, &error) ? 0 : failed(error);
    }
    if (verb == "remove" && argc == 4) {
        return cloudkv::writeAsAnotherDevice(store, key, Value(), &error) ? 0 : failed(error);
    }
    if (verb == "read" && argc == 4) {
        Value value = cloudkv::copyValue(store, key, &error);
        if (value.isNull()) {
            if (!error.domain().empty()) return failed(error);
            std::fprintf(stderr, "corvel-cloudkvctl: the store %s has no key %s\n", store.c_str(), key.c_str());
            return 1;
        }
        auto xml = plist::serialize(value, plist::Format::Xml, &error);
        if (!xml) return failed(error);
        std::fwrite(xml->data(), 1, xml->size(), stdout);
        return 0;
    }
    return usage();
}
