#include "accounts/agent/value_utilities.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/trust/cms.h"
#include "platform/value/plist.h"

namespace accounts {

namespace {

constexpr size_t kDateBufferSize = 128;

double daysFromCivil(double year, double month, double day) {
    // Months outside 1 to 12 carry into the year, as a calendar does.
    double m0 = month - 1;
    double carry = m0 >= 0 ? static_cast<double>(static_cast<int64_t>(m0 / 12)) : -static_cast<double>(static_cast<int64_t>((11 - m0) / 12));
    year += carry;
    month = m0 - carry * 12 + 1;
    double y = month <= 2 ? year - 1 : year;
    double era = y >= 0 ? static_cast<double>(static_cast<int64_t>(y / 400)) : static_cast<double>(static_cast<int64_t>((y - 399) / 400));
    double yoe = y - era * 400;
    double mp = month > 2 ? month - 3 : month + 9;
    double doy = static_cast<double>(static_cast<int64_t>((153 * mp + 2) / 5)) + day - 1;
    double doe = yoe * 365 + static_cast<double>(static_cast<int64_t>(yoe / 4)) -
                 static_cast<double>(static_cast<int64_t>(yoe / 100)) + doy;
    return era * 146097 + doe - 719468;
}

platform::Value::Date makeDate(long year, long month, long day, long hour, long minute, long second, long offset) {
    // The calendar's fields: a 32-bit year, 8-bit month, day, hour and minute.
    auto y = static_cast<int32_t>(year);
    auto mo = static_cast<int8_t>(month);
    auto d = static_cast<int8_t>(day);
    auto h = static_cast<int8_t>(hour);
    auto mi = static_cast<int8_t>(minute);
    double hh = static_cast<double>(offset / 100);
    double mm = static_cast<double>(offset % 100);
    double zone = 3600 * hh + 60 * mm;
    double local = daysFromCivil(y, mo, d) * 86400 + h * 3600.0 + mi * 60.0 + static_cast<double>(second);
    return platform::Value::Date::fromUnixTime(local - zone);
}

}  // namespace

std::optional<platform::Value::Date> __OvrinIDCopyDateFromValue(const std::optional<platform::Value> &value) {
    if (!value) return std::nullopt;
    if (value->isDate()) return value->asDate();
    const std::string *text = value->asString();
    if (!text || text->size() >= kDateBufferSize || std::memchr(text->data(), 0, text->size())) return std::nullopt;
    char buffer[kDateBufferSize];
    std::memcpy(buffer, text->data(), text->size());
    buffer[text->size()] = '\0';
    long y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, off = 0;
    int end = -1;
    if (std::sscanf(buffer, "%ld-%ld-%ldT%ld:%ld:%ldZ%n", &y, &mo, &d, &h, &mi, &s, &end) == 6 && end >= 0) {
        return makeDate(y, mo, d, h, mi, s, 0);
    }
    if (std::sscanf(buffer, "%ld-%ld-%ldT%ld:%ld:%ld%ld", &y, &mo, &d, &h, &mi, &s, &off) == 7 ||
        std::sscanf(buffer, "%ld-%ld-%ld %ld:%ld:%ld %ld", &y, &mo, &d, &h, &mi, &s, &off) == 7) {
        return makeDate(y, mo, d, h, mi, s, off);
    }
    return std::nullopt;
}

std::optional<platform::Bytes> __OvrinIDCopySignedContent(const std::optional<platform::Bytes> &data) {
    if (!data) return std::nullopt;
    return platform::trust::cmsVerifiedContent(*data);
}

std::optional<platform::Value::Dictionary> __OvrinIDCopyDictionaryFromData(const std::optional<platform::Bytes> &data) {
    if (!data || data->empty()) return std::nullopt;
    auto parsed = platform::plist::parse(*data);
    if (!parsed || !parsed->isDictionary()) return std::nullopt;
    return *parsed->asDictionary();
}

double __OvrinIDRandomInRange(double low, double high) {
    return low + (high - low) * static_cast<double>(::random()) / 2147483647.0;
}

}  // namespace accounts
