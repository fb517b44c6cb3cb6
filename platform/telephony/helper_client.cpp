/*
 * Opens a session with a helper: it sends one end of a fresh socket pair as the death port and
 * takes the session port from the reply. Later routines go to that session port, while the session
 * object keeps the other end of the pair open.
 */
#include "platform/telephony/helper_client.h"

#include <sys/socket.h>

namespace platform::telephony {

mig::Message makeHelperConnectRequest(std::shared_ptr<mig::SendRight> deathPort) {
    return mig::makePortRequest(kHelperConnectRoutine, std::move(deathPort), mig::kMsgTypeMakeSend);
}

std::unique_ptr<HelperSession> HelperSession::connect(const std::string &serviceName, mig::KernReturn *code,
                                                      std::chrono::milliseconds timeout) {
    auto fail = [code](mig::KernReturn c) -> std::unique_ptr<HelperSession> {
        if (code) *code = c;
        return nullptr;
    };
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return fail(mig::kKernFailure);
    FileDescriptor ours(sv[0]);
    auto theirs = mig::SendRight::adopt(FileDescriptor(sv[1]));
    auto service = mig::ServiceRight::lookUp(serviceName);
    if (!service || !theirs) return fail(mig::kMachSendInvalidDest);
    mig::KernReturn sent = mig::kKernSuccess;
    auto reply = service->call(makeHelperConnectRequest(theirs), timeout, &sent);
    if (!reply) return fail(sent);
    // A reply that is not complex carries no port, so it is read as a plain result code.
    if (!reply->isComplex()) return fail(mig::replyCode(*reply, kHelperConnectRoutine));
    // One shape is accepted: 40 bytes, a 1 at offset 24 and a single non-null port. The size test
    // comes first, so ports[0] is read only when it exists.
    if (reply->size() != 40 || reply->u32(24) != 1 || reply->ports.size() != 1 || !reply->ports[0])
        return fail(mig::kMigTypeError);
    if (code) *code = mig::kKernSuccess;
    return std::make_unique<HelperSession>(reply->ports[0], std::move(ours));
}

std::optional<mig::Message> HelperSession::call(const mig::Message &request, mig::KernReturn *code,
                                                std::chrono::milliseconds timeout) {
    return session_->call(request, timeout, code);
}

}  // namespace platform::telephony
