#include "accounts/agent/cf_utilities.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <strings.h>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/digest.h"

namespace accounts {

namespace {

struct ErrorName {
    int64_t code;
    const char *name;
};

constexpr ErrorName kErrorNames[] = {
    {-100, "kCSIdentityOvrinIDUnknownError"},
    {-99, "kCSIdentityInvalidParametersErr"},
    {-10, "kCSIdentityCertificateDoesNotContainRequestedValueErr"},
    {-11, "kCSIdentityAgentCommunicationFailure"},
    {-101, "kCSIdentityOvrinIDInvalidAccountOrPasswordErr"},
    {-102, "kCSIdentityOvrinIDAccountLogonDisabledErr"},
    {-103, "kCSIdentityOvrinIDServerCannotBeReachedErr"},
    {-104, "kCSIdentityOvrinIDServerProtocolErr"},
    {-105, "kCSIdentityOvrinIDServerNoLongerSupportedErr"},
    {-106, "kCSIdentityOvrinIDNoCertificateForAccountErr"},
    {-107, "kCSIdentityOvrinIDNoAccounts"},
    {-108, "kCSIdentityUnknownAccountErr"},
    {-110, "kCSIdentityOvrinIDValidationRecordCorruptErr"},
    {-111, "kCSIdentityOvrinIDValidationRecordBadVersionErr"},
    {-112, "kCSIdentityOvrinIDValidationRecordValidAsOfNotCurrentErr"},
    {-113, "kCSIdentityOvrinIDValidationRecordTrustNotEstablishedErr"},
    {-114, "kCSIdentityUnsupportedFeatureOnThisDeviceErr"},
};

constexpr const char *kTrustResultNames[] = {
    "kSecTrustResultInvalid",     "kSecTrustResultProceed",
    "kSecTrustResultConfirm",     "kSecTrustResultDeny",
    "kSecTrustResultUnspecified", "kSecTrustResultRecoverableTrustFailure",
    "kSecTrustResultFatalTrustFailure", "kSecTrustResultOtherError",
};

// Entries whose values are credentials.
bool isCredentialKey(std::string_view key) {
    return key == "HashedPassword" || key == "Password" || key == "password" || key == "hashedpassword" ||
           key == "PrivateKey" || key == "CertificateToken" || key == "hxToken";
}

double nowAbsolute() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return Value::Date::fromUnixTime(std::chrono::duration<double>(now).count()).secondsSinceReference;
}

void appendString(std::ostream &out, const std::string &s) {
    out << '"';
    appendEscaped(out, reinterpret_cast<const uint8_t *>(s.data()), s.size());
    out << '"';
}

void appendDate(std::ostream &out, const Value::Date &date) {
    const double d = date.secondsSinceReference - nowAbsolute();
    if (d >= -1 && d <= 0) {
        out << "now-ish ";
    } else if (d > 0 && d <= 1) {
        out << "soon-ish ";
    } else if (d > 1 && d <= 300) {
        std::ostringstream number;
        number << d;
        out << number.str() << " seconds from now, ";
    } else if (d >= -300 && d < -1) {
        out << static_cast<long long>(std::llround(-d)) << " seconds ago, ";
    }
    const double unix = date.unixTime();
    if (!std::isfinite(unix) || std::fabs(unix) > 1e15) return;
    const time_t seconds = static_cast<time_t>(std::floor(unix));
    struct tm local {};
    if (!::localtime_r(&seconds, &local)) return;
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    out << text;
}

void describe(std::ostream &out, const Value &value);

void describeDictionary(std::ostream &out, const Value::Dictionary &dict) {
    // Case-insensitive order, the first of equal keys first.
    std::vector<const std::pair<const std::string, Value> *> pairs;
    pairs.reserve(dict.size());
    for (const auto &pair : dict) pairs.push_back(&pair);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto *a, const auto *b) {
        return ::strcasecmp(a->first.c_str(), b->first.c_str()) < 0;
    });
    out << "{ ";
    bool first = true;
    for (const auto *pair : pairs) {
        if (!first) out << ", ";
        first = false;
        appendString(out, pair->first);
        out << '=';
        if (isCredentialKey(pair->first)) {
            appendString(out, "<present>");
        } else {
            describe(out, pair->second);
        }
    }
    out << " }";
}

void describeData(std::ostream &out, const Bytes &data) {
    const bool printable = std::all_of(data.begin(), data.end(), [](uint8_t b) {
        return (b >= 0x20 && b < 0x7f) || b == '\t' || b == '\n' || b == '\r';
    });
    out << '$';
    if (printable) {
        out << '"';
        appendEscaped(out, data.data(), data.size());
        out << '"';
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t b : data) out << kHex[b >> 4] << kHex[b & 15];
}

void describeReal(std::ostream &out, double d) {
    char text[64];
    std::snprintf(text, sizeof text, "%#g", d);
    out << text;
}

void describe(std::ostream &out, const Value &value) {
    switch (value.type()) {
    case Value::Type::Null:
        out << "NULL";
        return;
    case Value::Type::String:
        appendString(out, *value.asString());
        return;
    case Value::Type::Array: {
        out << "( ";
        bool first = true;
        for (const Value &element : *value.asArray()) {
            if (!first) out << ", ";
            first = false;
            describe(out, element);
        }
        out << ")";
        return;
    }
    case Value::Type::Dictionary:
        describeDictionary(out, *value.asDictionary());
        return;
    case Value::Type::Data:
        describeData(out, *value.asData());
        return;
    case Value::Type::Date:
        appendDate(out, *value.asDate());
        return;
    case Value::Type::Int:
        out << value.intValue();
        return;
    case Value::Type::UInt:
        out << value.uintValue();
        return;
    case Value::Type::Real:
        describeReal(out, value.realValue());
        return;
    case Value::Type::Bool:
        out << (value.boolValue() ? "true" : "false");
        return;
    case Value::Type::UUID:
    case Value::Type::Fd:
        out << "Unknown CFType id=" << static_cast<int>(value.type());
        appendString(out, value.description());
        return;
    }
}

}  // namespace

const char *identityErrorName(const std::string &domain, int64_t code) {
    if (domain != kCSIdentityErrorDomain) return nullptr;
    for (const ErrorName &entry : kErrorNames) {
        if (entry.code == code) return entry.name;
    }
    return nullptr;
}

const char *trustResultName(int result) {
    if (result < 0 || result >= static_cast<int>(std::size(kTrustResultNames))) return nullptr;
    return kTrustResultNames[result];
}

void appendEscaped(std::ostream &out, const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = bytes[i];
        if (b == 0) {
            out << "(null)";
        } else if (b == '\t') {
            out << "\\t";
        } else if (b == '\n') {
            out << "\\n";
        } else if (b == '\r') {
            out << "\\r";
        } else if (b < 0x20) {
            out << '\\' << static_cast<int>(b) + 96;
        } else {
            out << static_cast<char>(b);
        }
    }
}

std::string describeCFValue(const std::optional<Value> &value) {
    if (!value) return "[ NULL ] ";
    std::ostringstream out;
    describe(out, *value);
    return out.str();
}

std::string describeCFValue(const Error &error) {
    std::ostringstream out;
    out << "ERROR:";
    appendString(out, error.domain());
    out << " #" << error.code();
    if (const char *name = identityErrorName(error.domain(), error.code())) out << ' ' << name;
    if (!error.userInfo().empty()) {
        out << ' ';
        describeDictionary(out, error.userInfo());
    }
    return out.str();
}

std::optional<Value> copyErrorDictionary(const std::optional<Error> &error) {
    if (!error) return std::nullopt;
    Value::Dictionary out{{"Domain", Value(error->domain())}, {"Code", Value(error->code())}};
    if (!error->userInfo().empty()) {
        Value::Dictionary info = error->userInfo();
        if (auto underlying = error->underlying()) info[Error::kUnderlyingKey] = *copyErrorDictionary(underlying);
        out["UserInfo"] = Value(std::move(info));
    }
    return Value(std::move(out));
}

std::optional<Error> copyErrorFromDictionary(const std::optional<Value> &value) {
    if (!value || !value->isDictionary()) return std::nullopt;
    const Value *domain = value->get("Domain");
    const Value *code = value->get("Code");
    if (!domain || !domain->isString() || !code || !code->asInt()) return std::nullopt;
    Value::Dictionary info;
    if (const Value *u = value->get("UserInfo"); u && u->isDictionary()) info = *u->asDictionary();
    if (auto it = info.find(Error::kUnderlyingKey); it != info.end() && it->second.isDictionary()) {
        // Kept in the platform's own form, which Error::underlying reads.
        auto underlying = copyErrorFromDictionary(it->second);
        if (underlying) {
            it->second = underlying->toValue();
        } else {
            info.erase(it);
        }
    }
    return Error(*domain->asString(), *code->asInt(), std::move(info));
}

Error makeIdentityError(int64_t code, const std::optional<std::string> &failureReason,
                        const std::optional<std::string> &description,
                        const std::optional<std::string> &recoverySuggestion, const Value::Dictionary *base,
                        const char *function, const char *file, int line) {
    Value::Dictionary details = base ? *base : Value::Dictionary{};
    if (failureReason) details[kErrorFailureReasonKey] = Value(*failureReason);
    if (description) details[Error::kDescriptionKey] = Value(*description);
    if (recoverySuggestion) details[kErrorRecoverySuggestionKey] = Value(*recoverySuggestion);
    details["function"] = Value(function ? function : "-");
    details["file"] = Value(file ? file : "-");
    details["line"] = Value(static_cast<int64_t>(line));
    return Error(kCSIdentityErrorDomain, code, std::move(details));
}

namespace {
const Value *entry(const Value::Dictionary *dict, const char *key) {
    if (!dict || !key) return nullptr;
    auto it = dict->find(key);
    return it == dict->end() ? nullptr : &it->second;
}
}  // namespace

bool getBooleanValue(const Value::Dictionary *dict, const char *key, bool def) {
    const Value *v = entry(dict, key);
    return v && v->isBool() ? v->boolValue() : def;
}

int32_t getIntValue(const Value::Dictionary *dict, const char *key, int32_t def) {
    const Value *v = entry(dict, key);
    if (!v || !v->isNumber()) return def;
    if (auto i = v->asInt(); i && *i >= INT32_MIN && *i <= INT32_MAX) return static_cast<int32_t>(*i);
    if (v->isReal()) {
        double d = v->realValue();
        if (d >= INT32_MIN && d <= INT32_MAX) return static_cast<int32_t>(d);
    }
    return def;
}

int64_t getLongValue(const Value::Dictionary *dict, const char *key, int64_t def) {
    const Value *v = entry(dict, key);
    if (!v || !v->isNumber()) return def;
    if (auto i = v->asInt()) return *i;
    if (v->isReal()) {
        double d = v->realValue();
        if (d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    }
    return def;
}

double getDoubleValue(const Value::Dictionary *dict, const char *key, double def) {
    const Value *v = entry(dict, key);
    return v && v->isNumber() ? v->realValue(def) : def;
}

std::optional<Value::Dictionary> copyMergedDictionary(const Value::Dictionary *base,
                                                      const Value::Dictionary *overrides, bool overwrite) {
    if (!base) return overrides ? std::optional<Value::Dictionary>(*overrides) : std::nullopt;
    Value::Dictionary out = *base;
    if (!overrides) return out;
    for (const auto &[key, value] : *overrides) {
        if (overwrite) {
            out[key] = value;
        } else {
            out.emplace(key, value);
        }
    }
    return out;
}

Value::Dictionary copyDictionaryWithValue(const Value::Dictionary *base, const std::optional<std::string> &key,
                                          const std::optional<Value> &value) {
    Value::Dictionary out = base ? *base : Value::Dictionary{};
    if (key && value) out[*key] = *value;
    return out;
}

namespace {
std::optional<Value::Dictionary> pairsOf(std::initializer_list<const OptionalPair *> pairs) {
    Value::Dictionary out;
    for (const OptionalPair *pair : pairs) {
        if (pair->first && pair->second) out[*pair->first] = *pair->second;
    }
    if (out.empty()) return std::nullopt;
    return out;
}
}  // namespace

std::optional<Value::Dictionary> makeDictionaryOfPairs(const OptionalPair &a, const OptionalPair &b) {
    return pairsOf({&a, &b});
}

std::optional<Value::Dictionary> makeDictionaryOfPairs(const OptionalPair &a, const OptionalPair &b,
                                                       const OptionalPair &c) {
    return pairsOf({&a, &b, &c});
}

std::optional<Value::Dictionary> makeDictionaryOfPairs(const OptionalPair &a, const OptionalPair &b,
                                                       const OptionalPair &c, const OptionalPair &d,
                                                       const OptionalPair &e, const OptionalPair &f) {
    return pairsOf({&a, &b, &c, &d, &e, &f});
}

bool forEachArrayValue(const Value::Array *array, const std::function<bool(const Value &)> &fn) {
    if (!array || array->empty() || !fn) return false;
    for (const Value &v : *array) {
        if (!fn(v)) return false;
    }
    return true;
}

bool forEachDictionaryPair(const Value::Dictionary *dict,
                           const std::function<bool(const std::string &, const Value &)> &fn) {
    if (!dict || dict->empty() || !fn) return false;
    const Value::Dictionary copy = *dict;
    for (const auto &[key, value] : copy) {
        if (!fn(key, value)) return false;
    }
    return true;
}

bool forEachSetValue(const Value::Array *members, const std::function<bool(const Value &)> &fn) {
    if (!members || !fn) return false;
    const Value::Array held = *members;
    for (const Value &v : held) {
        if (!fn(v)) return false;
    }
    return true;
}

std::optional<std::string> copyBase64StringWithAffixes(const Bytes &data, const std::optional<std::string> &prefix,
                                                       const std::optional<std::string> &suffix, size_t lineLength) {
    if (data.size() > 1073741822u) return std::nullopt;
    const std::string encoded = platform::crypto::base64Encode(data);
    std::string out = prefix.value_or("");
    if (lineLength == 0) {
        out += encoded;
    } else {
        out.reserve(out.size() + encoded.size() + encoded.size() / lineLength + 1);
        for (size_t i = 0; i < encoded.size(); i += lineLength) {
            out.append(encoded, i, lineLength);
            out += '\n';
        }
    }
    out += suffix.value_or("");
    return out;
}

std::optional<std::string> copyBase64String(const Bytes &data) {
    return copyBase64StringWithAffixes(data, std::nullopt, std::nullopt, 64);
}

std::optional<Bytes> copyBase64DecodedData(const std::optional<std::string> &text) {
    if (!text || text->empty()) return std::nullopt;
    Bytes out;
    out.reserve(text->size() / 4 * 3);
    uint32_t group = 0;
    int sextets = 0, padding = 0;
    for (unsigned char c : *text) {
        if (c == '<') break;
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else if (c == '=') {
            value = 0;
        } else {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') padding = 0;
            continue;
        }
        padding = c == '=' ? padding + 1 : 0;
        group = group << 6 | static_cast<uint32_t>(value);
        if (++sextets < 4) continue;
        out.push_back(static_cast<uint8_t>(group >> 16));
        if (padding <= 1) out.push_back(static_cast<uint8_t>(group >> 8));
        if (padding == 0) out.push_back(static_cast<uint8_t>(group));
        group = 0;
        sextets = 0;
    }
    return out;
}

namespace {
size_t findNoCase(const std::string &text, std::string_view needle, size_t from) {
    if (needle.size() > text.size()) return std::string::npos;
    for (size_t i = from; i + needle.size() <= text.size(); ++i) {
        if (::strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
    }
    return std::string::npos;
}

size_t rfindNoCase(const std::string &text, std::string_view needle) {
    if (needle.size() > text.size()) return std::string::npos;
    for (size_t i = text.size() - needle.size() + 1; i-- > 0;) {
        if (::strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
    }
    return std::string::npos;
}
}  // namespace

std::optional<Bytes> copyDERFromPEM(const std::optional<std::string> &text) {
    if (!text) return std::nullopt;
    size_t start = 0;
    if (size_t begin = findNoCase(*text, "----BEGIN", 1); begin != std::string::npos) {
        size_t dash = text->find('-', begin + 9);
        start = dash == std::string::npos ? text->size() : text->find_first_not_of('-', dash);
        if (start == std::string::npos) start = text->size();
    }
    size_t end = rfindNoCase(*text, "-----END");
    if (end == std::string::npos) end = text->size();
    if (end <= start) return std::nullopt;
    return copyBase64DecodedData(text->substr(start, end - start));
}

std::optional<Bytes> copySHA256OfString(const std::optional<std::string> &text) {
    if (!text) return std::nullopt;
    return platform::crypto::sha256(
        platform::crypto::ByteView(reinterpret_cast<const uint8_t *>(text->data()), text->size()));
}

std::optional<Bytes> copyUUIDData(const std::optional<Value::Uuid> &uuid) {
    if (!uuid) return std::nullopt;
    return Bytes(uuid->bytes.begin(), uuid->bytes.end());
}

void accountEventHook(const std::optional<std::string> &) {}

std::optional<std::string> copyBuiltInServerURL() { return std::nullopt; }

}  // namespace accounts
