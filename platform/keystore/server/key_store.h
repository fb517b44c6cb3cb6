#pragma once
// The key store's state and its selector table, on one serial queue of the
// caller's (the service's). Time, events, notifications and wake-ups come
// through the environment, so tests drive the grace period and the back-off
// on a clock of their own.
//
// Kept in the key store's folder (owner-only, a path on this machine):
//   device.key   32 random bytes made at the first start: the device key
//   state.plist  failed attempts and back-off deadlines per bag UUID
//   stash.plist  a stashed passcode key, sealed under the device key
// state.plist also names the sync bags still valid (their UUIDs), so a sync
// bag outlives a restart until every sync bag is invalidated.
// Bags themselves live only in memory: a restart of the key store is a boot.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/keystore/keystore.h"
#include "platform/keystore/server/bag.h"
#include "platform/value/error.h"

namespace platform::keystore {

struct KeyStoreRequest {
    uint32_t selector = 0;
    std::vector<std::variant<uint64_t, SecretBytes>> inputs;
    std::optional<SecretBytes> structure;
    size_t structureCapacity = kMaxStructureSize;
    bool entitled = false;
};

struct KeyStoreResponse {
    uint32_t code = kKeyStoreSuccess;
    std::vector<uint64_t> outputs;
    std::optional<Bytes> structure;
};

class KeyStore {
  public:
    struct Environment {
        std::string folder;                           // the key store's folder
        std::function<double()> now;                  // wall-clock seconds since 1970
        std::function<void(uint32_t event, uint32_t argument0, uint32_t argument1)> sendEvent;
        std::function<void(const std::string &name)> postNotification;
        std::function<void(double delaySeconds)> wakeAfter;  // call tick() then
        uint32_t passcodeIterations = 10000;
    };

    static std::unique_ptr<KeyStore> open(Environment environment, Error *error = nullptr);

    KeyStoreResponse handle(const KeyStoreRequest &request);
    // Ends grace periods that are over.
    void tick();

    // The failures counted before back-off starts.
    static constexpr uint32_t kFreeAttempts = 5;
    // Backup key records kept until a client takes them.
    static constexpr size_t kMaxWaitingBackupKeys = 20000;
    static constexpr double kMaxBackOff = 3600;

  private:
    explicit KeyStore(Environment e) : env_(std::move(e)) {}

    struct Attempts {
        uint32_t failed = 0;
        double nextAttempt = 0;  // wall seconds; 0 none
    };

    std::shared_ptr<Bag> resolve(int32_t handle) const;
    bool isDeviceBag(const std::shared_ptr<Bag> &bag) const;
    std::optional<int32_t> userOf(const std::shared_ptr<Bag> &bag) const;
    int32_t addBag(std::shared_ptr<Bag> bag);
    uint32_t lockWord(const Bag &bag) const;

    // Checks a secret against the bag, counting failures and honouring the
    // back-off; fills keys on success.
    uint32_t verifySecret(const std::shared_ptr<Bag> &bag, ByteView secret, std::map<int, SecretBytes> *keys);
    void unlocked(const std::shared_ptr<Bag> &bag, std::map<int, SecretBytes> keys);
    void lock(const std::shared_ptr<Bag> &bag, bool withGrace);
    void announceLockState(const std::shared_ptr<Bag> &bag, uint32_t before);
    void bagChanged(const std::shared_ptr<Bag> &bag, bool roll);

    Attempts &attemptsOf(const Bag &bag);
    void saveState();
    void loadState();
    bool saveStash(const Value &stash);
    std::optional<Value> loadStash();
    void removeStash();
    void useCommittedStash(const std::shared_ptr<Bag> &bag);
    Bytes volumeCookie(const Bag &bag) const;
    Bytes elementCheck(ByteView secret) const;
    void unbind(const std::shared_ptr<Bag> &bag);

    KeyStoreResponse dispatch(const KeyStoreRequest &r);

    Environment env_;
    SecretBytes deviceKey_;
    std::map<int32_t, std::shared_ptr<Bag>> bags_;
    int32_t nextHandle_ = 1;
    std::map<uint32_t, int32_t> systemBags_;  // user → handle; user 0 is the device bag
    uint32_t foregroundUser_ = 0;
    std::set<int32_t> systemHandles_;
    std::map<std::string, Attempts> attempts_;  // by bag UUID
    std::set<std::string> syncBags_;            // UUIDs of the valid sync bags
    std::optional<Value::Uuid> backupBag_;      // UUID of the registered backup bag
    std::vector<Bytes> backupKeys_;             // records waiting for kSelectorBackupKeysCopy
    std::map<std::string, SecretBytes> elementSecrets_;  // by bag UUID, for the next unlock
    std::optional<std::string> recoveryRequested_;       // UUID of the bag a recovery was asked for
    std::set<std::string> healthyElements_;              // bound bags whose element was found healthy
    bool firstUnlockPosted_ = false;
};

}  // namespace platform::keystore
