#pragma once
// One connected host (EXDNbxClient) and one of its requests (Transaction).
// A host is known by the identity its connection took when it was accepted
// (its audit token and executable), never by a bare pid. Requests run on
// the server's "service" queue; each gets exactly one reply, except on a
// connection already gone.

#include <atomic>
#include <functional>
#include <optional>
#include <vector>
#include <memory>
#include <string>

#include "platform/codesign/audit_token.h"
#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace software {

class EXDServer;

// Error codes of replies.
enum EXDErrorCode : uint64_t {
    kEXDErrorNotFound = 2,
    kEXDErrorInvalidRequest = 4,
    kEXDErrorVersion = 7,
    kEXDErrorPath = 9,
    kEXDErrorNotEntitled = 11,
    kEXDErrorBusy = 14,
    kEXDErrorCannotLocate = 15,
    kEXDErrorBadValue = 18,
};

inline constexpr uint64_t kEXDProtocolVersion = 3;
inline constexpr const char *kEXDRequestKey = "request";
inline constexpr const char *kEXDVersionKey = "version";
inline constexpr const char *kEXDErrorCodeKey = "errorcode";
inline constexpr const char *kEXDErrorKey = "error";
inline constexpr const char *kEXDManagerEntitlement = "com.ovrin.private.addonindex.manager";
inline constexpr const char *kEXDProvideEnvironmentEntitlement = "com.ovrin.developer.addonindex.provide-environment";
inline constexpr const char *kEXDMatchesKey = "matches";
inline constexpr const char *kEXDUuidsKey = "uuids";
inline constexpr const char *kEXDPathsKey = "paths";

// Flags of "match".
inline constexpr uint64_t kEXDKeepVersions = 0x1;
inline constexpr uint64_t kEXDKeepEqualVersions = 0x4;
inline constexpr uint64_t kEXDDiscoverSystemOnly = 0x8;
inline constexpr uint64_t kEXDDiscoverAll = 0x200;  // EXDiscoverAll

// Flags of a hold ("lock").
inline constexpr uint64_t kEXDHoldPlugInPaths = 0x1;  // the paths are plug-ins, not apps
inline constexpr uint64_t kEXDHoldRefuseBusy = 0x2;
inline constexpr uint64_t kEXDHoldTerminate = 0x4;

class EXDPlugIn;

class EXDNbxClient : public std::enable_shared_from_this<EXDNbxClient> {
  public:
    // Wraps a new connection and resumes it; its requests go to the server.
    static std::shared_ptr<EXDNbxClient> createWithConnectionServer(const std::shared_ptr<platform::ipc::Connection> &connection,
                                                                     const std::shared_ptr<EXDServer> &server);
    // A client with no connection (its replies go to the sink): for tests.
    static std::shared_ptr<EXDNbxClient> createForTesting(int pid, std::string path,
                                                          std::function<void(const platform::Value &)> sink,
                                                          const std::shared_ptr<EXDServer> &server = nullptr);

    platform::Value entitlementValueForKey(const std::string &key) const;
    // Present and not false.
    bool hasEntitlement(const std::string &key) const;
    // Boolean true only: the manager and environment entitlements, which
    // widen what a host may do, count no other value.
    bool hasBooleanEntitlement(const std::string &key) const;
    // Whether the host runs in a sandbox, by its entitlements (the rule
    // every service here uses).
    bool isSandboxed() const;
    void dying() const;
    void dead();

    int pid() const { return pid_; }
    // The host process as its connection knew it when accepted.
    const platform::codesign::AuditToken &auditToken() const { return auditToken_; }
    const std::string &path() const { return path_; }
    bool acceptWork() const { return acceptWork_; }
    uint32_t requestCount() const { return requestCount_; }
    uint32_t incrementRequestCount() { return ++requestCount_; }
    std::shared_ptr<platform::ipc::Connection> connection() const { return connection_.lock(); }
    std::shared_ptr<EXDServer> server() const { return server_.lock(); }
    // For the host admission check: the entitlements a plug-in may ask of
    // its host (its own entitlement and the host's restriction).
    platform::Value::Dictionary entitlementsForKeys(const std::vector<std::string> &keys) const;
    // Tests: the entitlements of a client without a connection.
    void setEntitlementsForTesting(platform::Value::Dictionary entitlements) { testEntitlements_ = std::move(entitlements); }
    void sendReply(const platform::Value &reply) const;
    std::string description() const;

  private:
    std::atomic<bool> acceptWork_{true};
    std::weak_ptr<platform::ipc::Connection> connection_;
    std::weak_ptr<EXDServer> server_;
    std::string path_;
    int pid_ = 0;
    platform::codesign::AuditToken auditToken_;
    std::atomic<uint32_t> requestCount_{0};
    std::function<void(const platform::Value &)> sink_;
    std::optional<platform::Value::Dictionary> testEntitlements_;
};

class Transaction {
  public:
    Transaction(platform::Value request, std::shared_ptr<EXDNbxClient> client);

    // Runs the verb the request names, on the server's queue.
    void dispatch();
    void done();
    void fail(uint64_t code, const std::string &message);
    void failError(uint64_t code, const platform::Error &error);

    // Walks "paths": each absolute path, resolved (following links) when it
    // can be, goes to the closure, which answers whether to go on (having
    // replied itself when not). False when the walk failed or was stopped.
    using PathHandler = std::function<bool(const std::string &path, bool resolved)>;
    bool marshalPaths(const PathHandler &handler);
    // The same; when every path was accepted, replies.
    bool processPaths(const PathHandler &handler);
    // Walks "uuids" (and "paths" of the same count, tried for a UUID not
    // found): each plug-in goes to the closure, which answers whether to go
    // on (having replied itself when not).
    using PlugInHandler = std::function<bool(const std::shared_ptr<EXDPlugIn> &plugIn)>;
    bool processUuidList(const PlugInHandler &handler);

    // The verbs.
    void matchPlugIns();
    void addPlugIns();
    void removePlugIns();
    void bulkPlugIns();
    void findPlugIn();
    void accessPlugIns();
    void annotatePlugIns();
    void bulkAnnotatePlugIns();
    void lockPlugIns();
    void readyPlugIns();
    void addAnnotationForPlugInIn(const EXDPlugIn &plugIn, platform::Value::Dictionary &form);

    const std::shared_ptr<EXDNbxClient> &client() const { return client_; }
    const platform::Value &request() const { return request_; }
    platform::Value &reply() { return reply_; }
    uint64_t version() const { return version_; }

  private:
    // The folder of the app the client runs from (its executable's).
    std::optional<std::string> clientAppFolder() const;
    // The manager changes anything; an app only what lies inside it (and,
    // when asked, itself).
    bool mayChangePath(const std::string &path, bool orTheAppItself = false) const;
    // Why the client may not use the plug-in, or none.
    std::optional<std::string> admissionRefusal(const EXDPlugIn &plugIn) const;

    std::shared_ptr<EXDNbxClient> client_;
    platform::Value request_;
    platform::Value reply_;
    uint64_t version_ = 0;
};

}  // namespace software
