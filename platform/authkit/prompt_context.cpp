#include "platform/authkit/prompt_context.h"

#include <cmath>

#include "platform/base/format.h"
#include "platform/runtime/boxes.h"

namespace platform::authkit {

PLATFORM_RUNTIME_REGISTER(AKSecondFactorPromptContext) { c.conformsTo(archive::kSecureCodingProtocol); }

namespace {

constexpr const char *kMessageKey = "message";
constexpr const char *kReasonKey = "interpolatedReason";
constexpr const char *kCodeKey = "generatedCode";
constexpr const char *kUsernameKey = "username";
constexpr const char *kLatitudeKey = "latitude";
constexpr const char *kLongitudeKey = "longitude";

void encodeText(archive::QFKeyedArchiver &coder, const std::optional<std::string> &text, const char *key) {
    if (text) coder.encodeStringForKey(*text, key);
}

std::optional<double> decodeNumber(archive::QFKeyedUnarchiver &coder, const char *key) {
    if (!coder.containsValueForKey(key)) return std::nullopt;
    return coder.decodeDoubleForKey(key);
}

}  // namespace

std::optional<std::string> AKSecondFactorPromptContext::bounded(std::optional<std::string> text) {
    if (!text || text->size() <= kMaxPromptTextLength) return text;
    size_t end = kMaxPromptTextLength;
    while (end > 0 && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) --end;
    text->resize(end);
    return text;
}

std::optional<double> AKSecondFactorPromptContext::inRange(std::optional<double> v, double limit) {
    if (!v || !std::isfinite(*v) || std::fabs(*v) > limit) return std::nullopt;
    return v;
}

void AKSecondFactorPromptContext::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    encodeText(coder, message_, kMessageKey);
    encodeText(coder, reason_, kReasonKey);
    encodeText(coder, code_, kCodeKey);
    encodeText(coder, username_, kUsernameKey);
    if (latitude_) coder.encodeDoubleForKey(*latitude_, kLatitudeKey);
    if (longitude_) coder.encodeDoubleForKey(*longitude_, kLongitudeKey);
}

bool AKSecondFactorPromptContext::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    // A field of another type fails the whole context (the coder's error);
    // values of the right type are bounded by the setters.
    setMessage(coder.decodeStringForKey(kMessageKey));
    setInterpolatedReason(coder.decodeStringForKey(kReasonKey));
    setGeneratedCode(coder.decodeStringForKey(kCodeKey));
    setUsername(coder.decodeStringForKey(kUsernameKey));
    setLatitude(decodeNumber(coder, kLatitudeKey));
    setLongitude(decodeNumber(coder, kLongitudeKey));
    return true;
}

std::string AKSecondFactorPromptContext::description() const {
    // The code is a secret of the sign-in: only whether there is one.
    return format("<second-factor prompt context message:%s code:%s located:%s>", message_ ? "yes" : "no",
                  code_ ? "present" : "none", latitude_ || longitude_ ? "yes" : "no");
}

runtime::Id AKExtensionItemWithPromptContext(const std::shared_ptr<AKSecondFactorPromptContext> &context) {
    runtime::QFDictionary::Entries entries;
    if (context) entries.emplace(kAKPromptContextItemKey, context);
    return std::make_shared<runtime::QFDictionary>(std::move(entries));
}

std::shared_ptr<AKSecondFactorPromptContext> AKPromptContextFromExtensionItem(const runtime::Id &item) {
    auto dictionary = runtime::cast<runtime::QFDictionary>(item);
    if (!dictionary) return nullptr;
    return runtime::cast<AKSecondFactorPromptContext>(dictionary->objectForKey(kAKPromptContextItemKey));
}

std::string AKUsernameFormatter::formattedUsernameFromUsername(const std::string &username) {
    std::string out;
    out.reserve(username.size());
    for (unsigned char c : username) out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of(' ');
    return out.substr(first, last - first + 1);
}

}  // namespace platform::authkit
