#pragma once
// Names shared by the messaging relay's clients and its daemon,
// corvel-relayd: destinations, priorities, send options, time-outs,
// entitlements and the launch event of a service.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::relay {

// The daemon's IPC services.
inline constexpr const char *kRelayServiceName = "com.ovrin.corvel-relayd";
inline constexpr const char *kRegistryServiceName = "com.ovrin.corvel-relayd.registry";

// Entitlements. A relay client holds kRLYClientEntitlement (true) and lists
// the relay services it may open, send on and receive for in
// kRLYServicesEntitlement (an array of service names).
inline constexpr const char *kRLYClientEntitlement = "com.ovrin.corvel-relayd.client";
inline constexpr const char *kRLYServicesEntitlement = "com.ovrin.corvel-relayd.services";
// Reading the paired-device registry (devices, properties, notifications).
inline constexpr const char *kTRRegistryEntitlement = "com.ovrin.corvel-relayd.registry";
// Changing it: advertising, pairing, the out-of-band key and PIN, abort,
// unpair, switching the active device.
inline constexpr const char *kTRPairingEntitlement = "com.ovrin.corvel-relayd.pairing";
// Speaking for the phone on the link socket (the phone simulator).
inline constexpr const char *kRLYPhoneLinkEntitlement = "com.ovrin.corvel-relayd.phone-link";

// Destinations: the active paired device, or one device by RLYCopyIDForDevice.
inline constexpr const char *RLYDefaultPairedDevice = "rly-default-paired-device";
inline constexpr const char *kRLYDeviceDestinationPrefix = "rly-device:";

// Priorities; a higher one goes first.
inline constexpr int64_t RLYMessagePriorityDefault = 100;
inline constexpr int64_t RLYMessagePriorityHigh = 200;
inline constexpr int64_t RLYMessagePriorityUrgent = 300;

// The longest time-out a message may have, in seconds (a week); also the
// time-out of a message that gives none.
inline constexpr double RLYMaxMessageTimeout = 7 * 24 * 3600.0;

// Send options (keys of the options dictionary).
inline constexpr const char *RLYSendMessageOptionTimeoutKey = "timeout";  // seconds, a number > 0
inline constexpr const char *RLYSendMessageOptionQueueOneIdentifierKey = "queueOneIdentifier";  // string
inline constexpr const char *RLYSendMessageOptionSubServiceKey = "subService";  // string
inline constexpr const char *RLYSendMessageOptionExpectsPeerResponseKey = "expectsPeerResponse";  // bool
// The identifier of the message this one answers (its outgoingResponseIdentifier).
inline constexpr const char *RLYSendMessageOptionPeerResponseIdentifierKey = "peerResponseIdentifier";
// The message's own identifier: 16 bytes of a UUID, or a UUID string.
inline constexpr const char *RLYSendMessageOptionUUIDKey = "uuid";
inline constexpr const char *RLYSendMessageOptionNonWakingKey = "nonWaking";  // bool: held while the peer sleeps
inline constexpr const char *RLYSendMessageOptionRequireBluetoothKey = "requireBluetooth";  // bool: local link only
inline constexpr const char *RLYSendMessageOptionAllowCloudDeliveryKey = "allowCloudDelivery";  // bool
// bool: report service:account:identifier:hasBeenDeliveredWithContext: once
// the receiving client has acknowledged the message.
inline constexpr const char *RLYSendMessageOptionWantsClientAcknowledgementKey = "wantsClientAcknowledgement";
// bool, default true: the peer drops the message if it arrives after its time-out.
inline constexpr const char *RLYSendMessageOptionEnforceRemoteTimeoutsKey = "enforceRemoteTimeouts";
// Accepted for the activity scheduler of the phone; the wrist relay keeps them unread.
inline constexpr const char *RLYSendMessageOptionBypassPairenKey = "bypassPairen";
inline constexpr const char *RLYSendMessageOptionPairenIdentifiersOverrideKey = "pairenIdentifiersOverride";
inline constexpr const char *RLYSendMessageOptionForceLocalDeliveryKey = "forceLocalDelivery";

// Device streams (RLYService::openDeviceConnectionToDeviceOptionsQueueCompletion):
// the options' keys, and how long an opening waits for the phone's end.
inline constexpr const char *RLYDeviceConnectionOptionTransportKey = "transport";    // Int, 1: the local link
inline constexpr const char *RLYDeviceConnectionOptionPriorityKey = "priority";      // Int
inline constexpr const char *RLYDeviceConnectionOptionStreamNameKey = "streamName";  // 1-64 of [A-Za-z0-9-]
inline constexpr double kRLYDeviceConnectionOpenTimeout = 10.0;  // seconds

// Sizes the relay carries.
inline constexpr size_t kRLYMaxPayloadSize = 4u * 1024 * 1024;     // protobuf, dictionary, data
inline constexpr size_t kRLYMaxResourceSize = 12u * 1024 * 1024;   // one resource file
inline constexpr size_t kRLYMaxMetadataSize = 64u * 1024;          // its metadata, encoded

// The named notification the relay posts when a message arrives for a
// service that no running client has open; a daemon lists it under
// LaunchEvents in its launch description to be started for it.
std::string RLYLaunchEventNameForService(std::string_view service);

// The setup app tells the relay that the initial local sync of every
// service started; kept in the process (how often it was told).
void RLYInitialLocalSyncStartedForServices();
uint64_t RLYInitialLocalSyncStartedCount();
// ... and that it completed, for every service (kept likewise).
void RLYInitialLocalSyncCompletedForServices();
uint64_t RLYInitialLocalSyncCompletedCount();

// Relay service names: 1 to 200 characters of [A-Za-z0-9._-].
bool RLYIsValidServiceName(std::string_view service);

}  // namespace platform::relay
