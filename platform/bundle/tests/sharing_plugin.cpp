// A plug-in the bundle tests build twice, both carrying the sample shared
// library: each tells the class object and the state of the library as its
// own code reaches them.

#include "platform/bundle/tests/sample_shared.h"

extern "C" platform::runtime::Class *SharingPluginSharedClass() { return sample::SampleSharedThing::runtimeClass(); }

extern "C" int *SharingPluginSharedState() { return &sample::sampleSharedState(); }
