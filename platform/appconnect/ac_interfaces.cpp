/*
 * Registers four protocols with the runtime, each a set of selectors with their argument types,
 * and builds proxy interfaces from them by name. The daemon and client interfaces also get lists
 * of the classes allowed in particular arguments. A selector and its type list have to change
 * together, and where a class list is attached the selector is spelled a second time and must
 * match the registration.
 */
#include "platform/appconnect/ac_interfaces.h"

#include <functional>

#include "platform/appconnect/ac_values.h"
#include "platform/archive/error_object.h"
#include "platform/proxy/interface.h"

namespace platform::appconnect {

using runtime::Id;
using runtime::QFData;
using runtime::QFDictionary;
using runtime::QFString;
using runtime::Requirement;
using Str = std::shared_ptr<QFString>;
using ErrorReply = std::function<void(Id)>;

// Each colon in a selector stands for one entry in the type list:
// sendMessage:clientPairingID:acceptanceHandler: has three, matched by Id, Str and the handler. A
// std::function argument is the reply the receiver calls back.
PLATFORM_RUNTIME_PROTOCOL(kDaemonProtocolName) {
    p.instanceMethod("sessionReadyForInitialStateForClientPairingID:supportsActiveDeviceSwitch:withErrorHandler:",
                     Requirement::Required, proxy::typesOf<void(Str, bool, ErrorReply)>());
    // The message is a bare Id because either a request or a response travels here;
    // ACDaemonInterface names the two classes that may.
    p.instanceMethod("sendMessage:clientPairingID:acceptanceHandler:", Requirement::Required,
                     proxy::typesOf<void(Id, Str, std::function<void(bool, bool)>)>());
    p.instanceMethod("updateApplicationContext:clientPairingID:errorHandler:", Requirement::Required,
                     proxy::typesOf<void(std::shared_ptr<QFData>, Str, ErrorReply)>());
    p.instanceMethod("transferFile:sandboxToken:clientPairingID:errorHandler:", Requirement::Required,
                     proxy::typesOf<void(std::shared_ptr<QFDictionary>, Str, Str, ErrorReply)>());
    p.instanceMethod("transferUserInfo:withURL:clientPairingID:errorHandler:", Requirement::Required,
                     proxy::typesOf<void(std::shared_ptr<QFDictionary>, Str, Str, ErrorReply)>());
    p.instanceMethod("cancelSendWithIdentifier:", Requirement::Required, proxy::typesOf<void(Str)>());
    p.instanceMethod("cancelAllOutstandingMessages", Requirement::Required, proxy::typesOf<void()>());
    // The four acknowledgements share one shape, the identifier first and the pairing ID second.
    // Both are strings, so the types would not reveal a swap.
    for (const char *sel : {"acknowledgeFileIndexWithIdentifier:clientPairingID:",
                            "acknowledgeFileResultIndexWithIdentifier:clientPairingID:",
                            "acknowledgeUserInfoIndexWithIdentifier:clientPairingID:",
                            "acknowledgeUserInfoResultIndexWithIdentifier:clientPairingID:"})
        p.instanceMethod(sel, Requirement::Required, proxy::typesOf<void(Str, Str)>());
}

// Calls in the other direction, from daemon to app. None of them takes a reply handler, so the
// daemon gets no answer through these methods.
PLATFORM_RUNTIME_PROTOCOL(kClientProtocolName) {
    p.instanceMethod("handleSessionStateChanged:", Requirement::Required,
                     proxy::typesOf<void(std::shared_ptr<ACSessionState>)>());
    p.instanceMethod("handleMessageSendingAllowed", Requirement::Required, proxy::typesOf<void()>());
    p.instanceMethod("handleRequest:", Requirement::Required, proxy::typesOf<void(std::shared_ptr<ACMessageRequest>)>());
    p.instanceMethod("handleResponse:", Requirement::Required,
                     proxy::typesOf<void(std::shared_ptr<ACMessageResponse>)>());
    // The error is declared as a plain Id, and ACClientInterface adds no class list for it.
    p.instanceMethod("handleSentMessageWithIdentifier:error:", Requirement::Required, proxy::typesOf<void(Str, Id)>());
    // These five carry only a pairing ID and no content: they say that something is there for that
    // pairing, not what it is.
    for (const char *sel : {"handleApplicationContextWithPairingID:", "handleUserInfoResultWithPairingID:",
                            "handleIncomingUserInfoWithPairingID:", "handleFileResultWithPairingID:",
                            "handleIncomingFileWithPairingID:"})
        p.instanceMethod(sel, Requirement::Required, proxy::typesOf<void(Str)>());
}

PLATFORM_RUNTIME_PROTOCOL(kPrivateClientProtocolName) {
    // The reply has two parts, the boolean answer and an error object, unlike ErrorReply, which
    // carries the error alone.
    p.instanceMethod("isExtensionPrivileged:completionHandler:", Requirement::Required,
                     proxy::typesOf<void(Str, std::function<void(bool, Id)>)>());
    p.instanceMethod("handlePingForExtensionBundleID:", Requirement::Required, proxy::typesOf<void(Str)>());
    p.instanceMethod("handlePairedSyncComplicationsStartedWithCompletionHandler:", Requirement::Required,
                     proxy::typesOf<void(ErrorReply)>());
}

PLATFORM_RUNTIME_PROTOCOL(kPrivateDaemonProtocolName) {
    // Six colons and six types. Four of the arguments are plain strings, so only their position
    // tells sub-service, type, resource and token apart.
    p.instanceMethod("fakeIncomingPayloadOnSubService:ofType:clientData:resource:resourceSandboxToken:completionHandler:",
                     Requirement::Required,
                     proxy::typesOf<void(Str, Str, std::shared_ptr<QFData>, Str, Str, ErrorReply)>());
    p.instanceMethod("reconnect", Requirement::Required, proxy::typesOf<void()>());
}

// Used as created, with no class list: apart from the reply, this protocol's arguments are
// declared as concrete string and data types, with no bare Id among them.
std::shared_ptr<proxy::Interface> ACPrivateDaemonInterface() {
    return proxy::Interface::createWithProtocolName(kPrivateDaemonProtocolName);
}

std::shared_ptr<proxy::Interface> ACPrivateClientInterface() {
    return proxy::Interface::createWithProtocolName(kPrivateClientProtocolName);
}

std::shared_ptr<proxy::Interface> ACDaemonInterface() {
    auto i = proxy::Interface::createWithProtocolName(kDaemonProtocolName);
    // Index 0 is the message itself, and the final false selects the method's own arguments rather
    // than those of its reply. Both classes are listed since one selector carries both kinds;
    // leaving one out would leave that kind outside the allowed set.
    i->setClassesForSelectorArgumentIndexOfReply({ACMessageRequest::runtimeClass(), ACMessageResponse::runtimeClass()},
                                                 runtime::selector("sendMessage:clientPairingID:acceptanceHandler:"), 0,
                                                 false);
    return i;
}

// Three client methods take objects of this framework's own classes, and each has its class listed
// for argument 0. A new method with such an argument needs an entry here as well as its
// registration.
std::shared_ptr<proxy::Interface> ACClientInterface() {
    auto i = proxy::Interface::createWithProtocolName(kClientProtocolName);
    i->setClassesForSelectorArgumentIndexOfReply({ACSessionState::runtimeClass()},
                                                 runtime::selector("handleSessionStateChanged:"), 0, false);
    // Requests and responses have separate selectors in this direction, so each list holds a
    // single class, where the daemon's sendMessage needs two.
    i->setClassesForSelectorArgumentIndexOfReply({ACMessageRequest::runtimeClass()},
                                                 runtime::selector("handleRequest:"), 0, false);
    i->setClassesForSelectorArgumentIndexOfReply({ACMessageResponse::runtimeClass()},
                                                 runtime::selector("handleResponse:"), 0, false);
    return i;
}

}  // namespace platform::appconnect
