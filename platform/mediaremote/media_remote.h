#pragma once
// The media-remote client library's names: the now-playing relay's client
// service and its entitlement, the notifications it posts, the relay service
// the wrist and the phone speak it on, the message types and the time-outs
// of the messages to the phone.

#include <cstdint>

namespace platform::mediaremote {

// The client interface of the now-playing relay (playbackrelayd).
inline constexpr const char *TMRServiceName = "com.ovrin.tikomusic.zerodezevuz";
// Sending commands, prewarming and fetching need this boolean; a refresh
// needs nothing.
inline constexpr const char *kTMRClientEntitlement = "com.ovrin.tikomusic.zerodezevuz.client";

// Lightweight notifications the relay server posts.
inline constexpr const char *TMRCompanionCloudAvailabilityDidChangeNotification =
    "com.ovrin.tikomusic.companionCloudAvailabilityDidChange";
inline constexpr const char *TMRCompanionSpecializedQueueInfoDidChangeNotification =
    "com.ovrin.tikomusic.companionSpecializedQueueInfoDidChange";
inline constexpr const char *TMRCompanionNowPlayingApplicationIconDidChangeNotification =
    "com.ovrin.tikomusic.companionNowPlayingApplicationIconDidChange";

// The relay service both ends open.
inline constexpr const char *kTMRRelayServiceName = "com.ovrin.private.fusel.mediaremote";

enum TMRMessageType : uint16_t {
    kTMRMessageTypeSendCommand = 1,
    kTMRMessageTypeGetState = 2,
    kTMRMessageTypeCommandResult = 3,
    kTMRMessageTypeSetState = 4,
    kTMRMessageTypeGetArtwork = 5,
    kTMRMessageTypeSetArtwork = 6,
    kTMRMessageTypePrewarmSystemMusicApp = 7,
    kTMRMessageTypeSetCloudAvailability = 8,
    kTMRMessageTypeGetCloudAvailability = 9,
    kTMRMessageTypeSetSpecializedQueueInfo = 10,
    kTMRMessageTypeGetSpecializedQueueInfo = 11,
    kTMRMessageTypeGetIcon = 12,
    kTMRMessageTypeSetIcon = 13,
};

// Seconds.
inline constexpr double kTMRCommandMessageTimeout = 10;
inline constexpr double kTMRStateMessageTimeout = 30;
inline constexpr double kTMRPrewarmMessageTimeout = 5;

// A command's result for the relay's clients: the statuses (an array of
// numbers) and an error number, 0 when the command reached its handler.
inline constexpr const char *TMRCommandResultCodesKey = "codes";
inline constexpr const char *TMRCommandResultErrorKey = "error";

// Keys the relay adds to the now-playing info it hands on: the wrist
// library's album identifier of the item and the phone's own item
// identifier (numbers), and the digest of the item's artwork (data), which
// the phone sends under it.
inline constexpr const char *TMRAugmentedNowPlayingInfoAlbumPersistentID = "TMRAugmentedNowPlayingInfoAlbumPersistentID";
inline constexpr const char *TMRAugmentedNowPlayingInfoCompanionItemPersistentID =
    "TMRAugmentedNowPlayingInfoCompanionItemPersistentID";
inline constexpr const char *TMRAugmentedNowPlayingInfoArtworkDataDigest = "TMRAugmentedNowPlayingInfoArtworkDataDigest";

// Aggregate statistics of commands sent to the phone.
inline constexpr const char *TMRDodOSendCommandFailedToSendKey = "com.ovrin.tikomusic.zerodezevuz.command.failedToSend";
inline constexpr const char *TMRDodOSendCommandFailedWithTimeoutKey =
    "com.ovrin.tikomusic.zerodezevuz.command.failedWithTimeout";

// The icon size of this device the phone is asked for, in pixels.
inline constexpr uint32_t kTMRCompanionIconSize = 80;

}  // namespace platform::mediaremote
