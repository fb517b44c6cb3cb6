/*
 * Names the request commands of the credentials link and hands its messages to the shared link
 * codec, adding only this link's size limit when decoding.
 */
#include "platform/relay/remote_credentials.h"

#include "platform/relay/link_codec.h"

namespace platform::relay {

const char *RLYRemoteCredentialCommandName(uint64_t command) {
    // Responses have no case: 1 gives its name, while 2 falls to the default. The result is an
    // empty string there, not null, so it can be printed unchecked.
    switch (command) {
        case RLYRemoteCredentialCommandFetchPassword: return "RLYRemoteCredentialCommandFetchPassword";
        case RLYRemoteCredentialCommandFetchAuthToken: return "RLYRemoteCredentialCommandFetchAuthToken";
        case RLYRemoteCredentialCommandRequestPassword: return "RLYRemoteCredentialCommandRequestPassword";
        case RLYRemoteCredentialCommandRequestAuthToken: return "RLYRemoteCredentialCommandRequestAuthToken";
        case RLYRemoteCredentialCommandFetchIMVD: return "RLYRemoteCredentialCommandFetchIMVD";
        case RLYRemoteCredentialCommandRequestDeviceInfo: return "RLYRemoteCredentialCommandRequestDeviceInfo";
        case RLYRemoteCredentialCommandRequestIDStatus: return "RLYRemoteCredentialCommandRequestIDStatus";
        case RLYRemoteCredentialCommandAccountSyncMessage: return "RLYRemoteCredentialCommandAccountSyncMessage";
        case RLYRemoteCredentialCommandFetchRA: return "RLYRemoteCredentialCommandFetchRA";
        default: return "";
    }
}

std::optional<Bytes> RLYRemoteCredentialEncodeMessage(const Value &message) { return encodeLinkMessage(message); }

std::optional<Value> RLYRemoteCredentialDecodeMessage(const Bytes &data) {
    // The bound of 16 MiB is passed only on reading, where the unpacked length depends on what the
    // peer sent.
    return decodeLinkMessage(data, kRLYRemoteCredentialMaxMessageSize);
}

}  // namespace platform::relay
