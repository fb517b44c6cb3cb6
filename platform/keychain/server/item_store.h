#pragma once
// corvel-keychaind's items: one SQLite table, every value bound (never
// written into the SQL text), each item's secret sealed with AES-256-GCM
// under its own random key, and that key wrapped by a sealer: the key store
// with the class key of the item's accessibility.
//
// Table items: id, uuid, class, agroup, label, applabel, applabelstring,
// account, service, keyclass, accessible, extras (binary property list),
// protclass, wrappedkey, ciphertext, created, modified; unique on (class,
// agroup, label, applabel, account, service, keyclass), absent values stored
// as empty text or bytes.

#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/keychain/keychain.h"
#include "platform/value/error.h"

struct sqlite3;

namespace platform::keychain {

using crypto::ByteView;

class ItemSealer {
  public:
    virtual ~ItemSealer() = default;
    virtual Status wrap(int protectionClass, ByteView key, Bytes *wrapped) = 0;
    virtual Status unwrap(int protectionClass, ByteView wrapped, crypto::SecretBytes *key) = 0;
};

// Wraps with the device bag of corvel-keystored (handle 0).
class KeyStoreSealer : public ItemSealer {
  public:
    Status wrap(int protectionClass, ByteView key, Bytes *wrapped) override;
    Status unwrap(int protectionClass, ByteView wrapped, crypto::SecretBytes *key) override;
};

class ItemStore {
  public:
    // How long a change waits for another connection's lock before it fails.
    static constexpr int kBusyTimeoutMs = 5000;

    // databasePath: a path on this machine (its folder must exist).
    static std::unique_ptr<ItemStore> open(const std::string &databasePath, std::shared_ptr<ItemSealer> sealer,
                                           Error *error = nullptr, int busyTimeoutMs = kBusyTimeoutMs);
    ~ItemStore();
    ItemStore(const ItemStore &) = delete;
    ItemStore &operator=(const ItemStore &) = delete;

    // groups: the caller's access groups, in order (none: every call is refused).
    Status add(const Value::Dictionary &attributes, const std::vector<std::string> &groups, Value *result);
    Status copyMatching(const Value::Dictionary &query, const std::vector<std::string> &groups, Value *result);
    Status update(const Value::Dictionary &query, const Value::Dictionary &attributes,
                  const std::vector<std::string> &groups);
    Status remove(const Value::Dictionary &query, const std::vector<std::string> &groups);

  private:
    explicit ItemStore(sqlite3 *db, std::shared_ptr<ItemSealer> sealer) : db_(db), sealer_(std::move(sealer)) {}
    sqlite3 *db_;
    std::shared_ptr<ItemSealer> sealer_;
};

// The protection class an accessibility value stands for; 0 when unknown.
int protectionClassOf(const std::string &accessible);

}  // namespace platform::keychain
