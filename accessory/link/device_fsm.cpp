#include "accessory/link/device_fsm.h"

#include <iterator>

namespace accessory {

namespace {

// Each row lists its transitions in table order; the engine takes the first
// match. A NULL action means "no handler": logged, and the state stays.
#define T(event, action, next) {action, kAcp2LinkState##next, kAcp2LinkFSMEvent##event}
#define NONE nullptr

const Acp2FSMTransition_st kInit[] = {
    T(Start, Acp2LinkActionNone, Detached),
};

const Acp2FSMTransition_st kDetached[] = {
    T(Attach, Acp2LinkDeviceActionAttach, Detect),
    T(Detach, Acp2LinkActionDetach, Detached),
};

const Acp2FSMTransition_st kDetect[] = {
    T(RecvSYN, Acp2LinkDeviceActionSendResetSYNACK, Negotiate),
    T(Detach, Acp2LinkActionDetach, Detached),
    T(RecvDetect, Acp2LinkDeviceActionSendDetect, Idle),
    T(RecvAcp1Frame, Acp2LinkActionSwitchToAcp1, Failed),
    T(RecvData, Acp2LinkDeviceActionSendRST, Idle),
};

const Acp2FSMTransition_st kIdle[] = {
    T(RecvSYN, Acp2LinkDeviceActionSendResetSYNACK, Negotiate),
    T(RecvSYNACK, Acp2LinkDeviceActionSendSYNACK, Negotiate),
    T(RecvSYNACKBadAck, NONE, Idle),
    T(RecvSYNParamsDiffer, Acp2LinkDeviceActionSendSYNACK, Negotiate),
    T(SetParams, NONE, Idle),
    T(RecvTimeSyncResponse, Acp2LinkDeviceActionSendRST, Idle),
    T(TimeSyncTimer, NONE, Idle),
    T(RetransmitTimeout, NONE, Idle),
    T(Detach, Acp2LinkActionDetach, Detached),
    T(RecvData, Acp2LinkDeviceActionSendRST, Idle),
    T(RecvOutOfSequence, Acp2LinkDeviceActionSendRST, Idle),
    T(RecvEAK, Acp2LinkDeviceActionSendRST, Idle),
    T(MaxRetries, Acp2LinkActionNone, Failed),
    T(RecvACK, Acp2LinkDeviceActionSendRST, Idle),
    T(RecvDetect, Acp2LinkDeviceActionSendDetect, Idle),
    T(RecvInvalid, Acp2LinkDeviceActionSendRST, Idle),
};

const Acp2FSMTransition_st kNegotiate[] = {
    T(RecvSYN, Acp2LinkDeviceActionSendResetSYNACK, Negotiate),
    T(RecvSYNAgain, Acp2LinkDeviceActionResendSYNACK, Negotiate),
    T(RecvSYNACK, Acp2LinkDeviceActionSendSYNACK, Negotiate),
    T(RecvSYNParamsDiffer, Acp2LinkDeviceActionSendSYNACK, Negotiate),
    T(RetransmitTimeout, Acp2LinkDeviceActionResendSYNACK, Negotiate),
    T(Detach, Acp2LinkActionDetach, Detached),
    T(RecvData, Acp2LinkDeviceActionSendRST, Idle),
    T(RecvOutOfSequence, Acp2LinkDeviceActionSendRST, Idle),
    T(RecvInvalid, Acp2LinkDeviceActionSendRST, Idle),
    T(MaxRetries, Acp2LinkDeviceActionHandleMaxRetries, Failed),
    T(RecvACK, Acp2LinkDeviceActionNotifyConnection, Connected),
    T(RecvACKParamsBad, Acp2LinkDeviceActionSendRSTWithNewChecksumEnabled, Idle),
    T(RecvDetect, Acp2LinkDeviceActionSendDetect, Idle),
};

const Acp2FSMTransition_st kConnected[] = {
    T(RecvSYN, Acp2LinkDeviceActionSendResetSYNACK, Negotiate),
    T(SetParams, NONE, Idle),
    T(RecvTimeSyncResponse, Acp2LinkActionHandleTimeSyncResponse, Connected),
    T(TimeSyncTimer, Acp2LinkActionSendTimeSyncRequest, Connected),
    T(RecvData, Acp2LinkActionHandleData, Connected),
    T(RetransmitTimeout, Acp2LinkActionResendData, Connected),
    T(CumAckTimeout, Acp2LinkActionSendACK, Connected),
    T(RecvOutOfSequence, Acp2LinkActionSendACK, Connected),
    T(RecvInvalid, Acp2LinkDeviceActionSendRST, Idle),
    T(Detach, Acp2LinkActionDetach, Detached),
    T(RecvEAK, Acp2LinkActionResendMissing, Connected),
    T(SendData, Acp2LinkActionSendData, Connected),
    T(MaxRetries, Acp2LinkActionNotifyConnectionFail, Failed),
    T(RecvACK, Acp2LinkActionHandleACK, Connected),
    T(RecvDetect, Acp2LinkDeviceActionSendDetect, Idle),
    T(Suspend, Acp2LinkDeviceActionSendSuspend, Suspended),
};

const Acp2FSMTransition_st kSuspended[] = {
    T(RecvTimeSyncResponse, Acp2LinkActionNone, Suspended),
    T(TimeSyncTimer, Acp2LinkActionNone, Suspended),
    T(RetransmitTimeout, Acp2LinkActionNone, Suspended),
    T(CumAckTimeout, Acp2LinkActionNone, Suspended),
    T(Detach, Acp2LinkActionDetach, Detached),
    T(RecvDetect, Acp2LinkDeviceActionSendDetect, Idle),
    T(RecvData, Acp2LinkActionNone, Suspended),
    T(RecvOutOfSequence, Acp2LinkActionNone, Suspended),
    T(RecvEAK, Acp2LinkActionNone, Suspended),
    T(SendData, Acp2LinkActionSendData, Suspended),
    T(Resume, Acp2LinkDeviceActionSendResume, Connected),
    T(MaxRetries, Acp2LinkActionNotifyConnectionFail, Failed),
};

const Acp2FSMTransition_st kFailed[] = {
    T(RetransmitTimeout, Acp2LinkActionNone, Failed),
    T(CumAckTimeout, Acp2LinkActionNone, Failed),
    T(Detach, Acp2LinkActionNone, Detached),
    T(RecvDetect, Acp2LinkDeviceActionSendDetect, Idle),
};

#undef T
#undef NONE

#define ROW(r) {r, static_cast<uint8_t>(std::size(r))}

}  // namespace

const Acp2FSMState_st kAcp2LinkDeviceFSMStates[kAcp2LinkStateCount] = {
    ROW(kInit), ROW(kDetached), ROW(kDetect), ROW(kIdle),
    ROW(kNegotiate), ROW(kConnected), ROW(kSuspended), ROW(kFailed),
};

}  // namespace accessory
