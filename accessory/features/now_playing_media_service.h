#pragma once
// The now-playing feature's platform on the device's media store: what the
// store says plays (its app, queue, position and commands) becomes the
// now-playing information, seeks and queue jumps go to the store's player,
// and each change the store posts is reported as the changes it holds.
// accylinkd installs it at start.

#include <memory>

#include "accessory/features/now_playing_platform.h"

namespace accessory {

// A platform answering from the media store; install it with
// Acp2NowPlayingPlatform::setShared.
std::shared_ptr<Acp2NowPlayingPlatform> Acp2MakeMediaStoreNowPlayingPlatform();

}  // namespace accessory
