// Any bytes as an app extension's Info.plist, overlaid on its extension
// point's defaults and checked, alone and with the rules across the app.

#include <cstddef>
#include <cstdint>

#include "platform/value/plist.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &scratch = software::fuzzing::scratchFile(data, 0);
    static const std::string app = software::fuzzing::containingApp(scratch, "PlugIns/Ext.appex");
    software::fuzzing::writeInfo(app + "/PlugIns/Ext.appex/Info.plist", data, size);
    platform::Error error;
    auto b = software::BPBundle::initWithBundleURLError<software::BPExecutableBundle>(app, &error);
    if (!b) return 0;
    auto list = b->addonIndexBundlesSkippingPlatformValidationWithError(true, &error);
    if (list)
        for (const auto &e : *list) {
            (void)e->validateBundleMetadataWithError(&error);
            (void)e->extensionAttributes();
        }
    (void)b->validatePluginMetadataWithError(&error);
    (void)b->veyraIntents();
    return 0;
}
