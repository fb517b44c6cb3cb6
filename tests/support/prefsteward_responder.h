#pragma once
// prefsteward as its clients meet it: the IPC service
// "com.ovrin.mobile.prefsteward", one request per message ("PREFSTEWARD_MESSAGE",
// property-list data) answered under "PREFSTEWARD_REPLY", for clients holding
// "com.ovrin.private.prefsteward" only (others get no reply). Values live in
// the platform's preference domains under the test's root; a request without
// a domain reads the global domain.

#include <atomic>
#include <memory>
#include <string>

#include "platform/ipc/listener.h"

namespace corvel::testing {

class PrefstewardResponder {
  public:
    static constexpr const char *kGlobalDomain = ".GlobalPreferences";

    PrefstewardResponder();
    ~PrefstewardResponder();
    PrefstewardResponder(const PrefstewardResponder &) = delete;
    PrefstewardResponder &operator=(const PrefstewardResponder &) = delete;

    bool listening() const { return listener_ != nullptr; }
    // Requests seen (answered or not).
    int requests() const { return *requests_; }

  private:
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace corvel::testing
