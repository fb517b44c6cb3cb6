#pragma once
// settingmirrord's messages with the phone: preference values (type 0),
// managed-configuration settings (type 1), preference backups (type 2) and
// file backups (type 3), with the nested key entries of types 0 and 2.
// Required strings are kept as optional so that a received message without
// them still decodes; writing one without them is a broken invariant.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/protobuf/message.h"
#include "platform/value/value.h"

namespace companion {

class TPSUserDefaultsMsgKey : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TPSUserDefaultsMsgKey"; }
    void copyTo(TPSUserDefaultsMsgKey &other) const;
    std::shared_ptr<TPSUserDefaultsMsgKey> copy() const { return std::make_shared<TPSUserDefaultsMsgKey>(*this); }
    void mergeFrom(const TPSUserDefaultsMsgKey &other);
    bool isEqual(const TPSUserDefaultsMsgKey &other) const;
    uint64_t hash() const;

    const std::optional<std::string> &key() const { return key_; }
    void setKey(std::optional<std::string> v) { key_ = std::move(v); }
    bool hasKey() const { return key_.has_value(); }
    const std::optional<platform::Bytes> &value() const { return value_; }
    void setValue(std::optional<platform::Bytes> v) { value_ = std::move(v); }
    bool hasValue() const { return value_.has_value(); }
    bool twoWaySync() const { return twoWaySync_; }
    void setTwoWaySync(bool v) { twoWaySync_ = v; hasTwoWaySync_ = true; }
    bool hasTwoWaySync() const { return hasTwoWaySync_; }
    void setHasTwoWaySync(bool has) { hasTwoWaySync_ = has; }

  private:
    std::optional<std::string> key_;
    std::optional<platform::Bytes> value_;
    bool twoWaySync_ = false;
    bool hasTwoWaySync_ = false;
};

class TPSUserDefaultsMsg : public platform::protobuf::Message {
  public:
    using KeyType = TPSUserDefaultsMsgKey;

    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TPSUserDefaultsMsg"; }
    void copyTo(TPSUserDefaultsMsg &other) const;
    std::shared_ptr<TPSUserDefaultsMsg> copy() const;
    void mergeFrom(const TPSUserDefaultsMsg &other);
    bool isEqual(const TPSUserDefaultsMsg &other) const;
    uint64_t hash() const;

    double timestamp() const { return timestamp_; }
    void setTimestamp(double v) { timestamp_ = v; hasTimestamp_ = true; }
    bool hasTimestamp() const { return hasTimestamp_; }
    void setHasTimestamp(bool has) { hasTimestamp_ = has; }
    const std::optional<std::string> &domain() const { return domain_; }
    void setDomain(std::optional<std::string> v) { domain_ = std::move(v); }
    bool hasDomain() const { return domain_.has_value(); }

    const std::vector<std::shared_ptr<KeyType>> &keys() const { return keys_; }
    void setKeys(std::vector<std::shared_ptr<KeyType>> keys) { keys_ = std::move(keys); }
    void clearKeys() { keys_.clear(); }
    void addKey(std::shared_ptr<KeyType> key) { keys_.push_back(std::move(key)); }
    size_t keysCount() const { return keys_.size(); }
    const std::shared_ptr<KeyType> &keyAtIndex(size_t i) const { return keys_.at(i); }
    static const char *keyType() { return "TPSUserDefaultsMsgKey"; }

  private:
    double timestamp_ = 0;
    bool hasTimestamp_ = false;
    std::optional<std::string> domain_;
    std::vector<std::shared_ptr<KeyType>> keys_;
};

class TPSDuvidorOroriruvorudeMsg : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TPSDuvidorOroriruvorudeMsg"; }
    void copyTo(TPSDuvidorOroriruvorudeMsg &other) const;
    std::shared_ptr<TPSDuvidorOroriruvorudeMsg> copy() const {
        return std::make_shared<TPSDuvidorOroriruvorudeMsg>(*this);
    }
    void mergeFrom(const TPSDuvidorOroriruvorudeMsg &other);
    bool isEqual(const TPSDuvidorOroriruvorudeMsg &other) const;
    uint64_t hash() const;

    const std::optional<std::string> &kind() const { return kind_; }
    void setKind(std::optional<std::string> v) { kind_ = std::move(v); }
    bool hasKind() const { return kind_.has_value(); }
    const std::optional<std::string> &feature() const { return feature_; }
    void setFeature(std::optional<std::string> v) { feature_ = std::move(v); }
    bool hasFeature() const { return feature_.has_value(); }
    const std::optional<platform::Bytes> &setting() const { return setting_; }
    void setSetting(std::optional<platform::Bytes> v) { setting_ = std::move(v); }
    bool hasSetting() const { return setting_.has_value(); }
    const std::optional<platform::Bytes> &restriction() const { return restriction_; }
    void setRestriction(std::optional<platform::Bytes> v) { restriction_ = std::move(v); }
    bool hasRestriction() const { return restriction_.has_value(); }
    const std::optional<platform::Bytes> &userSettingsAndRestrictions() const { return userSettingsAndRestrictions_; }
    void setUserSettingsAndRestrictions(std::optional<platform::Bytes> v) {
        userSettingsAndRestrictions_ = std::move(v);
    }
    bool hasUserSettingsAndRestrictions() const { return userSettingsAndRestrictions_.has_value(); }

  private:
    std::optional<std::string> kind_, feature_;
    std::optional<platform::Bytes> setting_, restriction_, userSettingsAndRestrictions_;
};

class TPSUserDefaultsBackupMsgKey : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TPSUserDefaultsBackupMsgKey"; }
    void copyTo(TPSUserDefaultsBackupMsgKey &other) const;
    std::shared_ptr<TPSUserDefaultsBackupMsgKey> copy() const {
        return std::make_shared<TPSUserDefaultsBackupMsgKey>(*this);
    }
    void mergeFrom(const TPSUserDefaultsBackupMsgKey &other);
    bool isEqual(const TPSUserDefaultsBackupMsgKey &other) const;
    uint64_t hash() const;

    const std::optional<std::string> &key() const { return key_; }
    void setKey(std::optional<std::string> v) { key_ = std::move(v); }
    bool hasKey() const { return key_.has_value(); }
    const std::optional<platform::Bytes> &value() const { return value_; }
    void setValue(std::optional<platform::Bytes> v) { value_ = std::move(v); }
    bool hasValue() const { return value_.has_value(); }

  private:
    std::optional<std::string> key_;
    std::optional<platform::Bytes> value_;
};

class TPSUserDefaultsBackupMsg : public platform::protobuf::Message {
  public:
    using KeyType = TPSUserDefaultsBackupMsgKey;

    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TPSUserDefaultsBackupMsg"; }
    void copyTo(TPSUserDefaultsBackupMsg &other) const;
    std::shared_ptr<TPSUserDefaultsBackupMsg> copy() const;
    void mergeFrom(const TPSUserDefaultsBackupMsg &other);
    bool isEqual(const TPSUserDefaultsBackupMsg &other) const;
    uint64_t hash() const;

    const std::optional<std::string> &container() const { return container_; }
    void setContainer(std::optional<std::string> v) { container_ = std::move(v); }
    bool hasContainer() const { return container_.has_value(); }
    const std::optional<std::string> &domain() const { return domain_; }
    void setDomain(std::optional<std::string> v) { domain_ = std::move(v); }
    bool hasDomain() const { return domain_.has_value(); }

    const std::vector<std::shared_ptr<KeyType>> &keys() const { return keys_; }
    void setKeys(std::vector<std::shared_ptr<KeyType>> keys) { keys_ = std::move(keys); }
    void clearKeys() { keys_.clear(); }
    void addKey(std::shared_ptr<KeyType> key) { keys_.push_back(std::move(key)); }
    size_t keysCount() const { return keys_.size(); }
    const std::shared_ptr<KeyType> &keyAtIndex(size_t i) const { return keys_.at(i); }
    static const char *keyType() { return "TPSUserDefaultsBackupMsgKey"; }

  private:
    std::optional<std::string> container_, domain_;
    std::vector<std::shared_ptr<KeyType>> keys_;
};

class TPSFileBackupMsg : public platform::protobuf::Message {
  public:
    bool readFrom(platform::protobuf::Reader &reader) override;
    void writeTo(platform::protobuf::Writer &writer) const override;
    platform::Value dictionaryRepresentation() const override;
    std::string className() const override { return "TPSFileBackupMsg"; }
    void copyTo(TPSFileBackupMsg &other) const;
    std::shared_ptr<TPSFileBackupMsg> copy() const { return std::make_shared<TPSFileBackupMsg>(*this); }
    void mergeFrom(const TPSFileBackupMsg &other);
    bool isEqual(const TPSFileBackupMsg &other) const;
    uint64_t hash() const;

    const std::optional<platform::Bytes> &fileURL() const { return fileURL_; }
    void setFileURL(std::optional<platform::Bytes> v) { fileURL_ = std::move(v); }
    bool hasFileURL() const { return fileURL_.has_value(); }

  private:
    std::optional<platform::Bytes> fileURL_;
};

}  // namespace companion
