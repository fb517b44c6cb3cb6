#pragma once
// The relay envelope's payload types, their names, and the mapping of relay
// errors to the app-facing codes.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace companion {

enum ACDPayloadSendType : uint16_t {
    ACDPayloadSendTypeRequest = 1,
    ACDPayloadSendTypeResponse = 2,
    ACDPayloadSendTypeApplicationContext = 3,
    ACDPayloadSendTypeDaemonStarted = 4,
    ACDPayloadSendTypeDaemonsClientsInformation = 5,
    ACDPayloadSendTypeUserInfoComplication = 9,
    ACDPayloadSendTypeFirstUnlockState = 10,
    ACDPayloadSendTypeFirstUnlockRequest = 11,
    ACDPayloadSendTypeFirstUnlockAck = 12,
    ACDPayloadSendTypePairedSyncComplicationsStarted = 15,
    ACDPayloadSendTypePairedSyncComplicationsStartedAck = 16,
};

const char *descriptionFromPayloadSendType(uint32_t type);

// A relay error (or none) as the app-facing error: relay codes 18, 23/38
// and 27 anywhere in the chain of underlying errors become 7009, 7017 and
// 7015, any other relay error 7001, each with the relay error underneath;
// a non-relay error is returned as it is.
std::optional<platform::Error> ACErrorForRLYError(const std::optional<platform::Error> &error);

// 7001 when the service is unavailable; 7014 when the caller's pairing
// identifier is not the current one (a missing one never matches).
std::optional<platform::Error> preconditionsError(bool serviceAvailable, const std::optional<std::string> &clientPairingID,
                                                  const std::optional<std::string> &pairingID);

// The kind of an incoming resource from its metadata: 1 a file, 2 user
// info, 0 no metadata or no "t", -1 another "t".
int64_t resourceTransferType(const platform::Value &metadata);

// The 16 bytes of a UUID string; empty when it is not one.
std::optional<platform::Bytes> dataFromUUIDString(const std::string &uuid);

}  // namespace companion
