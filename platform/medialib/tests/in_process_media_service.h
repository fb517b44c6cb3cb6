#pragma once
// The media service run in the test's own process on the test's root, for
// tests that use the library through Store and NowPlayingStore as their
// callers do. The root's entitlement policy is written whole: this test
// program holds both of the service's entitlements, plus what extraPolicy
// grants other programs (corvel-mediactl started by the test).

#include <map>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/medialib/media_server.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

namespace platform::medialib::testing {

class InProcessMediaService {
  public:
    explicit InProcessMediaService(const corvel::testing::TempRoot &root,
                                   std::map<std::string, Value::Dictionary> extraPolicy = {});
    ~InProcessMediaService();
    InProcessMediaService(const InProcessMediaService &) = delete;
    InProcessMediaService &operator=(const InProcessMediaService &) = delete;

    // False when the service could not be started (the test fails on it).
    bool running() const { return server_ != nullptr; }

  private:
    std::shared_ptr<MediaLibraryServer> server_;
};

// Both of the service's entitlements, as a policy entry.
Value::Dictionary bothMediaEntitlements();

}  // namespace platform::medialib::testing
