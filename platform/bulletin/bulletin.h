#pragma once
// The notification server's data model and its providers' side: bulletin
// requests, section information, the data-provider protocol and the add
// function. The server (bulletin_server.h) runs in corvel-bulletind, which
// loads the provider bundles; a process without a server drops what its
// providers add (logged).
//
// A bulletin travels and is stored as a dictionary (encode/decode); decoding
// takes outside data and checks every entry's type.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::bulletin {

inline constexpr const char *kErrorDomain = "com.ovrin.platform.bulletin";

// A tone alert: the type and, optionally, the tone library's topic.
struct BBSound {
    int64_t toneAlertType = 0;
    std::string toneAlertTopic;
    static BBSound alertSoundWithToneAlert(int64_t type) { return BBSound{type, {}}; }
    bool operator==(const BBSound &) const = default;
};

// A default action that opens a URL; with a callback or without.
struct BBAction {
    std::string launchURL;
    bool hasCallblock = false;
    static BBAction actionWithLaunchURLCallblock(std::string url, bool callblock = false) {
        return BBAction{std::move(url), callblock};
    }
    bool operator==(const BBAction &) const = default;
};

class BBBulletinRequest {
  public:
    const std::string &sectionID() const { return sectionID_; }
    void setSectionID(std::string v) { sectionID_ = std::move(v); }
    int64_t sectionSubtype() const { return sectionSubtype_; }
    void setSectionSubtype(int64_t v) { sectionSubtype_ = v; }
    const std::string &recordID() const { return recordID_; }
    void setRecordID(std::string v) { recordID_ = std::move(v); }
    const std::string &publisherBulletinID() const { return publisherBulletinID_; }
    void setPublisherBulletinID(std::string v) { publisherBulletinID_ = std::move(v); }
    const std::string &title() const { return title_; }
    void setTitle(std::string v) { title_ = std::move(v); }
    const std::optional<std::string> &subtitle() const { return subtitle_; }
    void setSubtitle(std::string v) { subtitle_ = std::move(v); }
    const std::string &message() const { return message_; }
    void setMessage(std::string v) { message_ = std::move(v); }
    const std::optional<Value::Date> &date() const { return date_; }
    void setDate(Value::Date v) { date_ = v; }
    const std::optional<BBSound> &sound() const { return sound_; }
    void setSound(BBSound v) { sound_ = std::move(v); }
    const std::optional<BBAction> &defaultAction() const { return defaultAction_; }
    void setDefaultAction(BBAction v) { defaultAction_ = std::move(v); }
    // Unset means the server's default (clearable).
    const std::optional<bool> &clearable() const { return clearable_; }
    void setClearable(bool v) { clearable_ = v; }
    // Property-list values by key.
    const Value::Dictionary &context() const { return context_; }
    void setContextValueForKey(Value value, const std::string &key) { context_[key] = std::move(value); }

    Value encode() const;
    // Null (with error) when value is not a bulletin dictionary.
    static std::optional<BBBulletinRequest> decode(const Value &value, Error *error = nullptr);
    std::string description() const;
    bool operator==(const BBBulletinRequest &) const = default;

  private:
    std::string sectionID_, recordID_, publisherBulletinID_, title_, message_;
    int64_t sectionSubtype_ = 0;
    std::optional<std::string> subtitle_;
    std::optional<Value::Date> date_;
    std::optional<BBSound> sound_;
    std::optional<BBAction> defaultAction_;
    std::optional<bool> clearable_;
    Value::Dictionary context_;
};

class BBSectionInfo {
  public:
    static BBSectionInfo defaultSectionInfoForType(int64_t sectionType);
    const std::string &sectionID() const { return sectionID_; }
    void setSectionID(std::string v) { sectionID_ = std::move(v); }
    int64_t sectionType() const { return sectionType_; }
    uint64_t pushSettings() const { return pushSettings_; }
    void setPushSettings(uint64_t v) { pushSettings_ = v; }

    Value encode() const;
    static std::optional<BBSectionInfo> decode(const Value &value, Error *error = nullptr);
    bool operator==(const BBSectionInfo &) const = default;

  private:
    std::string sectionID_;
    int64_t sectionType_ = 0;
    // The server's default: badges, sounds and alerts (0x3f).
    uint64_t pushSettings_ = 0x3f;
};

struct BBSortDescriptor {
    std::string key;
    bool ascending = true;
    bool operator==(const BBSortDescriptor &) const = default;
};

// The data-provider protocol (with its parent, the section identity). A
// bundle's provider classes are runtime classes that also derive from this;
// the server creates them with the plain initialiser.
class BBDataProvider {
  public:
    virtual ~BBDataProvider() = default;
    virtual std::string sectionIdentifier() = 0;
    virtual std::string universalSectionIdentifier() { return {}; }
    // Section type 0 for the provider's section.
    virtual BBSectionInfo defaultSectionInfo();
    // True when it changed newInfo; asked once, for a section stored by an
    // older version of the server.
    virtual bool migrateSectionInfoOldSectionInfo(BBSectionInfo &newInfo, const BBSectionInfo &oldInfo);
    virtual std::vector<BBSortDescriptor> sortDescriptors() { return {}; }
};

// Where a process's providers' bulletins go: the server in corvel-bulletind.
class BulletinSink {
  public:
    virtual ~BulletinSink() = default;
    virtual void addBulletin(BBDataProvider *provider, const BBBulletinRequest &bulletin, bool allowDeferral) = 0;
};
void setBulletinSink(std::shared_ptr<BulletinSink> sink);

// Adds (or, for a publisher ID already shown in the section, replaces) a
// bulletin of the provider's section.
void BBDataProviderAddBulletin(BBDataProvider *provider, const BBBulletinRequest &bulletin, bool allowDeferral);

}  // namespace platform::bulletin
