// The diagnostic-metrics adaptor of the video-conference performance
// bundle, as the end-to-end test installs it: every call is appended as one
// line ("<method> <respCode> <payload>") to var/tmp/owd_adaptor.log under
// the data root. It links no platform library; its runtime calls bind to
// the daemon's when the bundle is opened.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/runtime/runtime.h"

namespace {

class OWDAdaptor : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(OWDAdaptor, platform::runtime::QFObject)
    void sendMessageWithMethodRespCodeDict(uint16_t method, uint16_t respCode, platform::runtime::Id dict) {
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        const char *root = std::getenv("CORVEL_ROOT");
        if (!root) return;
        std::string text = dict ? dict->description() : std::string("(null)");
        for (char &c : text)
            if (c == '\n') c = ' ';
        const std::string path = std::string(root) + "/var/tmp/owd_adaptor.log";
        if (FILE *f = std::fopen(path.c_str(), "a")) {
            std::fprintf(f, "%u %u %s\n", unsigned(method), unsigned(respCode), text.c_str());
            std::fclose(f);
        }
    }
};

PLATFORM_RUNTIME_REGISTER(OWDAdaptor) {
    c.method<&OWDAdaptor::sendMessageWithMethodRespCodeDict>("sendMessageWithMethod:respCode:dict:");
}

}  // namespace
