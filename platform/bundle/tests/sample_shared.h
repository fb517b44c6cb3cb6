// A small library that two sample plug-ins both carry: a process that loads
// both must hold its class and its state once.
#pragma once

#include "platform/runtime/runtime.h"

namespace sample {

class SampleSharedThing : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(SampleSharedThing, platform::runtime::QFObject)
};

// A static of the library's own.
int &sampleSharedState();

}  // namespace sample
