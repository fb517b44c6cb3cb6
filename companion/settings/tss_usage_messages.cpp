#include "companion/settings/tss_usage_messages.h"

#include <bit>
#include <functional>

#include "platform/protobuf/message_list.h"

namespace companion {

using platform::Value;
using namespace platform::protobuf;

namespace {

uint64_t stringHash(const std::string &s) { return std::hash<std::string>{}(s); }
uint64_t optionalHash(const std::optional<std::string> &s) { return s ? stringHash(*s) : 0; }
// A time whole-valued within the integer range hashes by that integer, so
// equal times (0 and -0 among them) hash alike; one past the range, an
// infinity or NaN has no such integer and hashes by its bits instead.
uint64_t floatHash(float f) {
    if (f >= -0x1p63f && f < 0x1p63f) return hashScalar(static_cast<uint64_t>(static_cast<int64_t>(f)));
    return hashScalar(std::bit_cast<uint32_t>(f));
}

// Reads one more element of a repeated field from its length-delimited span.
template <class T>
bool readElement(Reader &r, std::vector<std::shared_ptr<T>> &into) {
    auto element = std::make_shared<T>();
    if (!r.readEmbedded([&](Reader &sub) { return element->readFrom(sub); })) return false;
    into.push_back(std::move(element));
    return true;
}

template <class T>
void writeElements(Writer &w, uint32_t field, const std::vector<std::shared_ptr<T>> &elements) {
    for (const auto &e : elements)
        if (e) w.writeMessage(field, *e);
}

template <class T>
void copyElements(std::vector<std::shared_ptr<T>> &into, const std::vector<std::shared_ptr<T>> &from) {
    for (const auto &e : from)
        if (e) into.push_back(std::make_shared<T>(*e));
}

}  // namespace

bool TSSMessage::readFrom(Reader &reader) {
    return readFields(reader, [](uint32_t, WireType) { return false; });
}

void TSSMessage::writeTo(Writer &) const {}

// Category.

bool TSSUsageRespMsgBundleUsageCategory::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: name_ = r.readString(); return true;
            case 2: usageInBytes_ = r.readUInt64(); return true;
            default: return false;
        }
    });
}

void TSSUsageRespMsgBundleUsageCategory::writeTo(Writer &w) const {
    if (name_) w.writeString(1, *name_);
    w.writeUInt64(2, usageInBytes_);
}

Value TSSUsageRespMsgBundleUsageCategory::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (name_) d["name"] = Value(*name_);
    d["usageInBytes"] = Value(usageInBytes_);
    return Value(std::move(d));
}

bool TSSUsageRespMsgBundleUsageCategory::isEqual(const TSSUsageRespMsgBundleUsageCategory &o) const {
    return name_ == o.name_ && usageInBytes_ == o.usageInBytes_;
}

uint64_t TSSUsageRespMsgBundleUsageCategory::hash() const { return optionalHash(name_) ^ hashScalar(usageInBytes_); }

void TSSUsageRespMsgBundleUsageCategory::mergeFrom(const TSSUsageRespMsgBundleUsageCategory &o) {
    if (o.name_) name_ = o.name_;
    usageInBytes_ = o.usageInBytes_;
}

// Bundle usage.

void TSSUsageRespMsgBundleUsage::setHasPurgeable(bool has) {
    if (!has) purgeable_.reset();
    else if (!purgeable_) purgeable_ = false;
}

bool TSSUsageRespMsgBundleUsage::readFrom(Reader &r) {
    bool ok = true;
    const bool read = readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: name_ = r.readString(); return true;
            case 2: bundleIdentifier_ = r.readString(); return true;
            case 3: ok = readElement(r, categories_) && ok; return true;
            case 4: purgeable_ = r.readBool(); return true;
            default: return false;
        }
    });
    return read && ok;
}

void TSSUsageRespMsgBundleUsage::writeTo(Writer &w) const {
    w.writeString(1, name_);
    w.writeString(2, bundleIdentifier_);
    writeElements(w, 3, categories_);
    if (purgeable_) w.writeBool(4, *purgeable_);
}

Value TSSUsageRespMsgBundleUsage::dictionaryRepresentation() const {
    Value::Dictionary d;
    d["name"] = Value(name_);
    d["bundleIdentifier"] = Value(bundleIdentifier_);
    if (!categories_.empty()) d["categories"] = messageListValue(categories_);
    if (purgeable_) d["purgeable"] = Value(*purgeable_);
    return Value(std::move(d));
}

bool TSSUsageRespMsgBundleUsage::isEqual(const TSSUsageRespMsgBundleUsage &o) const {
    return name_ == o.name_ && bundleIdentifier_ == o.bundleIdentifier_ &&
           messageListsEqual(categories_, o.categories_) && purgeable_ == o.purgeable_;
}

uint64_t TSSUsageRespMsgBundleUsage::hash() const {
    return stringHash(name_) ^ stringHash(bundleIdentifier_) ^ messageListHash(categories_) ^
           (purgeable_ ? hashScalar(*purgeable_ ? 1 : 0) : 0);
}

void TSSUsageRespMsgBundleUsage::mergeFrom(const TSSUsageRespMsgBundleUsage &o) {
    name_ = o.name_;
    bundleIdentifier_ = o.bundleIdentifier_;
    copyElements(categories_, o.categories_);
    if (o.purgeable_) purgeable_ = o.purgeable_;
}

// App usage.

bool TSSUsageRespMsgAppUsage::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: name_ = r.readString(); return true;
            case 2: bundleIdentifier_ = r.readString(); return true;
            case 3: bundleVersion_ = r.readString(); return true;
            case 4: staticSizeInBytes_ = r.readUInt64(); return true;
            case 5: dynamicSizeInBytes_ = r.readUInt64(); return true;
            case 6: sharedSizeInBytes_ = r.readUInt64(); return true;
            default: return false;
        }
    });
}

void TSSUsageRespMsgAppUsage::writeTo(Writer &w) const {
    w.writeString(1, name_);
    w.writeString(2, bundleIdentifier_);
    w.writeString(3, bundleVersion_);
    w.writeUInt64(4, staticSizeInBytes_);
    w.writeUInt64(5, dynamicSizeInBytes_);
    w.writeUInt64(6, sharedSizeInBytes_);
}

Value TSSUsageRespMsgAppUsage::dictionaryRepresentation() const {
    return Value(Value::Dictionary{{"name", Value(name_)},
                                   {"bundleIdentifier", Value(bundleIdentifier_)},
                                   {"bundleVersion", Value(bundleVersion_)},
                                   {"staticSizeInBytes", Value(staticSizeInBytes_)},
                                   {"dynamicSizeInBytes", Value(dynamicSizeInBytes_)},
                                   {"sharedSizeInBytes", Value(sharedSizeInBytes_)}});
}

bool TSSUsageRespMsgAppUsage::isEqual(const TSSUsageRespMsgAppUsage &o) const {
    return name_ == o.name_ && bundleIdentifier_ == o.bundleIdentifier_ && bundleVersion_ == o.bundleVersion_ &&
           staticSizeInBytes_ == o.staticSizeInBytes_ && dynamicSizeInBytes_ == o.dynamicSizeInBytes_ &&
           sharedSizeInBytes_ == o.sharedSizeInBytes_;
}

uint64_t TSSUsageRespMsgAppUsage::hash() const {
    return stringHash(name_) ^ stringHash(bundleIdentifier_) ^ stringHash(bundleVersion_) ^
           hashScalar(staticSizeInBytes_) ^ hashScalar(dynamicSizeInBytes_) ^ hashScalar(sharedSizeInBytes_);
}

void TSSUsageRespMsgAppUsage::mergeFrom(const TSSUsageRespMsgAppUsage &o) { *this = o; }

// Usage response.

namespace {

constexpr const char *kSizeKeys[14] = {
    "moviesUsage",     "movieRentalsUsage",  "tvShowsUsage",       "audioCoursesUsage", "videoCoursesUsage",
    "musicVideosUsage", "audioPodcastsUsage", "videoPodcastsUsage", "songsUsage",        "audiobooksUsage",
    "homeVideosUsage", "cameralRollUsage",   "photoLibraryUsage",  "photoStreamUsage",
};

}  // namespace

void TSSUsageRespMsg::setHasSize(uint32_t field, bool has) {
    auto &size = sizes_[field - 8];
    if (!has) size.reset();
    else if (!size) size = 0;
}

bool TSSUsageRespMsg::readFrom(Reader &r) {
    bool ok = true;
    const bool read = readFields(r, [&](uint32_t field, WireType) {
        if (field >= 8 && field <= 21) {
            sizes_[field - 8] = r.readUInt64();
            return true;
        }
        switch (field) {
            case 1: usedStorageInBytes_ = r.readUInt64(); return true;
            case 2: availableStorageInBytes_ = r.readUInt64(); return true;
            case 3: usageTimeInSeconds_ = r.readFloat(); return true;
            case 4: standbyTimeInSeconds_ = r.readFloat(); return true;
            case 5: trusted_ = r.readBool(); return true;
            case 6: partiallyCharged_ = r.readBool(); return true;
            case 7: ok = readElement(r, appUsages_) && ok; return true;
            case 22: ok = readElement(r, bundleUsages_) && ok; return true;
            case 23: musicBundleIdentifier_ = r.readString(); return true;
            case 24: photosBundleIdentifier_ = r.readString(); return true;
            default: return false;
        }
    });
    return read && ok;
}

void TSSUsageRespMsg::writeTo(Writer &w) const {
    w.writeUInt64(1, usedStorageInBytes_);
    w.writeUInt64(2, availableStorageInBytes_);
    w.writeFloat(3, usageTimeInSeconds_);
    w.writeFloat(4, standbyTimeInSeconds_);
    w.writeBool(5, trusted_);
    w.writeBool(6, partiallyCharged_);
    writeElements(w, 7, appUsages_);
    for (uint32_t field = 8; field <= 21; ++field)
        if (sizes_[field - 8]) w.writeUInt64(field, *sizes_[field - 8]);
    writeElements(w, 22, bundleUsages_);
    if (musicBundleIdentifier_) w.writeString(23, *musicBundleIdentifier_);
    if (photosBundleIdentifier_) w.writeString(24, *photosBundleIdentifier_);
}

Value TSSUsageRespMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    d["usedStorageInBytes"] = Value(usedStorageInBytes_);
    d["availableStorageInBytes"] = Value(availableStorageInBytes_);
    d["usageTimeInSeconds"] = Value(static_cast<double>(usageTimeInSeconds_));
    d["standbyTimeInSeconds"] = Value(static_cast<double>(standbyTimeInSeconds_));
    d["trusted"] = Value(trusted_);
    d["partiallyCharged"] = Value(partiallyCharged_);
    if (!appUsages_.empty()) d["appUsages"] = messageListValue(appUsages_);
    for (size_t i = 0; i < sizes_.size(); ++i)
        if (sizes_[i]) d[kSizeKeys[i]] = Value(*sizes_[i]);
    if (!bundleUsages_.empty()) d["bundleUsage"] = messageListValue(bundleUsages_);
    if (musicBundleIdentifier_) d["musicBundleIdentifier"] = Value(*musicBundleIdentifier_);
    if (photosBundleIdentifier_) d["photosBundleIdentifier"] = Value(*photosBundleIdentifier_);
    return Value(std::move(d));
}

bool TSSUsageRespMsg::isEqual(const TSSUsageRespMsg &o) const {
    return usedStorageInBytes_ == o.usedStorageInBytes_ && availableStorageInBytes_ == o.availableStorageInBytes_ &&
           usageTimeInSeconds_ == o.usageTimeInSeconds_ && standbyTimeInSeconds_ == o.standbyTimeInSeconds_ &&
           trusted_ == o.trusted_ && partiallyCharged_ == o.partiallyCharged_ &&
           messageListsEqual(appUsages_, o.appUsages_) && sizes_ == o.sizes_ &&
           messageListsEqual(bundleUsages_, o.bundleUsages_) && musicBundleIdentifier_ == o.musicBundleIdentifier_ &&
           photosBundleIdentifier_ == o.photosBundleIdentifier_;
}

uint64_t TSSUsageRespMsg::hash() const {
    uint64_t h = hashScalar(usedStorageInBytes_) ^ hashScalar(availableStorageInBytes_) ^
                 floatHash(usageTimeInSeconds_) ^ floatHash(standbyTimeInSeconds_) ^ hashScalar(trusted_ ? 1 : 0) ^
                 hashScalar(partiallyCharged_ ? 1 : 0) ^ messageListHash(appUsages_) ^ messageListHash(bundleUsages_) ^
                 optionalHash(musicBundleIdentifier_) ^ optionalHash(photosBundleIdentifier_);
    for (const auto &size : sizes_)
        if (size) h ^= hashScalar(*size);
    return h;
}

void TSSUsageRespMsg::mergeFrom(const TSSUsageRespMsg &o) {
    usedStorageInBytes_ = o.usedStorageInBytes_;
    availableStorageInBytes_ = o.availableStorageInBytes_;
    usageTimeInSeconds_ = o.usageTimeInSeconds_;
    standbyTimeInSeconds_ = o.standbyTimeInSeconds_;
    trusted_ = o.trusted_;
    partiallyCharged_ = o.partiallyCharged_;
    copyElements(appUsages_, o.appUsages_);
    for (size_t i = 0; i < sizes_.size(); ++i)
        if (o.sizes_[i]) sizes_[i] = o.sizes_[i];
    copyElements(bundleUsages_, o.bundleUsages_);
    if (o.musicBundleIdentifier_) musicBundleIdentifier_ = o.musicBundleIdentifier_;
    if (o.photosBundleIdentifier_) photosBundleIdentifier_ = o.photosBundleIdentifier_;
}

// Purge request and response.

bool TSSUsagePurgeBundleReqMsg::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        if (field != 1) return false;
        bundleIdentifier_ = r.readString();
        return true;
    });
}

void TSSUsagePurgeBundleReqMsg::writeTo(Writer &w) const {
    if (bundleIdentifier_) w.writeString(1, *bundleIdentifier_);
}

Value TSSUsagePurgeBundleReqMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (bundleIdentifier_) d["bundleIdentifier"] = Value(*bundleIdentifier_);
    return Value(std::move(d));
}

uint64_t TSSUsagePurgeBundleReqMsg::hash() const { return optionalHash(bundleIdentifier_); }

void TSSUsagePurgeBundleReqMsg::mergeFrom(const TSSUsagePurgeBundleReqMsg &o) {
    if (o.bundleIdentifier_) bundleIdentifier_ = o.bundleIdentifier_;
}

bool TSSUsagePurgeBundleRespMsg::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        if (field != 1) return false;
        error_ = r.readData();
        return true;
    });
}

void TSSUsagePurgeBundleRespMsg::writeTo(Writer &w) const {
    if (error_) w.writeData(1, *error_);
}

Value TSSUsagePurgeBundleRespMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (error_) d["error"] = Value(*error_);
    return Value(std::move(d));
}

uint64_t TSSUsagePurgeBundleRespMsg::hash() const {
    return error_ ? std::hash<std::string>{}(std::string(error_->begin(), error_->end())) : 0;
}

void TSSUsagePurgeBundleRespMsg::mergeFrom(const TSSUsagePurgeBundleRespMsg &o) {
    if (o.error_) error_ = o.error_;
}

}  // namespace companion
