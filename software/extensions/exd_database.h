#pragma once
// EXDatabase: the daemon's registry of plug-ins, a cache of EXDPlugIn by
// UUID over the app registry (which is the source of truth), the queries
// the verbs ask, the annotation store behind the "EXDatabase" queue, and
// automatic election. It hears the app registry's install and uninstall
// callbacks and tells its delegate of removed plug-ins.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"
#include "software/extensions/exd_annotation_store.h"
#include "software/extensions/exd_plugin.h"
#include "software/extensions/exd_workspace.h"

namespace software {

inline constexpr const char *kEXDAutoElectEntitlement = "com.ovrin.developer.auto-elect-plugin";

class EXDatabaseDelegate {
  public:
    virtual ~EXDatabaseDelegate() = default;
    // After the records were dropped from the cache.
    virtual void removedPlugIns(const std::vector<EXDRegistryRecord> &records) = 0;
};

class EXDatabase {
  public:
    using Dictionary = platform::Value::Dictionary;
    using PlugIns = std::vector<std::shared_ptr<EXDPlugIn>>;

    // database: the annotation file (its default location without one).
    explicit EXDatabase(const std::optional<std::string> &database,
                        std::shared_ptr<EXDWorkspace> workspace = EXDWorkspace::defaultWorkspace());
    virtual ~EXDatabase();
    EXDatabase(const EXDatabase &) = delete;
    EXDatabase &operator=(const EXDatabase &) = delete;

    // Registers the callbacks; call once the object is shared.
    void startObserving();

    // The records of every plug-in the query selects, in the registry's
    // order with none twice; none when the registry gave no answer.
    std::optional<PlugIns> findPlugIns(const Dictionary &query);
    std::shared_ptr<EXDPlugIn> findPlugIn(const platform::Value::Uuid &uuid);
    std::shared_ptr<EXDPlugIn> findPlugInAtPath(const std::string &path);
    std::optional<PlugIns> plugInsWithinApplication(const std::string &path);
    std::shared_ptr<EXDPlugIn> plugInForProxy(const EXDRegistryRecord &record);

    bool addPlugIn(const std::string &path, platform::Error *error);
    bool removePlugIn(const std::string &path, platform::Error *error);

    std::optional<Dictionary> annotationForPlugIn(const EXDPlugIn &plugIn);
    // The same for many, in one visit of the database queue.
    std::vector<std::optional<Dictionary>> annotationsForPlugIns(const PlugIns &plugIns);
    void setAnnotationForPlugIn(const std::optional<Dictionary> &annotation, const EXDPlugIn &plugIn);
    // The key the plug-in's annotation is stored under: that of the plug-in
    // it replaces only when a plug-in of that identifier and of its signer
    // is installed, else its own.
    std::string annotationKeyFor(const EXDPlugIn &plugIn);
    bool replacementAllowed(const std::string &replaced, const std::string &signer);
    static void notifyAnnotationChange();

    // The app registry's callbacks.
    void pluginsDidInstall(const std::vector<EXDRegistryRecord> &records);
    void pluginsWillUninstall(const std::vector<EXDRegistryRecord> &records);
    // The user's locale changed: the records' names are stale.
    void localeChanged();

    void setDelegate(std::weak_ptr<EXDatabaseDelegate> delegate) { delegate_ = std::move(delegate); }
    size_t cacheLimit() const { return cacheLimit_; }
    void setCacheLimit(size_t limit) { cacheLimit_ = limit; }
    size_t cacheCount();
    const std::shared_ptr<EXDWorkspace> &workspace() const { return workspace_; }
    const std::shared_ptr<platform::dispatch::Queue> &sync() const { return sync_; }

    // The election filter of a query's "QFUserElection": none when there is
    // no filter.
    static std::optional<std::set<std::string>> electionFilter(const platform::Value *value);

  protected:
    // For the match rules: the annotation of a record, looked up later.
    std::weak_ptr<EXDatabase> weakSelf_;

  private:
    // On sync_.
    std::shared_ptr<EXDPlugIn> createPlugInForProxy(const EXDRegistryRecord &record);
    void purgeCachesToLimit(size_t limit);
    void autoElect(const EXDPlugIn &plugIn);
    std::shared_ptr<EXDPlugIn> cachedLocked(const platform::Value::Uuid &uuid);

    std::weak_ptr<EXDatabaseDelegate> delegate_;
    size_t cacheLimit_;
    std::shared_ptr<EXDWorkspace> workspace_;
    std::unique_ptr<EXDAnnotationStore> annotations_;
    std::shared_ptr<platform::dispatch::Queue> sync_;
    std::map<platform::Value::Uuid, std::shared_ptr<EXDPlugIn>> cache_;  // on sync_
    int regionObserver_ = -1;
};

}  // namespace software
