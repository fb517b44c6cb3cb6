/*
 * Declares an in-memory index of container metadata shared by the whole process. A lookup is
 * narrowed by transience, which has two separate outer maps, then by a key made from user and
 * class, and last by container identifier. One mutex guards both maps, and the private helpers
 * count on their caller to hold it. Callers get shared pointers to the metadata, and most methods
 * report failure through an Error argument beside their result.
 */
#pragma once
// HSMContainerCache: per user, class and transience, the containers by
// identifier, built from their metadata files at first use and kept up to
// date by the operations that make and remove containers. Non-transient
// containers are told to the sandbox as they enter and leave.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "software/containers/metadata.h"
#include "software/containers/support.h"

namespace software {

class HSMContainerCache {
  public:
    static HSMContainerCache &sharedInstance();
    // Forgets every class cache (tests that move the data root).
    static void resetSharedInstanceForTesting();

    using ClassCache = std::map<std::string, std::shared_ptr<HSMMetadata>>;

    // identifier is a pointer so that a caller can pass on an absent one. The data protection
    // manager tests for null itself before it calls this.
    std::shared_ptr<HSMMetadata> containerForUserContentClassIdentifierTransientError(uint32_t userId,
                                                                                    uint64_t containerClass,
                                                                                    const std::string *identifier,
                                                                                    bool transient, Error *error);
    std::shared_ptr<HSMMetadata> containerForUserContentClassIdentifierUuidString(uint32_t userId,
                                                                                uint64_t containerClass,
                                                                                const std::string &identifier,
                                                                                const std::string &uuidString);
    // An empty optional means the list could not be made, while an empty vector means there are no
    // such containers. Test the optional before using the vector.
    std::optional<std::vector<std::shared_ptr<HSMMetadata>>> allContainersForUserContentClassTransientPopulateSandboxCacheError(
        uint32_t userId, uint64_t containerClass, bool transient, bool populate, Error *error);
    // Shorthand that always passes populate as true; a caller that must leave the sandbox mapping
    // alone has to use the long form.
    std::optional<std::vector<std::shared_ptr<HSMMetadata>>> allContainersForUserContentClassTransientError(
        uint32_t userId, uint64_t containerClass, bool transient, Error *error) {
        return allContainersForUserContentClassTransientPopulateSandboxCacheError(userId, containerClass, transient,
                                                                                 true, error);
    }
    std::optional<std::vector<std::string>> allContainerIdentifiersForUserContentClassTransientError(
        uint32_t userId, uint64_t containerClass, bool transient, Error *error);
    bool addContainerMetadataForUserUrlTransientUpdateSandboxError(const std::shared_ptr<HSMMetadata> &metadata,
                                                                   uint32_t userId, const std::string &url,
                                                                   bool transient, bool updateSandbox, Error *error);
    bool removeContainerForUserContentClassIdentifierTransientError(uint32_t userId, uint64_t containerClass,
                                                                    const std::string *identifier, bool transient,
                                                                    Error *error);
    static bool setSandboxContainerMappingForUserIdentifierContainerClassUrl(uint32_t userId,
                                                                            const std::string &identifier,
                                                                            uint64_t containerClass,
                                                                            const std::string *url);

    // How many class caches were built from disk (tests).
    uint64_t rebuildCount() const;
    // Tests: the next add fails (as a cache that cannot be built does).
    void failNextAddForTesting() { failNextAdd_ = true; }

  private:
    // Callers hold cacheLock_.
    ClassCache *_getCacheForUserIdContentClassTransientPopulateSandboxCacheError(uint32_t userId,
                                                                                uint64_t containerClass,
                                                                                bool transient, bool populate,
                                                                                Error *error);
    // The key covers user and class but not transience, so the same key can occur in both outer
    // maps and the code that uses it must choose the right one.
    static std::string cacheKey(uint32_t userId, uint64_t containerClass);
    bool checkPresent(const std::shared_ptr<HSMMetadata> &m, uint32_t userId, uint64_t containerClass,
                      bool transient, Error *error);

    // Outer key from cacheKey, inner key the container identifier. A std::map does not move its
    // elements, so a pointer to one ClassCache stays good while others are added, but not once
    // that entry is erased or the map is cleared.
    std::map<std::string, ClassCache> live_;
    std::map<std::string, ClassCache> transient_;
    // Mutable so that a const method such as rebuildCount can lock it. It is not recursive: code
    // that holds it must not call a method that locks it again.
    mutable std::mutex cacheLock_;
    uint64_t rebuilds_ = 0;
    bool failNextAdd_ = false;
};

}  // namespace software
