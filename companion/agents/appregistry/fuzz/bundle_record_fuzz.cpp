// An app bundle's Info.plist and one localization's InfoPlist.strings, as
// the bytes an installed app brings, through building its application
// record. Input: two bytes of the Info.plist's length (little-endian), the
// Info.plist, the strings table.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "companion/agents/appregistry/tar_application_store.h"
#include "platform/paths/paths.h"
#include "tests/support/fuzz_folder.h"

namespace {

std::string folder;

void writeFile(const std::string &path, const uint8_t *data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const corvel::testing::FuzzRoot root("appregistry-bundle-fuzz");
    folder = platform::paths::resolve("/Applications/Fuzz.app");
    std::filesystem::create_directories(folder + "/fr.lproj");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t infoSize = data[0] | (size_t(data[1]) << 8);
    data += 2, size -= 2;
    if (infoSize > size) infoSize = size;
    writeFile(folder + "/Info.plist", data, infoSize);
    writeFile(folder + "/fr.lproj/InfoPlist.strings", data + infoSize, size - infoSize);
    platform::appregistry::ApplicationRecord record;
    record.bundleID = "com.example.fuzz";
    record.bundleFolder = "/Applications/Fuzz.app";
    record.vendorName = "vendor";
    auto wrapper = companion::TARPBApplicationWrapperForAppRecord(record);
    if (wrapper) {
        // Whatever is built encodes.
        if (wrapper->data().empty() || wrapper->syncId() != record.bundleID) std::abort();
    }
    return 0;
}
