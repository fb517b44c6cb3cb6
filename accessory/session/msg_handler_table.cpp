#include "accessory/session/msg_handler_table.h"

#include <array>

#include "accessory/features/bt_pairing.h"
#include "accessory/features/camera.h"
#include "accessory/features/destination_sharing.h"
#include "accessory/features/digital_audio.h"
#include "accessory/features/helptap.h"
#include "accessory/features/hid_manager.h"
#include "accessory/features/location.h"
#include "accessory/features/narrio.h"
#include "accessory/features/navigation.h"
#include "accessory/features/now_playing.h"
#include "accessory/features/oob_pairing.h"
#include "accessory/features/power.h"
#include "accessory/features/media_library.h"
#include "accessory/features/telephony.h"
#include "accessory/features/usb_host_mode.h"
#include "accessory/features/vehicle_status.h"
#include "accessory/features/veyra.h"
#include "accessory/features/wifi.h"
#include "accessory/identity/app_launch_controller.h"
#include "accessory/identity/authentication.h"
#include "accessory/identity/device_notifications.h"
#include "accessory/identity/ea_session.h"
#include "accessory/identity/identification.h"
#include "accessory/session/test_ping.h"

namespace accessory {
namespace {

// Rows in ascending message-ID order; a message family adds its rows as its
// handlers land (the compile-time check below keeps the order). A message
// without a row is parsed, gated and dropped with "NO MSG HANDLER".
constexpr auto kRows = std::to_array<msgHandlerEntry_>({
    {0x0000, msgTestPingHandler},
    {0x00B1, msgOOBBTPairingLinkKeyHandler},
    {0x00B3, msgOOBBTPairingCompletionInformationHandler},
    {0x10DA, Acp2MsgDestinationSharingStart},
    {0x10DC, Acp2MsgDestinationSharingStop},
    {0x10DD, Acp2MsgDestinationInformationStatus},
    {0x1D01, Acp2MsgIdentificationInfo},
    {0x1D05, Acp2MsgIdentificationWithdrawn},
    {0x1D06, Acp2MsgIdentificationInfoUpdate},
    {0x4154, msgStartCallStateUpdates},
    {0x4156, msgStopCallStateUpdates},
    {0x4157, msgStartTelephonyUpdates},
    {0x4159, msgStopTelephonyUpdates},
    {0x415A, msgTelephonyInitiateCall},
    {0x415B, msgTelephonyAcceptCall},
    {0x415C, msgTelephonyEndCall},
    {0x415D, msgTelephonySwapCalls},
    {0x415E, msgTelephonyMergeCalls},
    {0x415F, msgTelephonyHoldStatusUpdate},
    {0x4160, msgTelephonyMuteStatusUpdate},
    {0x4161, msgTelephonySendDTMF},
    {0x4170, msgTelephonyStartListUpdates},
    {0x4172, msgTelephonyStopListUpdates},
    {0x4C00, msgStartMediaLibraryInformationHandler},
    {0x4C02, msgStopMediaLibraryInformationHandler},
    {0x4C03, msgStartMediaLibraryUpdateHandler},
    {0x4C05, msgStopMediaLibraryUpdateHandler},
    {0x4C06, msgPlayMediaLibraryCurrentSelectionHandler},
    {0x4C07, msgPlayMediaLibraryItemsHandler},
    {0x4C08, msgPlayMediaLibraryCollectionHandler},
    {0x4C09, msgPlayMediaLibrarySpecialHandler},
    {0x4E01, handleBluetoothComponentInformation},
    {0x4E03, startBluetoothConnectionStatusHandler},
    {0x4E05, stopBluetoothConnectionStatusHandler},
    {0x5000, msgStartNowPlayingInformationHandler},
    {0x5002, msgStopNowPlayingInformationHandler},
    {0x5003, msgSetNowPlayingInformationHandler},
    {0x5200, msgHandleStartNavigationRouteGuidanceUpdate},
    {0x5203, msgHandleStopNavigationRouteGuidanceUpdate},
    {0x5300, Acp2MsgVeyraStatusControl},
    {0x5302, Acp2MsgVeyraStatusControl},
    {0x5303, Acp2MsgRequestVeyraMode},
    {0x5400, Acp2MsgHelptapHandler},
    {0x5401, Acp2MsgHelptapHandler},
    {0x5402, Acp2MsgHelptapHandler},
    {0x5404, Acp2MsgHelptapHandler},
    {0x5601, Acp2MsgNarrioChoiceAction},
    {0x5602, Acp2MsgNarrioForwardAction},
    {0x5603, Acp2MsgNarrioOffsetAction},
    {0x5606, Acp2MsgNarrioTextAction},
    {0x5608, Acp2MsgNarrioForwardAction},
    {0x5609, Acp2MsgNarrioForwardAction},
    {0x560B, Acp2MsgNarrioStartUpdates},
    {0x560D, Acp2MsgNarrioStopUpdates},
    {0x560E, Acp2MsgNarrioSetVolumeAndRate},
    {0x560F, Acp2MsgNarrioStartItemUpdates},
    {0x5611, Acp2MsgNarrioStopItemUpdates},
    {0x5612, Acp2MsgNarrioTurnOn},
    {0x5613, Acp2MsgNarrioReleaseAccessoryClaim},
    {0x5700, Acp2MsgRequestWiFiInformationHandler},
    {0x5703, Acp2MsgAccessoryWiFiConfigInformationHandler},
    {0x6800, StartHIDMsgHandler},
    {0x6802, AccessoryHIDReportHandler},
    {0x6803, StopHIDMsgHandler},
    {0x6805, AccessoryHIDGetReportResponseHandler},
    {0x7E00, handleStartUSBHostMode},
    {0x7E02, handleStopUSBHostMode},
    {0xA101, handleVehicleStatusUpdate},
    {0xAA01, accAuthenticationCertificateHandler},
    {0xAA03, accChallengeResponseHandler},
    {0xAA06, accAuthenticationSerialNumberHandler},
    {0xAA10, requestVemmoAuthenticationCertificateHandler},
    {0xAA12, requestVemmoChallengeResponseHandler},
    {0xAA14, VemmoAuthenticationFailedResultHandler},
    {0xAA15, VemmoAuthenticationPassedResultHandler},
    {0xAE00, handleStartPowerUpdates},
    {0xAE02, handleStopPowerUpdates},
    {0xAE03, handlePowerSourceUpdate},
    {0xAE05, handleAccessoryPowerUpdate},
    {0xB102, msgHandlerBTPairingAccessoryStateUpdate},
    {0xB103, msgHandlerBTPairingAccessoryPairingInfo},
    {0xB105, msgHandlerBTPairingAccessoryPairingData},
    {0xCC03, handleCameraUpdate},
    {0xDA00, msgHandleStartDigitalAudio},
    {0xDA02, msgHandleStopDigitalAudio},
    {0xEA02, Acp2MsgRequestAppLaunch},
    {0xEA03, Acp2MsgEASessionStatusUpdate},
    {0xFFFB, msgLocationUpdateNotificationHandler},
});

static_assert(Acp2MsgHandlerTableIsSorted(kRows), "message handler rows must be sorted by message ID");

}  // namespace

std::span<const msgHandlerEntry_> Acp2MsgHandlerTable() { return kRows; }

}  // namespace accessory
