#pragma once
// The device-link messages of relayfetchagent with the paired phone, on the
// relay service kRLYRemoteURLConnectionRelayService, both ways: a load
// request (command 1), its load response (2) and a cancel (3). A message is
// a dictionary of the keys below, written as a binary property list and
// gzip-compressed; gunzipping stops at kRLYRemoteURLMaxMessageSize.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/value/value.h"

namespace platform::remoteurl {

inline constexpr const char *kRLYRemoteURLConnectionRelayService = "com.ovrin.private.fusel.dudevodaverovizidideru";

inline constexpr uint64_t kRLYRemoteURLCommandLoadRequest = 1;
inline constexpr uint64_t kRLYRemoteURLCommandLoadResponse = 2;
inline constexpr uint64_t kRLYRemoteURLCommandCancel = 3;

inline constexpr const char *RLYRemoteURLConnectionKeyCommand = "c";
inline constexpr const char *RLYRemoteURLConnectionKeyUniqueID = "u";
inline constexpr const char *RLYRemoteURLConnectionKeyRequest = "r";
inline constexpr const char *RLYRemoteURLConnectionKeyTryForceCellular = "tfc";
inline constexpr const char *RLYRemoteURLConnectionKeyAlwaysForceCellular = "afc";
inline constexpr const char *RLYRemoteURLConnectionKeyRequireRLYHost = "rrh";
inline constexpr const char *RLYRemoteURLConnectionKeyDataUsageBundleIdentifier = "dub";
inline constexpr const char *RLYRemoteURLConnectionShouldUsePipelining = "pl";
inline constexpr const char *RLYRemoteURLConnectionConcurrentConnections = "cc";
inline constexpr const char *RLYRemoteURLConnectionDisableKeepAlive = "dka";
inline constexpr const char *RLYRemoteURLConnectionKeepAliveWifi = "kaw";
inline constexpr const char *RLYRemoteURLConnectionKeepAliveCell = "kac";
inline constexpr const char *RLYRemoteURLConnectionKeyVersion = "v";
inline constexpr const char *RLYRemoteURLConnectionKeyHeaders = "h";
inline constexpr const char *RLYRemoteURLConnectionKeyURL = "url";
inline constexpr const char *RLYRemoteURLConnectionKeyHTTPVersion = "hv";
inline constexpr const char *RLYRemoteURLConnectionKeyResponseStatusCode = "sc";
inline constexpr const char *RLYRemoteURLConnectionKeyResultData = "d";
inline constexpr const char *RLYRemoteURLConnectionKeyResponseError = "e";

inline constexpr int64_t kRLYRemoteURLRequestVersion = 1;
inline constexpr const char *kRLYHTTPVersion11 = "HTTP/1.1";
inline constexpr size_t kRLYRemoteURLMaxMessageSize = 16u * 1024 * 1024;

// The message's data: encoded, then compressed. Empty when it cannot be encoded.
std::optional<Bytes> RLYRemoteURLEncodeMessage(const Value &message);
// Gunzips when compressed (at most kRLYRemoteURLMaxMessageSize), then
// decodes; empty for anything that is not a dictionary within bounds.
std::optional<Value> RLYRemoteURLDecodeMessage(const Bytes &data);

}  // namespace platform::remoteurl
