#pragma once
// The play-activity store: events the wrist has recorded, in SQLite under
// the data root, with a revision that grows by one for every recorded
// batch and a version token that names the store's life (a new store gets
// a new token, so a peer's old revision is not mistaken for a current one).
// Each endpoint (a paired device) can be told which revision it has.
//
// Every completion runs on the controller's own serial queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/playactivity/play_activity_event.h"
#include "platform/value/error.h"

namespace platform::playactivity {

inline constexpr const char *kPlayActivityErrorDomain = "com.ovrin.PlayActivity";
enum PlayActivityErrorCode : int64_t {
    kPlayActivityErrorStoreUnavailable = 1,  // the database could not be opened
    kPlayActivityErrorWriteFailed = 2,
};

// The store's file, a device path.
inline constexpr const char *kPlayActivityDatabasePath = "/var/mobile/Library/PlayActivity/PlayActivity.sqlite";

// How the controller writes: 0 keeps events in memory only, 1 writes them
// to the store at once.
enum PlayActivityWritingStyle : int64_t {
    kPlayActivityWritingStyleMemory = 0,
    kPlayActivityWritingStyleImmediate = 1,
};

struct PlayActivityRevisionInformation {
    uint64_t revision = 0;
    std::string revisionVersionToken;
};

using PlayActivityCompletion = std::function<void(const std::optional<Error> &error)>;
using PlayActivityRevisionCompletion =
    std::function<void(const PlayActivityRevisionInformation &info, const std::optional<Error> &error)>;

class PlayActivityController : public std::enable_shared_from_this<PlayActivityController> {
  public:
    static std::shared_ptr<PlayActivityController> createWithWritingStyle(int64_t writingStyle);
    virtual ~PlayActivityController();

    int64_t writingStyle() const { return writingStyle_; }
    virtual void getRevisionInformationWithCompletionHandler(PlayActivityRevisionCompletion completion);
    virtual void recordPlayActivityEventsWithCompletionHandler(
        std::vector<std::shared_ptr<PlayActivityEvent>> events, PlayActivityCompletion completion);
    virtual void setCurrentRevisionRevisionVersionTokenForEndpointIdentifierWithCompletionHandler(
        uint64_t revision, const std::string &token, const std::string &endpoint, PlayActivityCompletion completion);

    // What the store holds, oldest first (tests and tools).
    std::vector<PlayActivityEvent> recordedEvents();
    // The revision an endpoint was told last, if any.
    std::optional<PlayActivityRevisionInformation> revisionForEndpointIdentifier(const std::string &endpoint);

    std::string description() const;

    struct Store;

  protected:
    explicit PlayActivityController(int64_t writingStyle);

  private:
    int64_t writingStyle_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<Store> store_;  // touched on queue_ only
};

}  // namespace platform::playactivity
