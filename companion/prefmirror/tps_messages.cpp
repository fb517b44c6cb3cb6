#include "companion/prefmirror/tps_messages.h"

#include <bit>
#include <functional>

#include "platform/base/assert.h"
#include "platform/protobuf/message_list.h"

namespace companion {

using platform::Bytes;
using platform::Value;
using namespace platform::protobuf;

namespace {

uint64_t stringHash(const std::optional<std::string> &s) { return s ? std::hash<std::string>{}(*s) : 0; }

uint64_t dataHash(const std::optional<Bytes> &d) {
    if (!d) return 0;
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char *>(d->data()), d->size()));
}

uint64_t flagHash(bool has, bool value) { return has ? hashScalar(value ? 1 : 0) : 0; }

uint64_t doubleHash(bool has, double value) { return has ? hashScalar(std::bit_cast<uint64_t>(value)) : 0; }

// A required string missing at write time: the sender broke its contract.
void requirePresent(const std::optional<std::string> &field, const char *operation, const char *name) {
    if (!field) platform::assertionFailed(operation, __FILE__, __LINE__, name);
}

// The entry is appended before its bytes are read, so a failed nested
// decode leaves it in the list while the whole decode fails.
template <class T>
bool readEntry(Reader &r, std::vector<std::shared_ptr<T>> &list) {
    auto entry = std::make_shared<T>();
    list.push_back(entry);
    return r.readEmbedded([&](Reader &sub) { return entry->readFrom(sub); });
}

template <class T>
std::vector<std::shared_ptr<T>> deepCopy(const std::vector<std::shared_ptr<T>> &list) {
    std::vector<std::shared_ptr<T>> out;
    out.reserve(list.size());
    for (const auto &e : list) out.push_back(e ? e->copy() : nullptr);
    return out;
}

}  // namespace

// TPSUserDefaultsMsgKey.

bool TPSUserDefaultsMsgKey::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: key_ = r.readString(); return true;
            case 2: value_ = r.readData(); return true;
            case 3: hasTwoWaySync_ = true; twoWaySync_ = r.readBool(); return true;
            default: return false;
        }
    });
}

void TPSUserDefaultsMsgKey::writeTo(Writer &w) const {
    requirePresent(key_, "-[TPSUserDefaultsMsgKey writeTo:]", "key");
    w.writeString(1, *key_);
    if (value_) w.writeData(2, *value_);
    if (hasTwoWaySync_) w.writeBool(3, twoWaySync_);
}

Value TPSUserDefaultsMsgKey::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (key_) d["key"] = Value(*key_);
    if (value_) d["value"] = Value(*value_);
    if (hasTwoWaySync_) d["twoWaySync"] = Value(twoWaySync_);
    return Value(std::move(d));
}

void TPSUserDefaultsMsgKey::copyTo(TPSUserDefaultsMsgKey &o) const {
    o.key_ = key_;
    if (value_) o.value_ = value_;
    if (hasTwoWaySync_) o.setTwoWaySync(twoWaySync_);
}

void TPSUserDefaultsMsgKey::mergeFrom(const TPSUserDefaultsMsgKey &o) {
    if (o.key_) key_ = o.key_;
    if (o.value_) value_ = o.value_;
    if (o.hasTwoWaySync_) setTwoWaySync(o.twoWaySync_);
}

bool TPSUserDefaultsMsgKey::isEqual(const TPSUserDefaultsMsgKey &o) const {
    if (hasTwoWaySync_ != o.hasTwoWaySync_ || (hasTwoWaySync_ && twoWaySync_ != o.twoWaySync_)) return false;
    return key_ == o.key_ && value_ == o.value_;
}

uint64_t TPSUserDefaultsMsgKey::hash() const {
    return stringHash(key_) ^ dataHash(value_) ^ flagHash(hasTwoWaySync_, twoWaySync_);
}

// TPSUserDefaultsMsg.

bool TPSUserDefaultsMsg::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: hasTimestamp_ = true; timestamp_ = r.readDouble(); return true;
            case 2: domain_ = r.readString(); return true;
            case 3: readEntry(r, keys_); return true;
            default: return false;
        }
    });
}

void TPSUserDefaultsMsg::writeTo(Writer &w) const {
    if (hasTimestamp_) w.writeDouble(1, timestamp_);
    requirePresent(domain_, "-[TPSUserDefaultsMsg writeTo:]", "domain");
    w.writeString(2, *domain_);
    for (const auto &k : keys_)
        if (k) w.writeMessage(3, *k);
}

Value TPSUserDefaultsMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (hasTimestamp_) d["timestamp"] = Value(timestamp_);
    if (domain_) d["domain"] = Value(*domain_);
    if (!keys_.empty()) d["key"] = messageListValue(keys_);
    return Value(std::move(d));
}

void TPSUserDefaultsMsg::copyTo(TPSUserDefaultsMsg &o) const {
    if (hasTimestamp_) o.setTimestamp(timestamp_);
    o.domain_ = domain_;
    if (!keys_.empty()) o.keys_ = keys_;
}

std::shared_ptr<TPSUserDefaultsMsg> TPSUserDefaultsMsg::copy() const {
    auto m = std::make_shared<TPSUserDefaultsMsg>(*this);
    m->keys_ = deepCopy(keys_);
    return m;
}

void TPSUserDefaultsMsg::mergeFrom(const TPSUserDefaultsMsg &o) {
    if (o.hasTimestamp_) setTimestamp(o.timestamp_);
    if (o.domain_) domain_ = o.domain_;
    for (const auto &k : o.keys_) keys_.push_back(k);
}

bool TPSUserDefaultsMsg::isEqual(const TPSUserDefaultsMsg &o) const {
    if (hasTimestamp_ != o.hasTimestamp_ || (hasTimestamp_ && timestamp_ != o.timestamp_)) return false;
    return domain_ == o.domain_ && messageListsEqual(keys_, o.keys_);
}

uint64_t TPSUserDefaultsMsg::hash() const {
    return doubleHash(hasTimestamp_, timestamp_) ^ stringHash(domain_) ^ messageListHash(keys_);
}

// TPSDuvidorOroriruvorudeMsg.

bool TPSDuvidorOroriruvorudeMsg::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: kind_ = r.readString(); return true;
            case 2: feature_ = r.readString(); return true;
            case 3: setting_ = r.readData(); return true;
            case 4: restriction_ = r.readData(); return true;
            case 5: userSettingsAndRestrictions_ = r.readData(); return true;
            default: return false;
        }
    });
}

void TPSDuvidorOroriruvorudeMsg::writeTo(Writer &w) const {
    if (kind_) w.writeString(1, *kind_);
    if (feature_) w.writeString(2, *feature_);
    if (setting_) w.writeData(3, *setting_);
    if (restriction_) w.writeData(4, *restriction_);
    if (userSettingsAndRestrictions_) w.writeData(5, *userSettingsAndRestrictions_);
}

Value TPSDuvidorOroriruvorudeMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (kind_) d["kind"] = Value(*kind_);
    if (feature_) d["feature"] = Value(*feature_);
    if (setting_) d["setting"] = Value(*setting_);
    if (restriction_) d["restriction"] = Value(*restriction_);
    if (userSettingsAndRestrictions_) d["userSettingsAndRestrictions"] = Value(*userSettingsAndRestrictions_);
    return Value(std::move(d));
}

void TPSDuvidorOroriruvorudeMsg::copyTo(TPSDuvidorOroriruvorudeMsg &o) const {
    if (kind_) o.kind_ = kind_;
    if (feature_) o.feature_ = feature_;
    if (setting_) o.setting_ = setting_;
    if (restriction_) o.restriction_ = restriction_;
    if (userSettingsAndRestrictions_) o.userSettingsAndRestrictions_ = userSettingsAndRestrictions_;
}

void TPSDuvidorOroriruvorudeMsg::mergeFrom(const TPSDuvidorOroriruvorudeMsg &o) { o.copyTo(*this); }

bool TPSDuvidorOroriruvorudeMsg::isEqual(const TPSDuvidorOroriruvorudeMsg &o) const {
    return kind_ == o.kind_ && feature_ == o.feature_ && setting_ == o.setting_ && restriction_ == o.restriction_ &&
           userSettingsAndRestrictions_ == o.userSettingsAndRestrictions_;
}

uint64_t TPSDuvidorOroriruvorudeMsg::hash() const {
    return stringHash(kind_) ^ stringHash(feature_) ^ dataHash(setting_) ^ dataHash(restriction_) ^
           dataHash(userSettingsAndRestrictions_);
}

// TPSUserDefaultsBackupMsgKey.

bool TPSUserDefaultsBackupMsgKey::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: key_ = r.readString(); return true;
            case 2: value_ = r.readData(); return true;
            default: return false;
        }
    });
}

void TPSUserDefaultsBackupMsgKey::writeTo(Writer &w) const {
    requirePresent(key_, "-[TPSUserDefaultsBackupMsgKey writeTo:]", "key");
    w.writeString(1, *key_);
    if (value_) w.writeData(2, *value_);
}

Value TPSUserDefaultsBackupMsgKey::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (key_) d["key"] = Value(*key_);
    if (value_) d["value"] = Value(*value_);
    return Value(std::move(d));
}

void TPSUserDefaultsBackupMsgKey::copyTo(TPSUserDefaultsBackupMsgKey &o) const {
    o.key_ = key_;
    if (value_) o.value_ = value_;
}

void TPSUserDefaultsBackupMsgKey::mergeFrom(const TPSUserDefaultsBackupMsgKey &o) {
    if (o.key_) key_ = o.key_;
    if (o.value_) value_ = o.value_;
}

bool TPSUserDefaultsBackupMsgKey::isEqual(const TPSUserDefaultsBackupMsgKey &o) const {
    return key_ == o.key_ && value_ == o.value_;
}

uint64_t TPSUserDefaultsBackupMsgKey::hash() const { return stringHash(key_) ^ dataHash(value_); }

// TPSUserDefaultsBackupMsg.

bool TPSUserDefaultsBackupMsg::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: container_ = r.readString(); return true;
            case 2: domain_ = r.readString(); return true;
            case 3: readEntry(r, keys_); return true;
            default: return false;
        }
    });
}

void TPSUserDefaultsBackupMsg::writeTo(Writer &w) const {
    if (container_) w.writeString(1, *container_);
    requirePresent(domain_, "-[TPSUserDefaultsBackupMsg writeTo:]", "domain");
    w.writeString(2, *domain_);
    for (const auto &k : keys_)
        if (k) w.writeMessage(3, *k);
}

Value TPSUserDefaultsBackupMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (container_) d["container"] = Value(*container_);
    if (domain_) d["domain"] = Value(*domain_);
    if (!keys_.empty()) d["key"] = messageListValue(keys_);
    return Value(std::move(d));
}

void TPSUserDefaultsBackupMsg::copyTo(TPSUserDefaultsBackupMsg &o) const {
    if (container_) o.container_ = container_;
    o.domain_ = domain_;
    if (!keys_.empty()) o.keys_ = keys_;
}

std::shared_ptr<TPSUserDefaultsBackupMsg> TPSUserDefaultsBackupMsg::copy() const {
    auto m = std::make_shared<TPSUserDefaultsBackupMsg>(*this);
    m->keys_ = deepCopy(keys_);
    return m;
}

void TPSUserDefaultsBackupMsg::mergeFrom(const TPSUserDefaultsBackupMsg &o) {
    if (o.container_) container_ = o.container_;
    if (o.domain_) domain_ = o.domain_;
    for (const auto &k : o.keys_) keys_.push_back(k);
}

bool TPSUserDefaultsBackupMsg::isEqual(const TPSUserDefaultsBackupMsg &o) const {
    return container_ == o.container_ && domain_ == o.domain_ && messageListsEqual(keys_, o.keys_);
}

uint64_t TPSUserDefaultsBackupMsg::hash() const {
    return stringHash(container_) ^ stringHash(domain_) ^ messageListHash(keys_);
}

// TPSFileBackupMsg.

bool TPSFileBackupMsg::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        if (field != 1) return false;
        fileURL_ = r.readData();
        return true;
    });
}

void TPSFileBackupMsg::writeTo(Writer &w) const {
    if (fileURL_) w.writeData(1, *fileURL_);
}

Value TPSFileBackupMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (fileURL_) d["fileURL"] = Value(*fileURL_);
    return Value(std::move(d));
}

void TPSFileBackupMsg::copyTo(TPSFileBackupMsg &o) const {
    if (fileURL_) o.fileURL_ = fileURL_;
}

void TPSFileBackupMsg::mergeFrom(const TPSFileBackupMsg &o) { o.copyTo(*this); }

bool TPSFileBackupMsg::isEqual(const TPSFileBackupMsg &o) const { return fileURL_ == o.fileURL_; }

uint64_t TPSFileBackupMsg::hash() const { return dataHash(fileURL_); }

}  // namespace companion
