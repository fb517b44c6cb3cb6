/*
 * Registers a class without members and owns one zero-initialised int.
 */
#include "platform/bundle/tests/sample_shared.h"

namespace sample {

PLATFORM_RUNTIME_REGISTER(SampleSharedThing) {}

int &sampleSharedState() {
    static int state = 0;
    return state;
}

}  // namespace sample
