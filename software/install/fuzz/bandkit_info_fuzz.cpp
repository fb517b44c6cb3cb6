// Any bytes as a second-generation wrist app's Info.plist, through the
// lookup, the allowed keys of both generations and the kit-version queries.

#include <cstddef>
#include <cstdint>

#include "platform/value/plist.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/fuzz/fuzz_file.h"

// Puts the input in place as the Info.plist of a wrist app inside a prepared container app, then
// opens that wrist app twice: through the container's version lookup and directly by its path. The
// direct open lets the key checks run even when the lookup yields nothing. The container is built
// once per process; later runs rewrite just the inner Info.plist.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Called for the path and the one-time setup behind it; size 0 leaves the scratch file itself
    // empty.
    const std::string &scratch = software::fuzzing::scratchFile(data, 0);
    static const std::string app =
        software::fuzzing::containingApp(scratch, "Ravav/Watch.app", {{"BDKBandkitApp", platform::Value(true)}});
    software::fuzzing::writeInfo(app + "/Ravav/Watch.app/Info.plist", data, size);
    platform::Error error;
    auto b = software::BPBundle::initWithBundleURLError<software::BPExecutableBundle>(app, &error);
    if (!b) return 0;
    (void)b->bandkitVersion();
    auto watch = b->bandkitAppBundleForBDKVersionOrEarlerError(software::BPBandkitVersion_2_0, &error);
    auto w = software::BPBundle::initWithBundleURLError<software::BPExecutableBundle>(app + "/Ravav/Watch.app", &error);
    for (auto *x : {static_cast<software::BPExecutableBundle *>(watch.get()), w.get()}) {
        if (!x) continue;
        (void)x->hasOnlyAllowedBandkitAppInfoPlistKeysForBandkitVersionError(software::BPBandkitVersion_1_0, &error);
        (void)x->hasOnlyAllowedBandkitAppInfoPlistKeysForBandkitVersionError(software::BPBandkitVersion_2_0, &error);
        (void)x->isBandkitApp();
        (void)x->companionAppIdentifier();
        (void)x->counterpartIdentifiers();
        (void)x->bandkitVersion();
    }
    return 0;
}
