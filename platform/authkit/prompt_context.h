#pragma once
// What the kit hands its second-factor prompts: the authentication context
// that travels as the first input item of the prompt's extension request,
// and the user-name formatter their titles use.
//
// The context comes from another process, so it is read defensively: texts
// longer than kMaxPromptTextLength are cut at a character boundary, numbers
// of other types and coordinates that are not finite or outside the earth's
// ranges are taken as missing.

#include <optional>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"

namespace platform::authkit {

inline constexpr size_t kMaxPromptTextLength = 4096;

class AKSecondFactorPromptContext : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(AKSecondFactorPromptContext, platform::runtime::QFObject)

    const std::optional<std::string> &message() const { return message_; }
    void setMessage(std::optional<std::string> v) { message_ = bounded(std::move(v)); }
    // The reason with its values filled in.
    const std::optional<std::string> &interpolatedReason() const { return reason_; }
    void setInterpolatedReason(std::optional<std::string> v) { reason_ = bounded(std::move(v)); }
    const std::optional<std::string> &generatedCode() const { return code_; }
    void setGeneratedCode(std::optional<std::string> v) { code_ = bounded(std::move(v)); }
    const std::optional<std::string> &username() const { return username_; }
    void setUsername(std::optional<std::string> v) { username_ = bounded(std::move(v)); }
    // Degrees; missing when not given, not finite or out of range.
    std::optional<double> latitude() const { return latitude_; }
    void setLatitude(std::optional<double> v) { latitude_ = inRange(v, 90); }
    std::optional<double> longitude() const { return longitude_; }
    void setLongitude(std::optional<double> v) { longitude_ = inRange(v, 180); }

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;

    // The text cut to kMaxPromptTextLength bytes, never inside a character.
    static std::optional<std::string> bounded(std::optional<std::string> text);

  private:
    static std::optional<double> inRange(std::optional<double> v, double limit);

    std::optional<std::string> message_, reason_, code_, username_;
    std::optional<double> latitude_, longitude_;
};

// The extension request's input item that carries a prompt's context: a
// dictionary with the context under kAKPromptContextItemKey.
inline constexpr const char *kAKPromptContextItemKey = "com.ovrin.authkit.prompt-context";
runtime::Id AKExtensionItemWithPromptContext(const std::shared_ptr<AKSecondFactorPromptContext> &context);
// The context of such an item; null for anything else.
std::shared_ptr<AKSecondFactorPromptContext> AKPromptContextFromExtensionItem(const runtime::Id &item);

// How the kit shows an account's user name: surrounding white space dropped
// and line breaks and other control characters turned into spaces, so a
// name always stays on its one line.
class AKUsernameFormatter {
  public:
    static std::string formattedUsernameFromUsername(const std::string &username);
};

}  // namespace platform::authkit
