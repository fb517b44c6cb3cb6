#pragma once
// Entitlements of an executable. A validly signed executable's come from its
// signature (codesign/code_identity.h); for every other one the entitlement
// policy stands in: the property list at paths::resolve(kEntitlementPolicyPath),
// a dictionary from absolute executable paths to entitlement dictionaries:
//
//   { "/usr/libexec/accylinkd": { "com.ovrin.accycarrierd.clientport": true,
//                                 "com.ovrin.some.list": ["a", "b"] } }
//
// An executable not named there has no entitlements. Paths in the file are
// resolved through symbolic links when loaded, so they compare with what the
// kernel reports for a peer. The file is read again whenever its identity
// (inode, size, modification time) changes; a file that is missing or does
// not parse grants nothing. Its identity is looked at again only when the
// data root moves or a watch says the file, or the way to it, may have
// changed: the watch is set before the look that is kept, so a change after
// it is seen at the next check.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ipc/peer_identity.h"
#include "platform/paths/file_stamp.h"
#include "platform/paths/path_watch.h"
#include "platform/value/value.h"

namespace platform::ipc {

inline constexpr const char *kEntitlementPolicyPath = "/etc/corvel/entitlements.plist";

class EntitlementPolicy {
  public:
    // Entitlements as kept: never changed once handed out, and never null.
    using Entitlements = std::shared_ptr<const Value::Dictionary>;

    static EntitlementPolicy &shared();

    // All entitlements of an IPC peer (an empty dictionary when none): those
    // of the executable its identity names. The signature read is that of
    // the file the peer runs. The caller has checked that it still runs it
    // (PeerIdentity::stillRunsItsExecutable).
    Entitlements sharedEntitlements(const PeerIdentity &peer);
    Value::Dictionary entitlements(const PeerIdentity &peer);
    Value entitlement(const PeerIdentity &peer, std::string_view name);
    // All entitlements of the executable (an empty dictionary when none).
    Value::Dictionary entitlements(const std::string &executable);
    // The entitlement's value for the executable, or null when it has none.
    Value entitlement(const std::string &executable, std::string_view name);

  private:
    EntitlementPolicy() = default;
    void refreshLocked();
    Entitlements sharedEntitlements(const std::string &executable);
    // The policy's word alone, for an executable that is not validly signed.
    Entitlements fromPolicy(const std::string &executable);

    std::mutex mutex_;
    std::string path_;
    // The policy file, looked at again only when it may have changed.
    paths::ResolvedPathWatch file_{kEntitlementPolicyPath, paths::PathWatch::Kind::File, true};
    bool loaded_ = false;
    // Identity of the file last read (all zero when it was missing).
    paths::FileStamp stamp_;
    std::map<std::string, Entitlements, std::less<>> byExecutable_;
};

}  // namespace platform::ipc
