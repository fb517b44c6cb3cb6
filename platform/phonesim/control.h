#pragma once
// The control service of the deliverable corvel-phone-sim: IPC requests
// (dictionaries with "op", each answered with {ok, error?, …}) by which
// tests and a person drive the simulated phone. Callers hold
// kPhoneSimControlEntitlement.
//
//   status                                  → paired, connected, asleep, device, wrist, pairingID
//   pair {key?, advertise?, name?}           pairs out of band; with advertise, it asks the
//                                            registry to advertise and reads the key itself
//   scan                                    → name: the name the wrist advertises under ("" when none)
//   beginPin / enterPin {pin}                pairs with the PIN the wrist shows
//   unpair
//   setRange {inRange, cloud}                out of range closes the link; cloud reconnects
//                                            through the cloud only
//   setupPush                                the phone's setup push: the wrist's setup moves on
//   setAsleep {asleep}
//   setLatency {ms}                          every frame from the wrist waits this long
//   setFailCode {code, service?}             refuse the wrist's messages with the RLYErrorCode
//   activate                                 asks to become the active phone (refused while not paired)
//   send {service, kind, type, resp, body | dict | meta+body, sub, peerResponse,
//         expectsResponse, wantsClientAck, nonWaking, priority, timeout, queueOne, id}
//                                           → id
//   received {after, wait (ms), limit}      → messages received after the sequence number
//                                            (at most limit), waiting up to wait for the first
//   outcomes {after}                        → outcomes of its sends
//   autoReply {service, type, replyType?, body?}
//                                           answer requests of the type with replyType, echoing
//                                           them or with body (no replyType: stop)
//   streamTake {name, wait (ms)}            → fd, transport, priority: the phone's end of the
//                                            device stream of that name the wrist opened
//                                            (the caller owns it), waiting up to wait
//   setupApp {language, region}             plays the phone's setup app, answering the wrist's
//                                            setup link with this language and region
//   accountPrompts                          → prompts: [{id, command, account, username}] the
//                                            wrist's remote-device commands not yet answered
//   answerAccountPrompt {id, password | refuse}
//                                            the phone's user types the password (or refuses)
//   credentialsSet {service, username, password?, token?}
//                                            what the phone answers the wrist's fetch-password
//                                            and fetch-token requests for that account with
//                                            (both empty: forgotten)
//   credentialsAnswered                     → answered: the credential requests answered
//   setPhoneLocked {locked}                 while locked, the wrist's twin-unlock asks are
//                                            refused with the phone-locked code
//   syncState {progress, state, label?, migration?}
//                                            publishes the paired-sync service's state on the
//                                            wrist (progress in percent; state 3: complete)
//   syncPeer {service, master, accept, refuseCode?}
//                                            creates or sets up a sync peer; refuseCode
//                                            refuses the wrist's sessions with that sync error
//   syncSend {service, changes, reset}       sends changes ({t, o, d}) in a session
//   syncRequestReset {service}
//   syncStored {service}                    → changes
//   syncSessions {service}                  → sessions (with the sender's metadata)
//   voicemailSend {service, changes: [{type, record (a voicemail's dictionary form),
//                  recording?}], reset}       sends voicemails (added 1, updated 2, deleted 3)
//   voicemailStored {service}               → changes: [{type, object, record}] the wrist sent
//   photosSync {syncing}                    the phone's photo sync starts or stops
//   photosAdd {photos: [{uuid, width, height}]}
//                                            photos the sync leaves in the wrist's album
//   photosRemove {uuids?}                   photos it takes out of the album (all without uuids)

#include <memory>
#include <string>

#include "platform/phonesim/simulated_phone.h"
#include "platform/value/error.h"

namespace platform::phonesim {

inline constexpr const char *kPhoneSimControlService = "com.ovrin.corvel-phone-sim";
inline constexpr const char *kPhoneSimControlEntitlement = "com.ovrin.corvel-phone-sim.control";

class ControlServer {
  public:
    // Serves the phone on the named service; null with error when it cannot listen.
    static std::shared_ptr<ControlServer> create(std::shared_ptr<SimulatedPhone> phone, const std::string &service,
                                                 Error *error = nullptr);
    ~ControlServer();
    void cancel();
    // A sync peer as the syncPeer request makes it (accepting sessions).
    void addSyncPeer(const std::string &service, bool master);

    struct State;

  private:
    struct Private {};

  public:
    ControlServer(Private, std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> s_;
};

}  // namespace platform::phonesim
