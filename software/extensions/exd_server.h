#pragma once
// extensionindexd's server: the listener of its service, the "service" queue
// every request of every client runs on one at a time, the holds, and the
// ending of removed plug-ins' instances. The server is the registry
// database (exd_database.h) and its own delegate. Clients and their
// requests are exd_client.h.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/codesign/audit_token.h"
#include "platform/consent/consent.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/value/error.h"
#include "software/extensions/exd_annotation_store.h"
#include "software/extensions/exd_database.h"
#include "software/extensions/exd_plugin_hold.h"
#include "software/extensions/exd_user_prefs.h"

namespace software {

inline constexpr const char *kEXDServiceName = "com.ovrin.addonindex.extensionindexd";
inline constexpr size_t kEXDDefaultCacheLimit = 1000000;
// How long the launcher's answers to terminations are awaited.
inline constexpr std::chrono::milliseconds kEXDTerminationTimeout{10000};

class EXDServer : public EXDatabase, public EXDatabaseDelegate, public std::enable_shared_from_this<EXDServer> {
  public:
    // The listener is the service's (its events on the "nbx" queue); database
    // names the annotation file (its default location without one).
    static std::shared_ptr<EXDServer> createForServiceDatabase(
        std::shared_ptr<platform::ipc::Listener> listener, const std::optional<std::string> &database,
        std::shared_ptr<EXDWorkspace> workspace = EXDWorkspace::defaultWorkspace());
    // A server without a listener (tests of what it keeps).
    static std::shared_ptr<EXDServer> createForTesting(const std::optional<std::string> &database,
                                                       std::shared_ptr<EXDWorkspace> workspace = nullptr);
    EXDServer(const std::optional<std::string> &database, std::shared_ptr<EXDWorkspace> workspace);
    // The first server this process made.
    static std::shared_ptr<EXDServer> server();

    // Starts accepting clients (the caller runs the main run loop).
    void run();
    void submitWork(std::function<void()> work);
    // Cancels the listener, releases every hold and tells hosts the
    // annotations and holds may have changed.
    void stop();

    // Holds, kept in creation order on the "serverSync" queue.
    bool holdOnPlugIn(const EXPlugInCore &plugIn);
    // The UUIDs of every held plug-in, in one visit of the hold queue.
    std::set<platform::Value::Uuid> heldPlugIns();
    void addHold(std::shared_ptr<EXDPlugInHold> hold);
    void unholdToken(const platform::Value::Uuid &uuid);
    void unholdClient(const EXDNbxClient *client, int pid);
    size_t holdCount();
    const EXDUserPrefs &userPrefs() const { return userPrefs_; }

    uint32_t verbose() const { return verbose_; }
    void setVerbose(uint32_t verbose) { verbose_ = verbose; }
    const std::shared_ptr<platform::dispatch::Queue> &mainQueue() const { return mainQueue_; }

    static void postAnnotationChange();

    // Asks the launcher to end every running instance of each plug-in's
    // service; the closure runs once, on a queue of its own, when every
    // answer is in or the wait timed out (the missing ones logged).
    using Terminator = std::function<int(const std::string &bundleIdentifier, const std::string &version)>;
    void terminatePlugInsReply(const std::vector<EXDRegistryRecord> &records, std::function<void()> reply);
    void removedPlugIns(const std::vector<EXDRegistryRecord> &records) override;
    // Tests: who ends the instances (the launcher by default) and how long
    // answers are awaited.
    void setTerminator(Terminator terminator) { terminator_ = std::move(terminator); }
    void setTerminationTimeout(std::chrono::milliseconds timeout) { terminationTimeout_ = timeout; }

    // Lets a host process start a plug-in's service: the launcher's status
    // for the external service (0 when added).
    using Enabler = std::function<int(const platform::codesign::AuditToken &host, const std::string &executable,
                                      const platform::Value &overlay)>;
    int enableExternalService(const platform::codesign::AuditToken &host, const std::string &executable,
                              const platform::Value &overlay) const;
    // The consent records of an app (none when consentd gave none).
    using ConsentLookup =
        std::function<std::optional<std::vector<platform::consent::ConsentRecord>>(const std::string &bundleIdentifier)>;
    std::optional<std::vector<platform::consent::ConsentRecord>> consentRecords(const std::string &bundleIdentifier) const;
    // The busy extension instances among the bundle identifiers (none when
    // the process-assertion service gave no answer).
    using BusyLookup = std::function<std::optional<platform::Value::Array>(const std::vector<std::string> &bundleIDs)>;
    std::optional<platform::Value::Array> busyInstances(const std::vector<std::string> &bundleIDs) const;
    void setBusyLookup(BusyLookup lookup) { busyLookup_ = std::move(lookup); }
    // Tests: who adds the external services and answers for consent (the
    // launcher and consentd by default).
    void setEnabler(Enabler enabler) { enabler_ = std::move(enabler); }
    void setConsentLookup(ConsentLookup lookup) { consentLookup_ = std::move(lookup); }

  private:
    static void setUp(const std::shared_ptr<EXDServer> &server);

    uint32_t verbose_ = 0;
    std::shared_ptr<platform::dispatch::Queue> mainQueue_;
    std::shared_ptr<platform::ipc::Listener> service_;
    EXDUserPrefs userPrefs_;
    Terminator terminator_;
    Enabler enabler_;
    ConsentLookup consentLookup_;
    BusyLookup busyLookup_;
    std::chrono::milliseconds terminationTimeout_ = kEXDTerminationTimeout;
    std::shared_ptr<platform::dispatch::Queue> syncQueue_ = platform::dispatch::Queue::createSerial("serverSync");
    std::vector<std::shared_ptr<EXDPlugInHold>> holds_;  // on syncQueue_
};

}  // namespace software
