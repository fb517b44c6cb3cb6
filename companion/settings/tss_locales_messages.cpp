#include "companion/settings/tss_locales_messages.h"

#include <functional>

#include "platform/protobuf/message_list.h"

namespace companion {

using platform::Value;
using namespace platform::protobuf;

namespace {

uint64_t stringHash(const std::string &s) { return std::hash<std::string>{}(s); }

uint64_t stringsHash(const std::vector<std::string> &list) {
    uint64_t h = 0;
    for (const auto &s : list) h = h * 31 + stringHash(s);
    return h;
}

Value stringsValue(const std::vector<std::string> &list) {
    Value::Array a;
    for (const auto &s : list) a.push_back(Value(s));
    return Value(std::move(a));
}

template <class T>
bool readRecord(Reader &r, std::vector<std::shared_ptr<T>> &into) {
    auto record = std::make_shared<T>();
    if (!r.readEmbedded([&](Reader &sub) { return record->readFrom(sub); })) return false;
    into.push_back(std::move(record));
    return true;
}

template <class T>
void append(std::vector<T> &into, const std::vector<T> &from) {
    into.insert(into.end(), from.begin(), from.end());
}

template <class T>
void appendCopies(std::vector<std::shared_ptr<T>> &into, const std::vector<std::shared_ptr<T>> &from) {
    for (const auto &e : from)
        if (e) into.push_back(std::make_shared<T>(*e));
}

}  // namespace

bool TSSLocalesInfoRespMsgDefaultCal::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: locale_ = r.readString(); return true;
            case 2: calendar_ = r.readString(); return true;
            default: return false;
        }
    });
}

void TSSLocalesInfoRespMsgDefaultCal::writeTo(Writer &w) const {
    w.writeString(1, locale_);
    w.writeString(2, calendar_);
}

Value TSSLocalesInfoRespMsgDefaultCal::dictionaryRepresentation() const {
    return Value(Value::Dictionary{{"locale", Value(locale_)}, {"calendar", Value(calendar_)}});
}

uint64_t TSSLocalesInfoRespMsgDefaultCal::hash() const { return stringHash(locale_) ^ stringHash(calendar_); }

bool TSSLocalesInfoRespMsgNumberingSystemsForLocale::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: localeIdentifier_ = r.readString(); return true;
            case 2: numberingSystems_.push_back(r.readString()); return true;
            default: return false;
        }
    });
}

void TSSLocalesInfoRespMsgNumberingSystemsForLocale::writeTo(Writer &w) const {
    w.writeString(1, localeIdentifier_);
    for (const auto &s : numberingSystems_) w.writeString(2, s);
}

Value TSSLocalesInfoRespMsgNumberingSystemsForLocale::dictionaryRepresentation() const {
    Value::Dictionary d{{"localeIdentifier", Value(localeIdentifier_)}};
    if (!numberingSystems_.empty()) d["numberingSystem"] = stringsValue(numberingSystems_);
    return Value(std::move(d));
}

uint64_t TSSLocalesInfoRespMsgNumberingSystemsForLocale::hash() const {
    return stringHash(localeIdentifier_) ^ stringsHash(numberingSystems_);
}

void TSSLocalesInfoRespMsgNumberingSystemsForLocale::mergeFrom(const TSSLocalesInfoRespMsgNumberingSystemsForLocale &o) {
    localeIdentifier_ = o.localeIdentifier_;
    append(numberingSystems_, o.numberingSystems_);
}

bool TSSLocalesInfoRespMsg::readFrom(Reader &r) {
    bool ok = true;
    const bool read = readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: systemLanguages_.push_back(r.readString()); return true;
            case 2: localeIdentifiers_.push_back(r.readString()); return true;
            case 3: buildVersion_ = r.readString(); return true;
            case 4: supportedCalendars_.push_back(r.readString()); return true;
            case 5: ok = readRecord(r, defaultCalendars_) && ok; return true;
            case 6: ok = readRecord(r, numberingSystems_) && ok; return true;
            default: return false;
        }
    });
    return read && ok;
}

void TSSLocalesInfoRespMsg::writeTo(Writer &w) const {
    for (const auto &s : systemLanguages_) w.writeString(1, s);
    for (const auto &s : localeIdentifiers_) w.writeString(2, s);
    if (buildVersion_) w.writeString(3, *buildVersion_);
    for (const auto &s : supportedCalendars_) w.writeString(4, s);
    for (const auto &e : defaultCalendars_)
        if (e) w.writeMessage(5, *e);
    for (const auto &e : numberingSystems_)
        if (e) w.writeMessage(6, *e);
}

Value TSSLocalesInfoRespMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (!systemLanguages_.empty()) d["systemLanguages"] = stringsValue(systemLanguages_);
    if (!localeIdentifiers_.empty()) d["localeIdentifiers"] = stringsValue(localeIdentifiers_);
    if (buildVersion_) d["buildVersion"] = Value(*buildVersion_);
    if (!supportedCalendars_.empty()) d["supportedCalendars"] = stringsValue(supportedCalendars_);
    if (!defaultCalendars_.empty()) d["defaultCalendars"] = messageListValue(defaultCalendars_);
    if (!numberingSystems_.empty()) d["numberingSystems"] = messageListValue(numberingSystems_);
    return Value(std::move(d));
}

bool TSSLocalesInfoRespMsg::isEqual(const TSSLocalesInfoRespMsg &o) const {
    return systemLanguages_ == o.systemLanguages_ && localeIdentifiers_ == o.localeIdentifiers_ &&
           buildVersion_ == o.buildVersion_ && supportedCalendars_ == o.supportedCalendars_ &&
           messageListsEqual(defaultCalendars_, o.defaultCalendars_) && messageListsEqual(numberingSystems_, o.numberingSystems_);
}

uint64_t TSSLocalesInfoRespMsg::hash() const {
    return stringsHash(systemLanguages_) ^ stringsHash(localeIdentifiers_) ^
           (buildVersion_ ? stringHash(*buildVersion_) : 0) ^ stringsHash(supportedCalendars_) ^
           messageListHash(defaultCalendars_) ^ messageListHash(numberingSystems_);
}

void TSSLocalesInfoRespMsg::mergeFrom(const TSSLocalesInfoRespMsg &o) {
    append(systemLanguages_, o.systemLanguages_);
    append(localeIdentifiers_, o.localeIdentifiers_);
    if (o.buildVersion_) buildVersion_ = o.buildVersion_;
    append(supportedCalendars_, o.supportedCalendars_);
    appendCopies(defaultCalendars_, o.defaultCalendars_);
    appendCopies(numberingSystems_, o.numberingSystems_);
}

}  // namespace companion
