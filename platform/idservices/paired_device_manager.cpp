/*
 * Keeps two device records, this device's and the paired one's, each split in two: a property list
 * with the descriptive values and three keychain items with the encryption keys. The identifier in
 * the list joins the halves, since it is part of each key item's account name. Writers store the
 * keys before the list, and readers take the list first and then fetch the keys it points to. A
 * record with any key missing is given as no record.
 */
#include "platform/idservices/paired_device_manager.h"

#include "platform/crypto/random.h"
#include "platform/idservices/accounts.h"
#include "platform/idservices/keychain_items.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::idservices {

namespace {

// Storing and reading both walk this list, so a property added here becomes a keychain item on
// both sides and is required of a paired device's info.
constexpr const char *kKeyProperties[] = {kIDSDevicePropertyEncryptionKey, kIDSDevicePropertyEncryptionClassAKey,
                                          kIDSDevicePropertyEncryptionClassCKey};

// Gives a record only when its identifier is a non-empty string; withKeys relies on that and uses
// the identifier without a check.
std::optional<Value> readInfo(const char *devicePath) {
    auto value = plist::readFile(paths::resolve(devicePath));
    if (!value || !value->isDictionary()) return std::nullopt;
    const Value *id = value->get(kIDSDevicePropertyIdentifier);
    if (!id || !id->isString() || id->stringValue().empty()) return std::nullopt;
    return value;
}

bool writeInfo(const char *devicePath, const Value &info, Error *error) {
    const std::string path = paths::resolve(devicePath);
    // The folder is the path up to its last slash, made for the owner alone before the file is
    // written into it.
    paths::makeDirectories(path.substr(0, path.rfind('/')), 0700);
    return plist::writeFileAtomically(path, info, plist::Format::Binary, error);
}

// The info with its keys from the keychain; none when a key is missing.
std::optional<Value> withKeys(Value info) {
    const std::string id = info.get(kIDSDevicePropertyIdentifier)->stringValue();
    for (const char *key : kKeyProperties) {
        // The item's account is the identifier, a slash and the property name, as in
        // "phone-1/encryptionKey".
        auto secret = detail::readSecret(kIDSDeviceKeyItemService, id + "/" + key);
        if (!secret) return std::nullopt;
        info.set(key, Value(std::move(*secret)));
    }
    return info;
}

bool fail(Error *error, const char *what) {
    if (error) *error = Error::make("com.ovrin.idservices", 1, what);
    return false;
}

}  // namespace

std::shared_ptr<IDSPairedDeviceManager> IDSPairedDeviceManager::sharedInstance() {
    static const auto instance = std::make_shared<IDSPairedDeviceManager>();
    return instance;
}

void IDSPairedDeviceManager::localDeviceInfoOnQueue(std::shared_ptr<dispatch::Queue> queue,
                                                    std::function<void(const std::optional<Value> &)> answer) {
    // The keychain is asked off the caller's queue.
    dispatch::Queue::global()->async([queue, answer] {
        // The file is read again for each call, so an identity set since the last one is seen.
        auto info = readInfo(kLocalDeviceFile);
        std::optional<Value> result = info ? withKeys(*info) : std::nullopt;
        queue->async([answer, result] { answer(result); });
    });
}

bool IDSPairedDeviceManager::setPairedDeviceInfo(const Value &info, Error *error) {
    if (!info.isDictionary()) return fail(error, "the device info is not a dictionary");
    const Value *id = info.get(kIDSDevicePropertyIdentifier);
    // The slash is refused because it separates the identifier from the property name in the key
    // items' accounts. The size counts bytes: 256 passes, 257 does not.
    if (!id || !id->isString() || id->stringValue().empty() || id->stringValue().size() > 256 ||
        id->stringValue().find('/') != std::string::npos)
        return fail(error, "the device info has no usable identifier");
    // Only the known descriptive values are copied over, so the keys stay out of the file and
    // unknown entries are dropped.
    Value kept = Value::Dictionary{{kIDSDevicePropertyIdentifier, *id}};
    for (const char *key : {kIDSDevicePropertyName, kIDSDevicePropertyHardwareVersion}) {
        const Value *v = info.get(key);
        if (!v) continue;
        if (!v->isString() || v->stringValue().size() > kIDSDeviceDataMaxSize) return fail(error, "a text value is malformed");
        kept.set(key, *v);
    }
    if (const Value *v = info.get(kIDSDevicePropertyPrivateDeviceData)) {
        if (!v->asData() || v->asData()->size() > kIDSDeviceDataMaxSize) return fail(error, "the private data is malformed");
        kept.set(kIDSDevicePropertyPrivateDeviceData, *v);
    }
    // The last of the checks: they all come before the first store, so a refused info changes
    // neither the keychain nor the file.
    for (const char *key : kKeyProperties) {
        const Value *v = info.get(key);
        if (!v || !v->asData() || v->asData()->empty() || v->asData()->size() > kIDSDeviceDataMaxSize)
            return fail(error, "a key is missing or malformed");
    }
    // Keys first, file last: when a key cannot be stored the file is left as it was.
    for (const char *key : kKeyProperties)
        if (!detail::storeSecret(kIDSDeviceKeyItemService, id->stringValue() + "/" + key, *info.get(key)->asData(),
                                 error))
            return false;
    return writeInfo(kPairedDeviceFile, kept, error);
}

std::optional<Value> IDSPairedDeviceManager::pairedDeviceInfo() {
    auto info = readInfo(kPairedDeviceFile);
    return info ? withKeys(*info) : std::nullopt;
}

bool setLocalDevice(const std::string &name, const std::string &hardwareVersion, const Bytes &privateDeviceData,
                    Error *error) {
    // A new identifier each time puts the new keys under new account names, so the previous
    // identity's keys are not overwritten while the file still names them.
    const std::string id = Value::Uuid::random().string();
    for (const char *key : kKeyProperties)
        if (!detail::storeSecret(kIDSDeviceKeyItemService, id + "/" + key, crypto::randomBytes(32), error)) return false;
    return writeInfo(kLocalDeviceFile,
                     Value::Dictionary{{kIDSDevicePropertyIdentifier, Value(id)},
                                       {kIDSDevicePropertyName, Value(name)},
                                       {kIDSDevicePropertyHardwareVersion, Value(hardwareVersion)},
                                       {kIDSDevicePropertyPrivateDeviceData, Value(privateDeviceData)}},
                     error);
}

}  // namespace platform::idservices
