// JobEventsPlugin: executable and account presence as launch events, a
// provider bundle of the stream "com.ovrin.JobEventsPlugin" loaded by the
// event agent.

#include "system/events/jobevents/jobwarden_helper.h"

extern "C" __attribute__((visibility("default"))) void init_jobwarden_helper() { sys::init_jobwarden_helper(); }
