#pragma once
// The now-playing service's origins: players outside this device's own
// (a paired phone) register a custom origin and keep its now-playing
// clients (an app by bundle identifier with its supported commands,
// playback state and display name), its now-playing client, its playback
// queue and its content items; one origin is the active one. Beside them the
// service keeps the cached icons of now-playing apps and tells the
// availability of a track's asset on this device.
//
// All of it is kept by the media service (corvel-mediad), in memory: an
// origin lasts as long as the service runs. The calls below ask it in call
// order on one queue of this process and run their completion on the queue
// given (an error when the service refused or could not be asked). They need
// kNowPlayingOriginEntitlement (or the control's).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::medialib {

// Registering origins and keeping their state, the icon cache.
inline constexpr const char *kNowPlayingOriginEntitlement = "com.ovrin.corvel-mediad.now-playing-origin";

// The player of an origin's client when it names none.
inline constexpr const char *kMRDefaultPlayerIdentifier = "MediaRemote-DefaultPlayer";

struct MROriginRef {
    int32_t identifier = 0;
    std::string displayName;
    std::string description() const;
};
struct MRNowPlayingClientRef {
    int32_t processIdentifier = 0;
    std::string bundleIdentifier;
};
struct MRNowPlayingPlayerPathRef {
    MROriginRef origin;
    MRNowPlayingClientRef client;
    std::string player = kMRDefaultPlayerIdentifier;
};
struct MRCachedIcon {
    std::string bundleIdentifier;
    Bytes data, digest;
};

using MRCompletion = std::function<void(const std::optional<Error> &error)>;
using MROriginCompletion = std::function<void(const std::optional<MROriginRef> &origin, const std::optional<Error> &error)>;
using Queue = std::shared_ptr<dispatch::Queue>;

void MRZerodEzevuzRegisterCustomOrigin(uint32_t identifier, const std::string &displayName, Queue queue,
                                       MROriginCompletion completion);
// The origin's owner serves commands: the service hands each command sent
// to the origin (a command number and an options dictionary) to callback,
// which answers once through result with the handler's statuses. The
// callback runs on any thread.
using MRCommandResult = std::function<void(const std::vector<uint32_t> &statuses)>;
using MRCommandHandlerCallback = std::function<void(uint32_t command, const Value &options, MRCommandResult result)>;
void MRZerodEzevuzSetCommandHandlerCallbackForOrigin(const MROriginRef &origin, MRCommandHandlerCallback callback,
                                                    Queue queue, MRCompletion completion);
// The origin's owner answers the service's requests for its playback queue
// (the items from location, at most length of them, with their metadata
// when asked) through answer, once: {"location", "items"} as
// MRZerodEzevuzSetPlaybackQueue takes it. The callback runs on any thread.
using MRPlaybackQueueAnswer = std::function<void(const Value &playbackQueue)>;
using MRPlaybackQueueRequestCallback =
    std::function<void(uint64_t location, uint64_t length, bool includeMetadata, MRPlaybackQueueAnswer answer)>;
void MRZerodEzevuzSetNowPlayingPlaybackQueueRequestCallback(const MROriginRef &origin,
                                                           MRPlaybackQueueRequestCallback callback, Queue queue,
                                                           MRCompletion completion);

MRNowPlayingClientRef MRNowPlayingClientCreate(int32_t processIdentifier, const std::string &bundleIdentifier);
MRNowPlayingPlayerPathRef MRNowPlayingPlayerPathCreate(const MROriginRef &origin, const MRNowPlayingClientRef &client,
                                                       const std::string &player = kMRDefaultPlayerIdentifier);

// commands: [{"command": number, "enabled": bool}].
void MRZerodEzevuzSetSupportedCommandsForClient(const Value &commands, const MRNowPlayingClientRef &client,
                                                const MROriginRef &origin, Queue queue, MRCompletion completion);
void MRZerodEzevuzSetPlaybackStateForClient(uint32_t state, const MRNowPlayingClientRef &client,
                                            const MROriginRef &origin, Queue queue, MRCompletion completion);
void MRZerodEzevuzSetDisplayNameForClient(const std::string &displayName, const MRNowPlayingClientRef &client,
                                          const MROriginRef &origin, Queue queue, MRCompletion completion);
void MRZerodEzevuzSetNowPlayingClientForOrigin(const MRNowPlayingClientRef &client, const MROriginRef &origin,
                                               Queue queue, MRCompletion completion);
void MRZerodEzevuzRemoveClientForOrigin(const MRNowPlayingClientRef &client, const MROriginRef &origin, Queue queue,
                                        MRCompletion completion);
// queue: {"location", "items": [...]} as the mirror gives it.
void MRZerodEzevuzSetPlaybackQueue(const Value &playbackQueue, const MRNowPlayingPlayerPathRef &path, Queue queue,
                                   MRCompletion completion);
void MRZerodEzevuzNowPlayingPlaybackQueueContentItemsChanged(const Value &items, const MROriginRef &origin);
void MRZerodEzevuzSetActiveOrigin(const MROriginRef &origin, Queue queue, MRCompletion completion);

// The service ended while this process was connected, and the origins it
// registered, their state and callbacks went with it: handler runs on queue
// each time, for an owner to register them again (which starts the service).
void observeNowPlayingServiceReset(Queue queue, std::function<void()> handler);

// The name under which the service asks an origin's owner for its queue
// ({"callback", "origin", "location", "length", "includeMetadata"}).
std::string playbackQueueCallbackName(uint32_t origin);
// The name under which it hands the owner a command ({"callback",
// "command", "options"}, answered {"statuses"}).
std::string commandCallbackName(uint32_t origin);

// --- The icon cache (by bundle identifier and icon type) ---
// Synchronous: nothing when none is cached or the service cannot be asked.
std::optional<MRCachedIcon> MRCopyCachedIcon(const std::string &bundleIdentifier, int64_t type);
bool MRSetCachedIcon(const MRCachedIcon &icon, int64_t type);

// --- Track assets ---
// The availability of a track's asset on this device (0 when unknown).
int64_t MRTrackAssetAvailabilityForTrackPID(uint64_t persistentID);

}  // namespace platform::medialib
