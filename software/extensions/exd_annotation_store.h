#pragma once
// EXDAnnotationStore: the registry's per-plug-in annotations (above all the
// user's "election"), one property-list file rewritten whole after every
// change. Keyed by annotation key: a plug-in's identifier, or that of the
// plug-in it replaces. It has no lock: the registry database calls it from
// its one serial queue.

#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software {

inline constexpr const char *kEXDAnnotationsDefaultPath = "/var/db/AddonIndex-Annotations";
inline constexpr int64_t kEXDAnnotationsVersion = 16;
inline constexpr const char *kEXDAnnotationsVersionKey = "version";
inline constexpr const char *kEXDAnnotationsDataKey = "data";
// The daemon's own container (class 10), consulted when the file cannot be
// loaded; an older store file inside it, under the same file name, is taken over.
inline constexpr const char *kEXDContainerIdentifier = "com.ovrin.extensionindexd";
inline constexpr const char *kEXDAnnotationsFileName = "AddonIndex-Annotations";
inline constexpr const char *kEXDAnnotationChangeNotification = "com.ovrin.addonindex.annotation-change";

class EXDAnnotationStore {
  public:
    using Value = platform::Value;
    using Dictionary = Value::Dictionary;

    // Loads the file at the path (the default location without one), or the
    // shared container's, or starts empty. Never fails.
    explicit EXDAnnotationStore(const std::optional<std::string> &path = std::nullopt);

    std::optional<Dictionary> annotationForIdentifier(const std::string &key) const;
    // Merges the annotation into the stored one by key (none removes it),
    // then saves; a failed save is logged and retried by the next change.
    void setAnnotationForAnnotationKey(const std::optional<Dictionary> &annotation, const std::string &key);

    bool loadDbError(const std::string &path, platform::Error *error);
    bool saveDb(platform::Error *error);

    static std::string defaultDatabaseURL();
    static std::string globalURL() { return defaultDatabaseURL(); }
    // The shared per-user container's folder; none (logged) when the
    // container manager cannot give it.
    static std::optional<std::string> containerURL();

    const std::string &annotationsURL() const { return annotationsURL_; }
    void setAnnotationsURL(std::string url) { annotationsURL_ = std::move(url); }
    const Dictionary &annotations() const { return annotations_; }
    void setAnnotations(Dictionary annotations) { annotations_ = std::move(annotations); }

  private:
    std::string annotationsURL_;
    Dictionary annotations_;
    // The file on disk could not be loaded (another version, or unreadable):
    // it is moved aside as ".bad" before the first save replaces it.
    bool setAsideBeforeSave_ = false;
};

}  // namespace software
