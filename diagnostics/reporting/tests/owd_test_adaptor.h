#pragma once
// A stand-in for the performance bundle's diagnostic-metrics adaptor, in the
// test program itself: the backend finds the class by name and every call is
// recorded (registered in reporting_backends_test.cpp).

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/archive/value_objects.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace diagnostics {

using platform::Value;

// The diagnostic-metrics adaptor, as the performance bundle would give it.
class OWDAdaptor : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(OWDAdaptor, platform::runtime::QFObject)
    struct Call {
        uint16_t method, respCode;
        Value dict;
    };
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Call> &calls() {
        static std::vector<Call> c;
        return c;
    }
    void sendMessageWithMethodRespCodeDict(uint16_t method, uint16_t respCode, platform::runtime::Id dict) {
        std::lock_guard lock(mutex());
        calls().push_back({method, respCode, platform::archive::valueFromObject(dict).value_or(Value())});
    }
    static void reset() {
        std::lock_guard lock(mutex());
        calls().clear();
    }
    static std::vector<Call> recorded() {
        std::lock_guard lock(mutex());
        return calls();
    }
};

}  // namespace diagnostics
