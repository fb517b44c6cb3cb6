#pragma once
// Server dates, signed content, serialised dictionaries and random numbers
// in a range.

#include <optional>

#include "platform/value/value.h"

namespace accounts {

// A date value as it is, or a server date text in one of three forms:
// "Y-M-DTh:m:sZ", "Y-M-DTh:m:s±hhmm" and "Y-M-D h:m:s ±hhmm". Texts of 128
// bytes or more are refused.
std::optional<platform::Value::Date> __OvrinIDCopyDateFromValue(const std::optional<platform::Value> &value);
// The attached content of CMS signed data whose signature verifies; the
// signer's trust is the caller's to evaluate.
std::optional<platform::Bytes> __OvrinIDCopySignedContent(const std::optional<platform::Bytes> &data);
std::optional<platform::Value::Dictionary> __OvrinIDCopyDictionaryFromData(const std::optional<platform::Bytes> &data);
double __OvrinIDRandomInRange(double low, double high);

}  // namespace accounts
