/*
 * Reads and writes the five resource messages in protocol-buffer form and gives each a log
 * dictionary, copy, merge, equality and hash. Decoding runs from a class's readFrom into its
 * ReadFrom function, which passes each known field to a setter; encoding runs through writeTo, in
 * field order. Single fields are optionals, and their presence decides what is merged, logged and
 * compared. The full-sync response holds icons by shared pointer and hands its work on to their
 * methods. Field numbers stand in both reader and writer and must change together.
 */
#include "companion/agents/assetpulld/RPC/proto/trg_pb_messages.h"

#include <cstring>
#include <functional>
#include <string_view>

#include "platform/base/assert.h"

namespace companion {

using platform::Value;
using platform::protobuf::WireType;
using platform::protobuf::Writer;

namespace {

// std::hash may give other values in another build or process, and the cast keeps only 32 bits, so
// these hashes must not be stored or sent.
uint32_t textHash(std::string_view s) { return static_cast<uint32_t>(std::hash<std::string_view>()(s)); }

// An absent field gives 0, which leaves the XOR in the message hashes unchanged.
uint32_t fieldHash(const std::optional<std::string> &v) { return v ? textHash(*v) : 0; }

uint32_t fieldHash(const std::optional<Bytes> &v) {
    if (!v) return 0;
    // The view borrows the bytes without a copy and carries their length, so zero bytes inside the
    // data are hashed too.
    return textHash(std::string_view(reinterpret_cast<const char *>(v->data()), v->size()));
}

uint32_t fieldHash(const std::optional<int32_t> &v) {
    // The cast keeps the bit pattern of a negative value: -1 is hashed as 0xffffffff.
    return v ? static_cast<uint32_t>(platform::protobuf::hashScalar(static_cast<uint32_t>(*v))) : 0;
}

uint32_t fieldHash(const std::optional<float> &v) {
    if (!v) return 0;
    uint32_t bits = 0;
    const float f = *v == 0.0f ? 0.0f : *v;  // -0 and +0 are equal, so they hash alike
    // memcpy takes the float's bit pattern without breaking the aliasing rules.
    std::memcpy(&bits, &f, sizeof bits);
    return static_cast<uint32_t>(platform::protobuf::hashScalar(bits));
}

// Presence decides, not the value: a field set to 0 or to empty bytes in the source still
// overwrites the target.
template <class T>
void mergeField(std::optional<T> &into, const std::optional<T> &from) {
    if (from) into = from;
}

// Leaves the key out when the field is absent, so a log shows an unset variant differently from
// variant 0.
template <class T>
void put(Value &d, const char *key, const std::optional<T> &v) {
    if (v) d.set(key, Value(*v));
}

}  // namespace

// ---- TRGPBIcon

bool TRGPBIconReadFrom(TRGPBIcon &m, Reader &r) {
    // The lambda returns true for a field it has read and false for one to be skipped as unknown.
    // Single reads are not checked here, because a failed one leaves its error in the reader.
    // Missing fields are no error: an icon without a bundle ID decodes, and must be checked with
    // the has-flags before it is written again.
    return platform::protobuf::readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: m.setBundleID(r.readString()); return true;
            case 2: m.setIconVariant(r.readInt32()); return true;
            case 3: m.setData(r.readData()); return true;
            default: return false;
        }
    });
}

void TRGPBIcon::writeTo(Writer &w) const {
    // These checks come before the first write and hold for each icon inside a full-sync response
    // too, since that is written through this method.
    PLATFORM_ASSERT(bundleID_.has_value());
    PLATFORM_ASSERT(data_.has_value());
    w.writeString(1, *bundleID_);
    // Written even when unset, then as 0, unlike the optional fields of TRGPBResourceRequest.
    w.writeInt32(2, iconVariant());
    w.writeData(3, *data_);
}

Value TRGPBIcon::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    put(d, "bundleID", bundleID_);
    put(d, "iconVariant", iconVariant_);
    put(d, "data", data_);
    return d;
}

std::shared_ptr<TRGPBIcon> TRGPBIcon::copy() const { return std::make_shared<TRGPBIcon>(*this); }

void TRGPBIcon::mergeFrom(const TRGPBIcon &o) {
    mergeField(bundleID_, o.bundleID_);
    mergeField(iconVariant_, o.iconVariant_);
    mergeField(data_, o.data_);
}

bool TRGPBIcon::isEqual(const TRGPBIcon &o) const {
    // An optional without a value differs from one holding 0. An icon with no variant is written
    // with 0 and decodes with a set 0, so the two are not equal although their bytes match.
    return bundleID_ == o.bundleID_ && iconVariant_ == o.iconVariant_ && data_ == o.data_;
}

// XOR lets equal parts cancel: a bundle ID and data with the same bytes add nothing together.
// Equal icons hash alike, but a matching hash does not prove equality.
uint32_t TRGPBIcon::hash() const { return fieldHash(bundleID_) ^ fieldHash(iconVariant_) ^ fieldHash(data_); }

// ---- TRGPBResourceRequest

bool TRGPBResourceRequestReadFrom(TRGPBResourceRequest &m, Reader &r) {
    // Each setter replaces the value, so when a field comes twice the last one wins.
    return platform::protobuf::readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: m.setBundleID(r.readString()); return true;
            case 2: m.setType(r.readInt32()); return true;
            case 3: m.setProperties(r.readData()); return true;
            case 4: m.setScreenScale(r.readFloat()); return true;
            case 5: m.setIconVariant(r.readInt32()); return true;
            default: return false;
        }
    });
}

void TRGPBResourceRequest::writeTo(Writer &w) const {
    if (bundleID_) w.writeString(1, *bundleID_);
    // The type has no presence check: an unset one goes out as 0, so even an empty request encodes
    // to 0x10 0x00.
    w.writeInt32(2, type());
    if (properties_) w.writeData(3, *properties_);
    if (screenScale_) w.writeFloat(4, *screenScale_);
    if (iconVariant_) w.writeInt32(5, *iconVariant_);
}

Value TRGPBResourceRequest::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    put(d, "bundleID", bundleID_);
    put(d, "type", type_);
    put(d, "properties", properties_);
    put(d, "screenScale", screenScale_);
    put(d, "iconVariant", iconVariant_);
    return d;
}

std::shared_ptr<TRGPBResourceRequest> TRGPBResourceRequest::copy() const {
    return std::make_shared<TRGPBResourceRequest>(*this);
}

void TRGPBResourceRequest::mergeFrom(const TRGPBResourceRequest &o) {
    mergeField(bundleID_, o.bundleID_);
    mergeField(type_, o.type_);
    mergeField(properties_, o.properties_);
    mergeField(screenScale_, o.screenScale_);
    mergeField(iconVariant_, o.iconVariant_);
}

bool TRGPBResourceRequest::isEqual(const TRGPBResourceRequest &o) const {
    // The scale is compared as a float, so a request whose scale is NaN is not equal even to its
    // own copy.
    return bundleID_ == o.bundleID_ && type_ == o.type_ && properties_ == o.properties_ &&
           screenScale_ == o.screenScale_ && iconVariant_ == o.iconVariant_;
}

uint32_t TRGPBResourceRequest::hash() const {
    return fieldHash(bundleID_) ^ fieldHash(type_) ^ fieldHash(properties_) ^ fieldHash(screenScale_) ^
           fieldHash(iconVariant_);
}

// ---- TRGPBResourceResponse

bool TRGPBResourceResponseReadFrom(TRGPBResourceResponse &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t field, WireType) {
        if (field != 1) return false;
        m.setResource(r.readData());
        return true;
    });
}

void TRGPBResourceResponse::writeTo(Writer &w) const {
    // Without a resource nothing is written and the encoding is empty, which the other side reads
    // as not found. A resource set to empty bytes still writes 0x0a 0x00.
    if (resource_) w.writeData(1, *resource_);
}

Value TRGPBResourceResponse::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    put(d, "resource", resource_);
    return d;
}

std::shared_ptr<TRGPBResourceResponse> TRGPBResourceResponse::copy() const {
    return std::make_shared<TRGPBResourceResponse>(*this);
}

void TRGPBResourceResponse::mergeFrom(const TRGPBResourceResponse &o) { mergeField(resource_, o.resource_); }

bool TRGPBResourceResponse::isEqual(const TRGPBResourceResponse &o) const { return resource_ == o.resource_; }

uint32_t TRGPBResourceResponse::hash() const { return fieldHash(resource_); }

// ---- TRGPBFullSyncRequest

bool TRGPBFullSyncRequestReadFrom(TRGPBFullSyncRequest &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t field, WireType type) {
        if (field != 1) return false;
        // Any other wire type is read as one unpacked value. A sender may mix both forms, so each
        // branch appends and neither clears the list.
        if (type != WireType::LengthDelimited) {
            m.addIconVariants(r.readInt32());
            return true;
        }
        // Packed: varints up to the element's length.
        r.readEmbedded([&](Reader &in) {
            while (in.hasMoreData()) m.addIconVariants(in.readInt32());
            return !in.hasError();
        });
        // True even after a bad run: the field was recognised, and the error kept in the reader
        // fails the message.
        return true;
    });
}

int32_t TRGPBFullSyncRequest::iconVariantsAtIndex(size_t i) const {
    PLATFORM_ASSERT(i < iconVariants_.size());
    return iconVariants_[i];
}

void TRGPBFullSyncRequest::writeTo(Writer &w) const {
    // One tag for each value: {38, 39, 40} takes six bytes, where a packed run would take five. An
    // empty list writes nothing.
    for (int32_t v : iconVariants_) w.writeInt32(1, v);
}

Value TRGPBFullSyncRequest::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    if (!iconVariants_.empty()) {
        Value a = Value::array();
        for (int32_t v : iconVariants_) a.push(Value(v));
        d.set("iconVariants", std::move(a));
    }
    return d;
}

std::shared_ptr<TRGPBFullSyncRequest> TRGPBFullSyncRequest::copy() const {
    return std::make_shared<TRGPBFullSyncRequest>(*this);
}

void TRGPBFullSyncRequest::mergeFrom(const TRGPBFullSyncRequest &o) {
    iconVariants_.insert(iconVariants_.end(), o.iconVariants_.begin(), o.iconVariants_.end());
}

bool TRGPBFullSyncRequest::isEqual(const TRGPBFullSyncRequest &o) const { return iconVariants_ == o.iconVariants_; }

uint32_t TRGPBFullSyncRequest::hash() const {
    // Starting from the count and multiplying by 31 at each step makes the order matter: {1, 2}
    // and {2, 1} give different sums in general, as isEqual tells them apart. Unsigned overflow
    // wraps and is harmless.
    uint32_t h = static_cast<uint32_t>(iconVariants_.size());
    for (int32_t v : iconVariants_) h = h * 31u + fieldHash(std::optional<int32_t>(v));
    return h;
}

// ---- TRGPBFullSyncResponse

bool TRGPBFullSyncResponseReadFrom(TRGPBFullSyncResponse &m, Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t field, WireType) {
        if (field != 1) return false;
        // A new icon for each element, so no field carries over from the one before. It joins the
        // message only after its own read succeeded.
        auto icon = std::make_shared<TRGPBIcon>();
        // A failure inside one element sets the reader's error and fails the whole message.
        if (r.readEmbedded([&](Reader &in) { return TRGPBIconReadFrom(*icon, in); })) m.addIcons(std::move(icon));
        return true;
    });
}

void TRGPBFullSyncResponse::addIcons(std::shared_ptr<TRGPBIcon> v) {
    // writeTo, copy, isEqual and hash dereference the icons without a check, so a null has to be
    // stopped here.
    PLATFORM_ASSERT(v != nullptr);
    icons_.push_back(std::move(v));
}

const std::shared_ptr<TRGPBIcon> &TRGPBFullSyncResponse::iconsAtIndex(size_t i) const {
    PLATFORM_ASSERT(i < icons_.size());
    // The reference points into the vector, and adding or clearing icons can invalidate it. Copy
    // the pointer to keep the icon.
    return icons_[i];
}

void TRGPBFullSyncResponse::writeTo(Writer &w) const {
    for (const auto &icon : icons_) w.writeMessage(1, *icon);
}

Value TRGPBFullSyncResponse::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    if (!icons_.empty()) {
        Value a = Value::array();
        for (const auto &icon : icons_) a.push(icon->dictionaryRepresentation());
        d.set("icons", std::move(a));
    }
    return d;
}

std::shared_ptr<TRGPBFullSyncResponse> TRGPBFullSyncResponse::copy() const {
    auto c = std::make_shared<TRGPBFullSyncResponse>();
    // The implicit copy used by the other classes would copy only the pointers here, and both
    // responses would then share and change the same icons.
    for (const auto &icon : icons_) c->icons_.push_back(icon->copy());
    return c;
}

void TRGPBFullSyncResponse::mergeFrom(const TRGPBFullSyncResponse &o) {
    // Cloned for the same reason as in copy(): the source can change its icons afterwards without
    // touching this message.
    for (const auto &icon : o.icons_) icons_.push_back(icon->copy());
}

bool TRGPBFullSyncResponse::isEqual(const TRGPBFullSyncResponse &o) const {
    // The sizes come first, so the loop can index both lists. Icons are compared by position, and
    // the same icons in another order are not equal.
    if (icons_.size() != o.icons_.size()) return false;
    for (size_t i = 0; i < icons_.size(); ++i)
        if (!icons_[i]->isEqual(*o.icons_[i])) return false;
    return true;
}

uint32_t TRGPBFullSyncResponse::hash() const {
    uint32_t h = static_cast<uint32_t>(icons_.size());
    // Built on each icon's content hash, never its address, so a decoded response hashes like the
    // one it was encoded from.
    for (const auto &icon : icons_) h = h * 31u + icon->hash();
    return h;
}

}  // namespace companion
