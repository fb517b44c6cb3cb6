#pragma once
// App requests of accylinkd's IPC service for the camera, Wi-Fi, out-of-band
// pairing, digital audio, navigation and vehicle status features. The
// caller has checked the client entitlement; requests that reach an
// accessory's camera, Wi-Fi credentials or pairing also need their own.

#include <memory>
#include <string>

#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
}

namespace accessory {

using Acp2FeatureRequestPeer = std::shared_ptr<platform::ipc::Connection>;

// An app's IPC connection failed: the accessories it guided hear guidance
// state 0 and take guidance from any app again.
void Acp2NavigationHandleAppConnectionError(const Acp2FeatureRequestPeer &peer);
bool Acp2IsFeatureRequest(const std::string &type);
// True when the request type is one of these features' (and it was served).
bool Acp2HandleFeatureRequest(const Acp2FeatureRequestPeer &peer, const platform::Value &request,
                              const std::string &type);

}  // namespace accessory
