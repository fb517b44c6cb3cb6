#pragma once
// A process's call centre: the calls corvel-telephonyd knows, split into
// this device's and the paired phone's, kept current by the service's
// change notice. On every change the process's telephony
// notification centre posts the names the change caused
// (TUCallCenterCallStatusChangedNotification and the others of call.h),
// after the calls are updated, so observers read the new calls. A call's
// connection date is when this process first saw it connected, on the
// process's own clock (the test clock in tests), so durations count there.
//
// A centre delivers its registration completion on its queue. Every centre
// of the process shares one copy of the calls. Clients need
// kClientEntitlement; tests may serve the requests in process.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/telephony/call.h"
#include "platform/telephony/call_service.h"
#include "platform/value/error.h"

namespace platform::telephony {

class TUCallProviderManager {
  public:
    TUCallProvider telephonyProvider() const { return {"com.ovrin.telephony.provider.cellular", kTUCallServiceTelephony}; }
    TUCallProvider videoProvider() const { return {"com.ovrin.telephony.provider.vidora", kTUCallServiceVideo}; }
    // The provider of a recent call by its service provider and media type
    // (2 video); the telephony provider for anything unknown.
    TUCallProvider providerForRecentCall(const std::string &serviceProvider, int mediaType) const;
};

class TUCallCenter : public std::enable_shared_from_this<TUCallCenter> {
  public:
    using Calls = std::vector<std::shared_ptr<TUCall>>;

    // The process's shared centre, delivering on the main queue.
    static std::shared_ptr<TUCallCenter> sharedInstance();
    static std::shared_ptr<TUCallCenter> initWithQueue(std::shared_ptr<dispatch::Queue> queue);

    // Fetches the calls and calls the handler once on the centre's queue
    // (also when the service did not answer: the calls are then empty).
    void registerWithCompletionHandler(std::function<void()> completion);
    std::shared_ptr<dispatch::Queue> queue() const { return queue_; }

    // This device's calls, in the service's order.
    Calls currentAudioAndVideoCalls() const;
    // The calls that run on the paired phone.
    Calls callsOnDefaultPairedDevice() const;

    // Places the request; the new call, or null (error set).
    std::shared_ptr<TUCall> dial(const TUDialRequest &request, Error *error = nullptr);
    bool disconnectCallWithReasonFromSource(const TUCall &call, int reason, const std::string &source,
                                            Error *error = nullptr);
    // Moves the phone's pullable calls to this device.
    bool pullHostedCallsFromPairedHostDevice(Error *error = nullptr);

    const TUCallProviderManager &providerManager() const { return providers_; }

    std::string description() const;

  private:
    explicit TUCallCenter(std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<dispatch::Queue> queue_;
    TUCallProviderManager providers_;
};

// One request to the service (or the in-process one); an error event or a
// dictionary with "Error" on failure.
Value requestCallService(const Value &request);

// From now on requests are answered by this service with a client's
// rights, and its changes reach this process directly (no broker); null
// goes back to corvel-telephonyd. Clears the calls the process knew, once
// the registrations already asked for have finished.
void serveCallsInProcessForTesting(std::shared_ptr<CallService> service);
// As if corvel-telephonyd restarted as this service: requests go to it
// from now on, and the calls the process knew stay until it changes.
void restartInProcessServiceForTesting(std::shared_ptr<CallService> service);
// Control requests on the in-process service, with their changes delivered.
Value controlInProcessForTesting(const Value &request);

// Handles a kCallsChangedNotification heard ({"Generation", "Instance"}).
// Anyone may post one, so nothing in it is taken: it only has the calls and
// the recent changes asked for over the process's own connection, and each
// change newer than the calls known replaces them and has its names posted
// (only kCallChangeNotifications). Older changes are dropped; the first
// change of another "Instance" (the service restarted) is newer whatever
// its generation.
void applyCallsChange(const Value &notice);

}  // namespace platform::telephony
