#pragma once
// The control-message handlers of authentication (authentication_controller.h
// does the work): the accessory's certificate, its serial number and its
// challenge response, and the accessory's requests to authenticate the
// device.

#include "accessory/session/message.h"
#include "accessory/session/session.h"

namespace accessory {

int accAuthenticationCertificateHandler(Acp2Message *message, Acp2Session *session);          // 0xAA01
int accChallengeResponseHandler(Acp2Message *message, Acp2Session *session);                  // 0xAA03
int accAuthenticationSerialNumberHandler(Acp2Message *message, Acp2Session *session);         // 0xAA06
int requestVemmoAuthenticationCertificateHandler(Acp2Message *message, Acp2Session *session); // 0xAA10
int requestVemmoChallengeResponseHandler(Acp2Message *message, Acp2Session *session);         // 0xAA12
int VemmoAuthenticationFailedResultHandler(Acp2Message *message, Acp2Session *session);       // 0xAA14
int VemmoAuthenticationPassedResultHandler(Acp2Message *message, Acp2Session *session);       // 0xAA15

}  // namespace accessory
