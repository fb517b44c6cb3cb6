#pragma once
// The agent's value utilities: the one-line description printer of its log,
// errors to and from their IPC dictionaries, the agent's error names,
// Base64, PEM and SHA-256 helpers, typed dictionary look-ups, dictionary
// builders and iteration.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace accounts {

using platform::Bytes;
using platform::Error;
using platform::Value;

inline constexpr const char *kCSIdentityErrorDomain = "CSIdentityErrorDomain";
// Details keys of agent errors beside the platform's description key.
inline constexpr const char *kErrorFailureReasonKey = "failureReason";
inline constexpr const char *kErrorRecoverySuggestionKey = "recoverySuggestion";

// The agent's error codes.
inline constexpr int64_t kCSIdentityOvrinIDUnknownError = -100;
inline constexpr int64_t kCSIdentityInvalidParametersErr = -99;
inline constexpr int64_t kCSIdentityCertificateDoesNotContainRequestedValueErr = -10;
inline constexpr int64_t kCSIdentityAgentCommunicationFailure = -11;
inline constexpr int64_t kCSIdentityOvrinIDInvalidAccountOrPasswordErr = -101;
inline constexpr int64_t kCSIdentityOvrinIDAccountLogonDisabledErr = -102;
inline constexpr int64_t kCSIdentityOvrinIDServerCannotBeReachedErr = -103;
inline constexpr int64_t kCSIdentityOvrinIDServerProtocolErr = -104;
inline constexpr int64_t kCSIdentityOvrinIDServerNoLongerSupportedErr = -105;
inline constexpr int64_t kCSIdentityOvrinIDNoCertificateForAccountErr = -106;
inline constexpr int64_t kCSIdentityOvrinIDNoAccounts = -107;
inline constexpr int64_t kCSIdentityUnknownAccountErr = -108;
inline constexpr int64_t kCSIdentityOvrinIDValidationRecordCorruptErr = -110;
inline constexpr int64_t kCSIdentityOvrinIDValidationRecordBadVersionErr = -111;
inline constexpr int64_t kCSIdentityOvrinIDValidationRecordValidAsOfNotCurrentErr = -112;
inline constexpr int64_t kCSIdentityOvrinIDValidationRecordTrustNotEstablishedErr = -113;
inline constexpr int64_t kCSIdentityUnsupportedFeatureOnThisDeviceErr = -114;

// The name of an agent error, or null for another domain or code.
const char *identityErrorName(const std::string &domain, int64_t code);
// "kSecTrustResultInvalid" … "kSecTrustResultOtherError" for 0 to 7, else null.
const char *trustResultName(int result);

// One line of diagnostic text. Entries whose values are credentials show
// only that they are present, so a record can be logged as it is.
std::string describeCFValue(const std::optional<Value> &value);
std::string describeCFValue(const Error &error);
void appendEscaped(std::ostream &out, const uint8_t *bytes, size_t length);

// {Domain, Code, UserInfo (when there is any)}, the underlying error in the
// same form; and back.
std::optional<Value> copyErrorDictionary(const std::optional<Error> &error);
std::optional<Error> copyErrorFromDictionary(const std::optional<Value> &value);
Error makeIdentityError(int64_t code, const std::optional<std::string> &failureReason,
                        const std::optional<std::string> &description,
                        const std::optional<std::string> &recoverySuggestion, const Value::Dictionary *base,
                        const char *function, const char *file, int line);

// Typed look-ups: the entry when it has the type (a number that converts),
// else the default.
bool getBooleanValue(const Value::Dictionary *dict, const char *key, bool def);
int32_t getIntValue(const Value::Dictionary *dict, const char *key, int32_t def);
int64_t getLongValue(const Value::Dictionary *dict, const char *key, int64_t def);
double getDoubleValue(const Value::Dictionary *dict, const char *key, double def);

// Base absent: the overrides; overrides absent: the base; else the base's
// entries with each override set (overwrite) or added where absent.
std::optional<Value::Dictionary> copyMergedDictionary(const Value::Dictionary *base,
                                                      const Value::Dictionary *overrides, bool overwrite);
Value::Dictionary copyDictionaryWithValue(const Value::Dictionary *base, const std::optional<std::string> &key,
                                          const std::optional<Value> &value);
// A pair counts when both key and value are present; none when none does.
using OptionalPair = std::pair<std::optional<std::string>, std::optional<Value>>;
std::optional<Value::Dictionary> makeDictionaryOfPairs(const OptionalPair &a, const OptionalPair &b);
std::optional<Value::Dictionary> makeDictionaryOfPairs(const OptionalPair &a, const OptionalPair &b,
                                                       const OptionalPair &c);
std::optional<Value::Dictionary> makeDictionaryOfPairs(const OptionalPair &a, const OptionalPair &b,
                                                       const OptionalPair &c, const OptionalPair &d,
                                                       const OptionalPair &e, const OptionalPair &f);

// Each stops at the first false and answers it. An absent or empty array or
// dictionary answers false; a set answers true when empty, false when absent.
bool forEachArrayValue(const Value::Array *array, const std::function<bool(const Value &)> &fn);
bool forEachDictionaryPair(const Value::Dictionary *dict,
                           const std::function<bool(const std::string &, const Value &)> &fn);
bool forEachSetValue(const Value::Array *members, const std::function<bool(const Value &)> &fn);

// Base64 with a prefix and suffix, a line feed after every lineLength
// characters (0: one line); none past 1073741822 bytes.
std::optional<std::string> copyBase64StringWithAffixes(const Bytes &data, const std::optional<std::string> &prefix,
                                                       const std::optional<std::string> &suffix, size_t lineLength);
std::optional<std::string> copyBase64String(const Bytes &data);
// Lenient: letters outside the alphabet are skipped, decoding stops at "<",
// an incomplete last group is dropped. None for an absent or empty text.
std::optional<Bytes> copyBase64DecodedData(const std::optional<std::string> &text);
// The bytes between a PEM text's BEGIN and END lines (the whole text without
// them).
std::optional<Bytes> copyDERFromPEM(const std::optional<std::string> &text);
std::optional<Bytes> copySHA256OfString(const std::optional<std::string> &text);
std::optional<Bytes> copyUUIDData(const std::optional<Value::Uuid> &uuid);

// Nothing happens on this device.
void accountEventHook(const std::optional<std::string> &accountName);
// The agent has no built-in server address.
std::optional<std::string> copyBuiltInServerURL();

}  // namespace accounts
