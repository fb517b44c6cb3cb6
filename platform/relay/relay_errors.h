#pragma once
// The messaging relay's error codes, in RLYErrorDomain. One header for both
// sides of the link: the wrist's relay daemon and its clients, and the phone
// (its simulator), so a code means the same wherever it is reported.
//
// Send outcomes (service:account:identifier:didSendWithSuccess:error:) carry
// the codes from kRLYErrorPayloadTooLarge on; the others are refusals at the
// call itself.

#include <cstdint>

namespace platform::relay {

inline constexpr const char *RLYErrorDomain = "com.ovrin.relay.error";

enum RLYErrorCode : int64_t {
    kRLYErrorUnknown = 1,
    kRLYErrorInvalidArguments = 2,   // a bad payload, option or destination
    kRLYErrorNotEntitled = 3,        // the client may not use the relay or this service
    kRLYErrorNoDevice = 4,           // no paired device for the destination
    kRLYErrorServiceUnavailable = 5, // the relay daemon cannot be reached
    kRLYErrorCancelled = 6,          // cancelled by its sender
    kRLYErrorDuplicateIdentifier = 7,// an identifier already pending
    kRLYErrorUnknownIdentifier = 8,  // nothing pending under the identifier
    kRLYErrorRefused = 9,            // the peer refused it for another reason
    kRLYErrorStoreFailed = 10,       // the message could not be kept
    kRLYErrorUnpaired = 11,          // its device was unpaired before delivery
    kRLYErrorPayloadTooLarge = 18,   // larger than the relay carries
    kRLYErrorTimedOut = 23,          // not delivered within its time-out; send again
    kRLYErrorReplacedByQueueOne = 24,// a newer message of its queue-one identifier took its place
    kRLYErrorNoSpace = 27,           // the receiving side has no room for it
    kRLYErrorRemoteTimedOut = 38,    // reached the peer after its time-out and was dropped there
};

const char *RLYErrorCodeName(int64_t code);

}  // namespace platform::relay
