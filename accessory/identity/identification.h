#pragma once
// Identification on a connection's control session: StartIdentification,
// the accessory's declaration (0x1D01) and its verdict, its withdrawal
// (0x1D05) and its updates (0x1D06).
//
// With control-session version 2 the accessory is identified first and
// authenticated afterwards; with any other version the other way round.
// A wired accessory may first need the user's consent (authorization.h):
// a refusal fails the connection.

#include <cstdint>
#include <memory>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"

namespace accessory {

// The longest the user may take to allow a wired accessory before its USB
// connection is reset.
constexpr int64_t kAcp2AuthorizationResetThresholdMs = 751;

// Sends StartIdentification; the state becomes 0 when it was taken.
int sendStartIdentification(const std::shared_ptr<Acp2Connection> &connection);

int Acp2MsgIdentificationInfo(Acp2Message *message, Acp2Session *session);
int Acp2MsgIdentificationWithdrawn(Acp2Message *message, Acp2Session *session);
int Acp2MsgIdentificationInfoUpdate(Acp2Message *message, Acp2Session *session);

}  // namespace accessory
