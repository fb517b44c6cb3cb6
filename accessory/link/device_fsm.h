#pragma once
// The device-side link machine "DeviceFSM": 8 states, 29 events and its
// transition table. The actions live beside their subject: connection in
// link_negotiate.cpp, data transfer in link_data.cpp.

#include <cstdint>

#include "accessory/link/fsm.h"

namespace accessory {

constexpr uint8_t kAcp2LinkStateInit = 0;
constexpr uint8_t kAcp2LinkStateDetached = 1;
constexpr uint8_t kAcp2LinkStateDetect = 2;
constexpr uint8_t kAcp2LinkStateIdle = 3;
constexpr uint8_t kAcp2LinkStateNegotiate = 4;
constexpr uint8_t kAcp2LinkStateConnected = 5;
constexpr uint8_t kAcp2LinkStateSuspended = 6;
constexpr uint8_t kAcp2LinkStateFailed = 7;
constexpr uint8_t kAcp2LinkStateCount = 8;

constexpr uint8_t kAcp2LinkFSMEventStart = 0;
constexpr uint8_t kAcp2LinkFSMEventAttach = 1;
constexpr uint8_t kAcp2LinkFSMEventRecvSYN = 2;
constexpr uint8_t kAcp2LinkFSMEventRecvSYNAgain = 3;
constexpr uint8_t kAcp2LinkFSMEventRecvSYNACK = 4;
constexpr uint8_t kAcp2LinkFSMEventRecvSYNACKBadAck = 5;
constexpr uint8_t kAcp2LinkFSMEventRecvSYNParamsDiffer = 6;
constexpr uint8_t kAcp2LinkFSMEventRecvSYNNeedsRetransmit = 7;
constexpr uint8_t kAcp2LinkFSMEventSetParams = 8;
constexpr uint8_t kAcp2LinkFSMEventRecvTimeSyncRequest = 9;
constexpr uint8_t kAcp2LinkFSMEventRecvTimeSyncResponse = 10;
constexpr uint8_t kAcp2LinkFSMEventTimeSyncTimer = 11;
constexpr uint8_t kAcp2LinkFSMEventRetransmitTimeout = 12;
constexpr uint8_t kAcp2LinkFSMEventCumAckTimeout = 13;
constexpr uint8_t kAcp2LinkFSMEventDetach = 14;
constexpr uint8_t kAcp2LinkFSMEventRecvData = 15;
constexpr uint8_t kAcp2LinkFSMEventRecvOutOfSequence = 16;
constexpr uint8_t kAcp2LinkFSMEventRecvEAK = 17;
constexpr uint8_t kAcp2LinkFSMEventSendData = 18;
constexpr uint8_t kAcp2LinkFSMEventRecvInvalid = 19;
constexpr uint8_t kAcp2LinkFSMEventMaxRetries = 20;
constexpr uint8_t kAcp2LinkFSMEventRecvACK = 21;
constexpr uint8_t kAcp2LinkFSMEventRecvACKParamsBad = 22;
constexpr uint8_t kAcp2LinkFSMEventRecvDetect = 23;
constexpr uint8_t kAcp2LinkFSMEventRecvBadDetect = 24;
constexpr uint8_t kAcp2LinkFSMEventRecvAcp1Frame = 25;
constexpr uint8_t kAcp2LinkFSMEventRecvOtherAcp1Frame = 26;
constexpr uint8_t kAcp2LinkFSMEventSuspend = 27;
constexpr uint8_t kAcp2LinkFSMEventResume = 28;
constexpr uint8_t kAcp2LinkFSMEventCount = 29;

// Timer types are the events they raise.
constexpr uint8_t kAcp2TimerTypeTimeSync = kAcp2LinkFSMEventTimeSyncTimer;
constexpr uint8_t kAcp2TimerTypeRetransmit = kAcp2LinkFSMEventRetransmitTimeout;
constexpr uint8_t kAcp2TimerTypeCumAck = kAcp2LinkFSMEventCumAckTimeout;

extern const Acp2FSMState_st kAcp2LinkDeviceFSMStates[kAcp2LinkStateCount];

void Acp2LinkActionNone(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkActionDetach(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkDeviceActionAttach(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkDeviceActionSendResetSYNACK(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkDeviceActionSendSYNACK(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkDeviceActionResendSYNACK(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkDeviceActionSendRST(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkDeviceActionSendRSTWithNewChecksumEnabled(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkDeviceActionSendDetect(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkActionSwitchToAcp1(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkDeviceActionNotifyConnection(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkDeviceActionHandleMaxRetries(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkActionNotifyConnectionFail(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkDeviceActionSendSuspend(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkDeviceActionSendResume(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkActionSendData(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkActionHandleData(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkActionHandleACK(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkActionSendACK(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkActionResendData(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkActionResendMissing(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkActionSendTimeSyncRequest(Acp2FSM_st *fsm, uint8_t *nextEvent);
void Acp2LinkActionHandleTimeSyncResponse(Acp2FSM_st *fsm, uint8_t *nextEvent);

}  // namespace accessory
