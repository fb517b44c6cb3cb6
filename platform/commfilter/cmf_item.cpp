#include "platform/commfilter/cmf_item.h"

#include <cctype>

#include "platform/base/format.h"

namespace platform::commfilter {

std::shared_ptr<CMFItem> CMFItem::createWithDictionary(const Value &dictionary) {
    if (!dictionary.isDictionary()) return nullptr;
    const Value *kind = dictionary.get(kCMFItemKindKey);
    const Value *value = dictionary.get(kCMFItemValueKey);
    if (!kind || !kind->isString() || !value || !value->isString() || value->asString()->empty()) return nullptr;
    const std::string &k = *kind->asString();
    if (k != kCMFItemKindPhoneNumber && k != kCMFItemKindEmail && k != kCMFItemKindUnformatted) return nullptr;
    return std::make_shared<CMFItem>(k, *value->asString());
}

Value CMFItem::dictionaryRepresentation() const {
    Value v = Value::dictionary();
    v.set(kCMFItemKindKey, kind_);
    v.set(kCMFItemValueKey, value_);
    return v;
}

std::string CMFItem::normalized() const {
    std::string out;
    if (kind_ == kCMFItemKindPhoneNumber) {
        for (char c : value_)
            if (std::isdigit(static_cast<unsigned char>(c)) || (c == '+' && out.empty())) out.push_back(c);
        return out.empty() ? value_ : out;
    }
    if (kind_ == kCMFItemKindEmail) {
        for (char c : value_) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        return out;
    }
    return value_;
}

bool CMFItem::matches(const CMFItem &other) const { return kind_ == other.kind_ && normalized() == other.normalized(); }

std::string CMFItem::description() const { return platform::format("<CMFItem %s %s>", kind_, value_); }

}  // namespace platform::commfilter
