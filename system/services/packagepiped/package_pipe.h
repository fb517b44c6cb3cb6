#pragma once
// packagepiped: a paired host streams an archive (or one plain file of
// announced length) into the media folder, unpacked as it arrives, and may
// have the unpacked app installed. One setup message, then raw bytes; at
// most one final reply per connection ({"Status": "DataComplete"} or
// {"Error": code}), with {"InstallProgressDict": …} while installing.
//
// Everything under the media folder is reached by descriptor, no link
// followed: the destination is resolved, removed and made beneath the
// media folder's descriptor, and the extractor writes through the
// destination's descriptor. While a connection receives into a destination,
// another at, above or beneath it is answered "DestinationExists".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/devservices/devservices.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kPackagePipeServiceName = "com.ovrin.packagepiped";
// The service user's media folder.
inline constexpr const char *kPackagePipeMediaFolder = "/var/mobile/Media";
inline constexpr size_t kPackagePipeBufferSize = 1048576;
inline constexpr double kPackagePipeDisconnectDelaySeconds = 5.0;

// "--debug" as the only argument.
void packagepiped_set_debug(bool debug);

// The host connection as the transfer uses it; tests give their own.
struct pp_transport {
    std::function<int(platform::Value *message)> receiveMessage;
    std::function<ssize_t(void *buffer, size_t size)> receive;
    std::function<bool(const platform::Value &message)> send;
    std::function<int()> socket;
    // Called once, when the context is released.
    std::function<void()> disconnect;
};

// Serves one connection to its end (the handler of the check-in).
void pp_serve(pp_transport transport, const platform::Value &checkinInfo);
void handle_connection(const std::shared_ptr<platform::devservices::Connection> &connection,
                       const platform::Value &checkinInfo);

// The media folder's relative path: every component a plain name (no "..",
// no empty ones); the components, or nothing.
std::optional<std::vector<std::string>> pp_destination_components(const std::string &mediaSubdir);

}  // namespace sys
