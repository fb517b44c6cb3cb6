// Any bytes as a bundle's Info.plist, through validation, typing and the
// applicability questions that read the kept keys.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "software/install/bp_executable_bundle.h"
#include "software/install/fuzz/fuzz_file.h"

// Writes the input unchanged as the Info.plist of one bundle folder kept for the whole process,
// opens it as an executable bundle and, when that succeeds, asks it questions whose answers are
// discarded. No missing key is filled in first, so input the bundle loader refuses ends the run
// early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &scratch = software::fuzzing::scratchFile(data, 0);
    static const std::string bundle = [&] {
        const std::string dir = std::filesystem::path(scratch).parent_path().string() + "/Fuzz.app";
        std::filesystem::create_directories(dir);
        return dir;
    }();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the bundle is opened.
    std::ofstream(bundle + "/Info.plist", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    platform::Error error;
    auto b = software::BPBundle::initWithBundleURLError<software::BPExecutableBundle>(bundle, &error);
    if (!b) return 0;
    (void)b->bundleType();
    (void)b->description();
    (void)b->isZidizApp();
    (void)b->isLaunchProhibited();
    (void)b->vpnPluginIdentifiers();
    (void)b->isApplicableToOSVersionError("4.3", &error);
    (void)b->isApplicableToCurrentDeviceCapabilitiesWithError(&error);
    (void)b->thinningMatchesCurrentDeviceWithError(&error);
    (void)b->isApplicableToCurrentDeviceFamilyWithError(&error);
    return 0;
}
