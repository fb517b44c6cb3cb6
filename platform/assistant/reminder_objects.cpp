#include "platform/assistant/reminder_objects.h"

#include <array>

namespace platform::assistant {

namespace {
constexpr std::array<const char *, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
const Value::Dictionary &emptyDictionary() {
    static const auto *d = new Value::Dictionary;
    return *d;
}
}  // namespace

int64_t VAReminderDayOfWeekForString(const std::string &name) {
    for (size_t i = 0; i < kDayNames.size(); ++i)
        if (name == kDayNames[i]) return static_cast<int64_t>(i) + 1;
    return 0;
}

std::string stringForVAReminderDayOfWeek(int64_t day) {
    if (day < 1 || day > 7) return {};
    return kDayNames[static_cast<size_t>(day - 1)];
}

Value VADaxForm(const std::string &className, Value::Dictionary properties, const std::string &group) {
    return Value(Value::Dictionary{
        {"class", Value(className)}, {"group", Value(group)}, {"properties", Value(std::move(properties))}});
}

Value VADomainForm(const std::string &className, const std::string &identifier, Value::Dictionary properties,
                   const std::string &group) {
    Value form = VADaxForm(className, std::move(properties), group);
    if (!identifier.empty()) (*form.asDictionary())["identifier"] = Value(identifier);
    return form;
}

std::string VAClassOf(const Value &form) {
    const Value *c = form.get("class");
    return c ? c->stringValue() : std::string();
}

std::string VAIdentifierOf(const Value &form) {
    const Value *i = form.get("identifier");
    return i ? i->stringValue() : std::string();
}

const Value::Dictionary &VAPropertiesOf(const Value &form) {
    const Value *p = form.get("properties");
    return p && p->isDictionary() ? *p->asDictionary() : emptyDictionary();
}

const Value *VAProperty(const Value &form, const char *key) {
    const Value::Dictionary &p = VAPropertiesOf(form);
    auto it = p.find(key);
    return it == p.end() || it->second.isNull() ? nullptr : &it->second;
}

std::string VAStringProperty(const Value &form, const char *key) {
    const Value *v = VAProperty(form, key);
    return v && v->isString() ? v->stringValue() : std::string();
}

Value VACommandSucceededForm() { return VADaxForm("CommandSucceeded", {}, kVASystemGroup); }

Value VACommandFailed::dictionary() const {
    Value::Dictionary p;
    if (!reason.empty()) p["reason"] = Value(reason);
    if (errorCode != 0) p["errorCode"] = Value(errorCode);
    return VADaxForm("CommandFailed", std::move(p), kVASystemGroup);
}

}  // namespace platform::assistant

namespace platform::assistant {

std::optional<Value> VAHAEntityInitWithDictionary(const Value &dictionary) {
    const Value::Dictionary *d = dictionary.asDictionary();
    if (!d) return std::nullopt;
    auto id = d->find("identifier");
    if (id == d->end() || !id->second.isString() || id->second.stringValue().empty()) return std::nullopt;
    Value::Dictionary properties = *d;
    properties.erase("identifier");
    return VADomainForm(kVAHAEntityClass, id->second.stringValue(), std::move(properties), kVAHomeGroup);
}

}  // namespace platform::assistant
