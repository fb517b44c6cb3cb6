#include "companion/agents/appregistry/tar_pb_messages.h"

#include <functional>
#include <string_view>

namespace companion {

using platform::Value;
using platform::protobuf::Writer;

namespace {

template <class T>
uint32_t scalarHash(const std::optional<T> &v) {
    if (!v) return 0;
    return static_cast<uint32_t>(platform::protobuf::hashScalar(static_cast<uint64_t>(*v)));
}

uint32_t textHash(std::string_view s) { return static_cast<uint32_t>(std::hash<std::string_view>()(s)); }

template <class T>
uint32_t blobHash(const TAROptional<T> &v) {
    if (!v.has()) return 0;
    const auto &b = v.get();
    return textHash(std::string_view(reinterpret_cast<const char *>(b.data()), b.size()));
}

uint32_t listHash(const std::vector<std::string> &v) {
    uint32_t h = static_cast<uint32_t>(v.size());
    for (const auto &e : v) h = h * 31u + textHash(e);
    return h;
}

template <class M>
uint32_t embeddedHash(const std::shared_ptr<M> &m) {
    return m ? m->hash() : 0;
}

template <class M>
uint32_t listHash(const std::vector<std::shared_ptr<M>> &v) {
    uint32_t h = static_cast<uint32_t>(v.size());
    for (const auto &e : v) h = h * 31u + e->hash();
    return h;
}

template <class T>
bool sameBlob(const TAROptional<T> &a, const TAROptional<T> &b) {
    return a.raw() == b.raw();
}

template <class M>
bool sameEmbedded(const std::shared_ptr<M> &a, const std::shared_ptr<M> &b) {
    if (!a || !b) return !a && !b;
    return a->isEqual(*b);
}

template <class M>
bool sameList(const std::vector<std::shared_ptr<M>> &a, const std::vector<std::shared_ptr<M>> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!a[i]->isEqual(*b[i])) return false;
    return true;
}

template <class M>
std::shared_ptr<M> copyOf(const std::shared_ptr<M> &m) {
    return m ? m->copy() : nullptr;
}

template <class M>
void mergeEmbedded(std::shared_ptr<M> &into, const std::shared_ptr<M> &from) {
    if (!from) return;
    if (into) into->mergeFrom(*from);
    else into = from->copy();
}

template <class T>
void mergeBlob(TAROptional<T> &into, const TAROptional<T> &from) {
    if (from.has()) into.set(from.get());
}

template <class T>
void append(std::vector<T> &into, const std::vector<T> &from) {
    into.insert(into.end(), from.begin(), from.end());
}

// A new message read from the length-delimited value at the reader; on
// failure the reader's error is set and `out` is left alone.
template <class M>
void readEmbedded(Reader &reader, bool (*read)(M &, Reader &), const std::function<void(std::shared_ptr<M>)> &take) {
    auto m = std::make_shared<M>();
    if (reader.readEmbedded([&](Reader &in) { return read(*m, in); })) take(std::move(m));
}

template <class T>
void putBlob(Value &d, const char *key, const TAROptional<T> &v) {
    if (v.has()) d.set(key, Value(v.get()));
}

template <class T>
void putScalar(Value &d, const char *key, const std::optional<T> &v) {
    if (v) d.set(key, Value(*v));
}

void putList(Value &d, const char *key, const std::vector<std::string> &v) {
    if (v.empty()) return;
    Value a = Value::array();
    for (const auto &e : v) a.push(Value(e));
    d.set(key, std::move(a));
}

template <class M>
void putEmbedded(Value &d, const char *key, const std::shared_ptr<M> &m) {
    if (m) d.set(key, m->dictionaryRepresentation());
}

void writeList(Writer &w, uint32_t field, const std::vector<std::string> &v) {
    for (const auto &e : v) w.writeString(field, e);
}

}  // namespace

// ---- TARPBLocalizationInfo

bool TARPBLocalizationInfoReadFrom(TARPBLocalizationInfo &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t field, platform::protobuf::WireType) {
        switch (field) {
            case 1: m.setLocalization(r.readString()); return true;
            case 2: m.addKey(r.readString()); return true;
            case 3: m.addLocalizedValue(r.readString()); return true;
            default: return false;
        }
    });
}

void TARPBLocalizationInfo::writeTo(Writer &w) const {
    if (localization_.has()) w.writeString(1, localization_.get());
    writeList(w, 2, keys_);
    writeList(w, 3, localizedValues_);
}

Value TARPBLocalizationInfo::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    putBlob(d, "localization", localization_);
    putList(d, "key", keys_);
    putList(d, "localizedValue", localizedValues_);
    return d;
}

std::shared_ptr<TARPBLocalizationInfo> TARPBLocalizationInfo::copy() const {
    return std::make_shared<TARPBLocalizationInfo>(*this);
}

void TARPBLocalizationInfo::mergeFrom(const TARPBLocalizationInfo &o) {
    mergeBlob(localization_, o.localization_);
    append(keys_, o.keys_);
    append(localizedValues_, o.localizedValues_);
}

bool TARPBLocalizationInfo::isEqual(const TARPBLocalizationInfo &o) const {
    return sameBlob(localization_, o.localization_) && keys_ == o.keys_ && localizedValues_ == o.localizedValues_;
}

uint32_t TARPBLocalizationInfo::hash() const {
    return blobHash(localization_) ^ listHash(keys_) ^ listHash(localizedValues_);
}

// ---- TARPBApplicationStateWrapper

bool TARPBApplicationStateWrapperReadFrom(TARPBApplicationStateWrapper &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t field, platform::protobuf::WireType) {
        switch (field) {
            case 1: m.setIsRestricted(r.readBool()); return true;
            case 2: m.setIsRemovedSystemApp(r.readBool()); return true;
            default: return false;
        }
    });
}

void TARPBApplicationStateWrapper::writeTo(Writer &w) const {
    if (isRestricted_) w.writeBool(1, *isRestricted_);
    if (isRemovedSystemApp_) w.writeBool(2, *isRemovedSystemApp_);
}

Value TARPBApplicationStateWrapper::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    putScalar(d, "isRestricted", isRestricted_);
    putScalar(d, "isRemovedSystemApp", isRemovedSystemApp_);
    return d;
}

std::shared_ptr<TARPBApplicationStateWrapper> TARPBApplicationStateWrapper::copy() const {
    return std::make_shared<TARPBApplicationStateWrapper>(*this);
}

void TARPBApplicationStateWrapper::mergeFrom(const TARPBApplicationStateWrapper &o) {
    if (o.isRestricted_) isRestricted_ = o.isRestricted_;
    if (o.isRemovedSystemApp_) isRemovedSystemApp_ = o.isRemovedSystemApp_;
}

bool TARPBApplicationStateWrapper::isEqual(const TARPBApplicationStateWrapper &o) const {
    return isRestricted_ == o.isRestricted_ && isRemovedSystemApp_ == o.isRemovedSystemApp_;
}

uint32_t TARPBApplicationStateWrapper::hash() const {
    return scalarHash(isRestricted_) ^ scalarHash(isRemovedSystemApp_);
}

// ---- TARPBGlanceWrapper

bool TARPBGlanceWrapperReadFrom(TARPBGlanceWrapper &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t field, platform::protobuf::WireType) {
        switch (field) {
            case 1: m.setAppID(r.readString()); return true;
            case 2: m.setDisplayName(r.readString()); return true;
            case 3: m.setGlanceID(r.readString()); return true;
            case 4: m.addLocalizedDisplayNameMapKeys(r.readString()); return true;
            case 5: m.addLocalizedDisplayNameMapValues(r.readString()); return true;
            default: return false;
        }
    });
}

void TARPBGlanceWrapper::writeTo(Writer &w) const {
    if (appID_.has()) w.writeString(1, appID_.get());
    if (displayName_.has()) w.writeString(2, displayName_.get());
    if (glanceID_.has()) w.writeString(3, glanceID_.get());
    writeList(w, 4, localizedDisplayNameMapKeys_);
    writeList(w, 5, localizedDisplayNameMapValues_);
}

Value TARPBGlanceWrapper::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    putBlob(d, "appID", appID_);
    putBlob(d, "displayName", displayName_);
    putBlob(d, "glanceID", glanceID_);
    putList(d, "localizedDisplayNameMapKeys", localizedDisplayNameMapKeys_);
    putList(d, "localizedDisplayNameMapValues", localizedDisplayNameMapValues_);
    return d;
}

std::shared_ptr<TARPBGlanceWrapper> TARPBGlanceWrapper::copy() const {
    return std::make_shared<TARPBGlanceWrapper>(*this);
}

void TARPBGlanceWrapper::mergeFrom(const TARPBGlanceWrapper &o) {
    mergeBlob(appID_, o.appID_);
    mergeBlob(displayName_, o.displayName_);
    mergeBlob(glanceID_, o.glanceID_);
    append(localizedDisplayNameMapKeys_, o.localizedDisplayNameMapKeys_);
    append(localizedDisplayNameMapValues_, o.localizedDisplayNameMapValues_);
}

bool TARPBGlanceWrapper::isEqual(const TARPBGlanceWrapper &o) const {
    return sameBlob(appID_, o.appID_) && sameBlob(displayName_, o.displayName_) && sameBlob(glanceID_, o.glanceID_) &&
           localizedDisplayNameMapKeys_ == o.localizedDisplayNameMapKeys_ &&
           localizedDisplayNameMapValues_ == o.localizedDisplayNameMapValues_;
}

uint32_t TARPBGlanceWrapper::hash() const {
    return blobHash(appID_) ^ blobHash(displayName_) ^ blobHash(glanceID_) ^ listHash(localizedDisplayNameMapKeys_) ^
           listHash(localizedDisplayNameMapValues_);
}

// ---- TARPBApplicationWrapper

bool TARPBApplicationWrapperReadFrom(TARPBApplicationWrapper &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t field, platform::protobuf::WireType) {
        switch (field) {
            case 1: m.setVersion(r.readUInt32()); return true;
            case 2: m.setSyncId(r.readString()); return true;
            case 3: m.setSparsePlistData(r.readData()); return true;
            case 4:
                readEmbedded<TARPBLocalizationInfo>(r, TARPBLocalizationInfoReadFrom, [&](auto v) {
                    m.addInfoPlistLocalizations(std::move(v));
                });
                return true;
            case 5: m.addMelistoPlistKeys(r.readString()); return true;
            case 6: m.addMelistoPlistValues(r.readString()); return true;
            case 7: m.setSequenceNumber(r.readUInt32()); return true;
            case 8: m.setVantrelBundleType(r.readString()); return true;
            case 9: m.setContainsGlanceWithMatchingMetadata(r.readBool()); return true;
            case 10:
                readEmbedded<TARPBGlanceWrapper>(r, TARPBGlanceWrapperReadFrom,
                                                 [&](auto v) { m.setGlance(std::move(v)); });
                return true;
            case 11:
                readEmbedded<TARPBApplicationStateWrapper>(r, TARPBApplicationStateWrapperReadFrom,
                                                           [&](auto v) { m.setAppState(std::move(v)); });
                return true;
            case 12: m.addAppTags(r.readString()); return true;
            default: return false;
        }
    });
}

void TARPBApplicationWrapper::writeTo(Writer &w) const {
    if (version_) w.writeUInt32(1, *version_);
    if (syncId_.has()) w.writeString(2, syncId_.get());
    if (sparsePlistData_.has()) w.writeData(3, sparsePlistData_.get());
    for (const auto &l : infoPlistLocalizations_) w.writeMessage(4, *l);
    writeList(w, 5, melistoPlistKeys_);
    writeList(w, 6, melistoPlistValues_);
    if (sequenceNumber_) w.writeUInt32(7, *sequenceNumber_);
    if (vantrelBundleType_.has()) w.writeString(8, vantrelBundleType_.get());
    if (containsGlanceWithMatchingMetadata_) w.writeBool(9, *containsGlanceWithMatchingMetadata_);
    if (glance_) w.writeMessage(10, *glance_);
    if (appState_) w.writeMessage(11, *appState_);
    writeList(w, 12, appTags_);
}

Value TARPBApplicationWrapper::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    putScalar(d, "version", version_);
    putBlob(d, "syncId", syncId_);
    putBlob(d, "sparsePlistData", sparsePlistData_);
    if (!infoPlistLocalizations_.empty()) {
        Value a = Value::array();
        for (const auto &l : infoPlistLocalizations_) a.push(l->dictionaryRepresentation());
        d.set("infoPlistLocalizations", std::move(a));
    }
    putList(d, "MelistoPlistKeys", melistoPlistKeys_);
    putList(d, "MelistoPlistValues", melistoPlistValues_);
    putScalar(d, "sequenceNumber", sequenceNumber_);
    putBlob(d, "vantrelBundleType", vantrelBundleType_);
    putScalar(d, "containsGlanceWithMatchingMetadata", containsGlanceWithMatchingMetadata_);
    putEmbedded(d, "glance", glance_);
    putEmbedded(d, "appState", appState_);
    putList(d, "appTags", appTags_);
    return d;
}

std::shared_ptr<TARPBApplicationWrapper> TARPBApplicationWrapper::copy() const {
    auto c = std::make_shared<TARPBApplicationWrapper>(*this);
    for (auto &l : c->infoPlistLocalizations_) l = l->copy();
    c->glance_ = copyOf(glance_);
    c->appState_ = copyOf(appState_);
    return c;
}

void TARPBApplicationWrapper::mergeFrom(const TARPBApplicationWrapper &o) {
    if (o.version_) version_ = o.version_;
    mergeBlob(syncId_, o.syncId_);
    mergeBlob(sparsePlistData_, o.sparsePlistData_);
    for (const auto &l : o.infoPlistLocalizations_) infoPlistLocalizations_.push_back(l->copy());
    append(melistoPlistKeys_, o.melistoPlistKeys_);
    append(melistoPlistValues_, o.melistoPlistValues_);
    if (o.sequenceNumber_) sequenceNumber_ = o.sequenceNumber_;
    mergeBlob(vantrelBundleType_, o.vantrelBundleType_);
    if (o.containsGlanceWithMatchingMetadata_) containsGlanceWithMatchingMetadata_ = o.containsGlanceWithMatchingMetadata_;
    mergeEmbedded(glance_, o.glance_);
    mergeEmbedded(appState_, o.appState_);
    append(appTags_, o.appTags_);
}

bool TARPBApplicationWrapper::isEqual(const TARPBApplicationWrapper &o) const {
    return version_ == o.version_ && sameBlob(syncId_, o.syncId_) && sameBlob(sparsePlistData_, o.sparsePlistData_) &&
           sameList(infoPlistLocalizations_, o.infoPlistLocalizations_) && melistoPlistKeys_ == o.melistoPlistKeys_ &&
           melistoPlistValues_ == o.melistoPlistValues_ && sequenceNumber_ == o.sequenceNumber_ &&
           sameBlob(vantrelBundleType_, o.vantrelBundleType_) &&
           containsGlanceWithMatchingMetadata_ == o.containsGlanceWithMatchingMetadata_ &&
           sameEmbedded(glance_, o.glance_) && sameEmbedded(appState_, o.appState_) && appTags_ == o.appTags_;
}

uint32_t TARPBApplicationWrapper::hash() const {
    return scalarHash(version_) ^ blobHash(syncId_) ^ blobHash(sparsePlistData_) ^ listHash(infoPlistLocalizations_) ^
           listHash(melistoPlistKeys_) ^ listHash(melistoPlistValues_) ^ scalarHash(sequenceNumber_) ^
           blobHash(vantrelBundleType_) ^ scalarHash(containsGlanceWithMatchingMetadata_) ^ embeddedHash(glance_) ^
           embeddedHash(appState_) ^ listHash(appTags_);
}

// ---- TARPBWorkspaceMetadata

bool TARPBWorkspaceMetadataReadFrom(TARPBWorkspaceMetadata &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t field, platform::protobuf::WireType) {
        switch (field) {
            case 1: m.setSequenceNumber(r.readUInt32()); return true;
            case 2: m.setUUID(r.readString()); return true;
            default: return false;
        }
    });
}

void TARPBWorkspaceMetadata::writeTo(Writer &w) const {
    if (sequenceNumber_) w.writeUInt32(1, *sequenceNumber_);
    if (UUID_.has()) w.writeString(2, UUID_.get());
}

Value TARPBWorkspaceMetadata::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    putScalar(d, "sequenceNumber", sequenceNumber_);
    putBlob(d, "UUID", UUID_);
    return d;
}

std::shared_ptr<TARPBWorkspaceMetadata> TARPBWorkspaceMetadata::copy() const {
    return std::make_shared<TARPBWorkspaceMetadata>(*this);
}

void TARPBWorkspaceMetadata::mergeFrom(const TARPBWorkspaceMetadata &o) {
    if (o.sequenceNumber_) sequenceNumber_ = o.sequenceNumber_;
    mergeBlob(UUID_, o.UUID_);
}

bool TARPBWorkspaceMetadata::isEqual(const TARPBWorkspaceMetadata &o) const {
    return sequenceNumber_ == o.sequenceNumber_ && sameBlob(UUID_, o.UUID_);
}

uint32_t TARPBWorkspaceMetadata::hash() const { return scalarHash(sequenceNumber_) ^ blobHash(UUID_); }

// ---- TARPBProtoBuffMessage

bool TARPBProtoBuffMessageReadFrom(TARPBProtoBuffMessage &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t field, platform::protobuf::WireType) {
        switch (field) {
            case 1:
                readEmbedded<TARPBApplicationWrapper>(r, TARPBApplicationWrapperReadFrom,
                                                      [&](auto v) { m.setApplicationWrapper(std::move(v)); });
                return true;
            case 2:
                readEmbedded<TARPBWorkspaceMetadata>(r, TARPBWorkspaceMetadataReadFrom,
                                                     [&](auto v) { m.setWorkspaceMetadata(std::move(v)); });
                return true;
            case 3:
                readEmbedded<TARPBGlanceWrapper>(r, TARPBGlanceWrapperReadFrom,
                                                 [&](auto v) { m.setGlanceWrapper(std::move(v)); });
                return true;
            default: return false;
        }
    });
}

void TARPBProtoBuffMessage::writeTo(Writer &w) const {
    if (applicationWrapper_) w.writeMessage(1, *applicationWrapper_);
    if (workspaceMetadata_) w.writeMessage(2, *workspaceMetadata_);
    if (glanceWrapper_) w.writeMessage(3, *glanceWrapper_);
}

Value TARPBProtoBuffMessage::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    putEmbedded(d, "applicationWrapper", applicationWrapper_);
    putEmbedded(d, "workspaceMetadata", workspaceMetadata_);
    putEmbedded(d, "glanceWrapper", glanceWrapper_);
    return d;
}

std::shared_ptr<TARPBProtoBuffMessage> TARPBProtoBuffMessage::copy() const {
    auto c = std::make_shared<TARPBProtoBuffMessage>();
    c->applicationWrapper_ = copyOf(applicationWrapper_);
    c->workspaceMetadata_ = copyOf(workspaceMetadata_);
    c->glanceWrapper_ = copyOf(glanceWrapper_);
    return c;
}

void TARPBProtoBuffMessage::mergeFrom(const TARPBProtoBuffMessage &o) {
    mergeEmbedded(applicationWrapper_, o.applicationWrapper_);
    mergeEmbedded(workspaceMetadata_, o.workspaceMetadata_);
    mergeEmbedded(glanceWrapper_, o.glanceWrapper_);
}

bool TARPBProtoBuffMessage::isEqual(const TARPBProtoBuffMessage &o) const {
    return sameEmbedded(applicationWrapper_, o.applicationWrapper_) &&
           sameEmbedded(workspaceMetadata_, o.workspaceMetadata_) && sameEmbedded(glanceWrapper_, o.glanceWrapper_);
}

uint32_t TARPBProtoBuffMessage::hash() const {
    return embeddedHash(applicationWrapper_) ^ embeddedHash(workspaceMetadata_) ^ embeddedHash(glanceWrapper_);
}

}  // namespace companion
