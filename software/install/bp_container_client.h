#pragma once
// What the installer asks of the container manager: containers by class and
// identifier, temporary containers, replacement, info values, structure,
// destruction, wiping, disk usage, group identifiers and the code-signing
// store. The shared client speaks to homesilod through the platform's
// container library; tests may put another in its place.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software {

inline constexpr const char *kBPContainerManagerErrorDomain = "HSMErrorDomain";
inline constexpr int64_t kBPContainerManagerNotFound = 21;

// One container of the container manager.
struct BPHSMContainer {
    uint64_t contentClass = 0;
    std::string identifier;
    std::optional<platform::Value::Uuid> uuid;
    std::optional<std::string> url;
    bool temporary = false;
    std::optional<platform::Value::Dictionary> info;
    std::string description() const;
};

using BPHSMCompletion = std::function<void(const std::optional<platform::Error> &)>;

class BPContainerClient {
  public:
    virtual ~BPContainerClient() = default;
    static std::shared_ptr<BPContainerClient> shared();
    // Tests: null puts the homesilod client back.
    static void setShared(std::shared_ptr<BPContainerClient> client);

    // Not found: kBPContainerManagerErrorDomain, code 21.
    virtual std::shared_ptr<BPHSMContainer> lookup(uint64_t contentClass, const std::string &identifier,
                                                   platform::Error *error) = 0;
    virtual std::shared_ptr<BPHSMContainer> temporaryContainer(uint64_t contentClass, const std::string &identifier,
                                                               bool *existed, platform::Error *error) = 0;
    virtual std::optional<std::vector<std::shared_ptr<BPHSMContainer>>> containersOfClass(uint64_t contentClass,
                                                                                       platform::Error *error) = 0;
    // Makes replacement live in old's place (or as a new container); the
    // completion runs later with the old container's removal error.
    virtual bool replace(const BPHSMContainer *old, BPHSMContainer &replacement, BPHSMCompletion completion,
                         platform::Error *error) = 0;
    virtual std::optional<platform::Value> infoValue(const BPHSMContainer &container, const std::string &key,
                                                     platform::Error *error) = 0;
    // A null value removes the key.
    virtual bool setInfoValue(BPHSMContainer &container, const std::string &key, const platform::Value *value,
                              platform::Error *error) = 0;
    virtual bool recreateDefaultStructure(const BPHSMContainer &container, platform::Error *error) = 0;
    virtual void destroy(const BPHSMContainer &container, BPHSMCompletion completion) = 0;
    virtual bool wipe(const BPHSMContainer &container, platform::Error *error) = 0;
    virtual uint64_t diskUsage(const BPHSMContainer &container, platform::Error *error) = 0;
    // The answer as the manager gives it; none with its code.
    virtual std::optional<platform::Value> groupContainerIdentifiers(const std::string &identifier, uint64_t *error) = 0;
    // Sets the data container's protection class for the current user; the
    // call returns at once and the completion hears the result code later
    // (1 success).
    virtual void setDataProtection(const BPHSMContainer &container, int32_t protectionClass, bool isThirdParty,
                                   bool retryIfLocked, std::function<void(uint64_t)> completion) = 0;
    // The result code (1 success).
    virtual uint64_t setCodeSigningInfo(const std::string &identifier, const platform::Value::Dictionary &info,
                                        const platform::Value::Dictionary &options) = 0;
    // None with the code (21: nothing stored).
    virtual std::optional<platform::Value> copyCodeSigningInfo(const std::string &identifier, uint64_t *error) = 0;
};

}  // namespace software
