#pragma once
// CallAlertView's factory: what the long look shows of a missed call or a
// voicemail from the phone. A voicemail that came with its recording gets
// the voicemail long look, which plays it; every other alert the host's
// plain page. Each look offers the subtype's actions (call back, message),
// a hand-off to the phone app's page, custom info for the header and a
// context for the voice assistant. While any factory lives, the phone
// app's traffic with the phone is ungated (the usage-context service's
// client 11 lists "com.ovrin.CallsApp").
//
// Main thread only, as the host calls it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/assistant/call_context.h"
#include "platform/shell/long_look.h"
#include "platform/telephony/voicemail.h"
#include "platform/ui/graphics.h"
#include "platform/visualvoicemail/visual_voicemail.h"
#include "telephony/alerts/alert_contents.h"

namespace telephony {

// The phone app's section: the alerts the phone mirrors of its calls.
inline constexpr const char *kTPHCallAlertSectionID = "com.ovrin.CallsApp";
inline constexpr const char *kTPHCallAlertBundleIdentifier = "com.ovrin.CallAlertView";
inline constexpr const char *kTPHUserActivityType = "com.ovrin.vocarra";
// Where the voicemail alert's setting of the largest recording it writes lives.
inline constexpr const char *kTPHCallAlertPreferencesDomain = "com.ovrin.CallAlertView";
inline constexpr const char *kTPHMaxVoicemailAudioBytesKey = "MaxVoicemailAudioBytes";

struct TPHActionItem {
    std::string identifier, title;  // the identifier is the action's selector
};

class TPHBulletinClientFactory : public platform::shell::WUISBulletinClientFactory {
  public:
    PLATFORM_RUNTIME_CLASS(TPHBulletinClientFactory, platform::shell::WUISBulletinClientFactory)
    ~TPHBulletinClientFactory() override;

    platform::runtime::Id initWithBulletins(const std::vector<platform::bulletin::BBBulletinRequest> &bulletins) override;
    platform::runtime::Id initWithBulletinsAttachment(const std::vector<platform::bulletin::BBBulletinRequest> &bulletins,
                                                      const platform::runtime::Id &attachment) override;
    std::vector<std::string> sectionIDsSupported() override { return {kTPHCallAlertSectionID}; }
    std::shared_ptr<platform::shell::WUISPrimaryPagePresentation> primaryPagePresentation() override;
    std::vector<std::string> actionMenuPresentation() override;
    void performActionMenuItem(const std::string &identifier) override;
    std::optional<platform::Value> userActivity() override;
    bool shouldDismissExistingPresentationWithModifiedBulletin(const platform::bulletin::BBBulletinRequest &) const {
        return false;
    }
    // None for subtypes 5 and above.
    std::optional<platform::Value::Dictionary> customInfo() const;
    std::shared_ptr<platform::assistant::VQVeyraContext> createVeyraContext() const;
    std::vector<TPHActionItem> actionItems() const;

    void returnCall(const platform::runtime::Id &item = nullptr);
    void returnVidoraAudioCall(const platform::runtime::Id &item = nullptr);
    void messageBack(const platform::runtime::Id &item = nullptr);

    bool _isVisualVoicemail(const platform::bulletin::BBBulletinRequest &bulletin) const;
    // The record the visual voicemail stands for, its recording written to
    // the record's data path; null for any other bulletin, or when the
    // recording could not be written.
    std::shared_ptr<platform::telephony::TPHVoicemail> _voiceMailMeta(const platform::bulletin::BBBulletinRequest &bulletin);
    std::shared_ptr<platform::ui::QFAttributedString> attributedStringForVoicemailTranscript(
        const std::shared_ptr<platform::visualvoicemail::VVTranscript> &transcript) const;
    // Counted across the process's factories: gated again when the last goes.
    void _requestCorePairenUngateContent(bool ungate);

    const std::optional<platform::bulletin::BBBulletinRequest> &bulletin() const { return _bulletin; }
    const std::shared_ptr<platform::visualvoicemail::VVMessage> &voicemail() const { return _voicemail; }
    const std::shared_ptr<platform::visualvoicemail::VVTranscript> &transcript() const { return _transcript; }

  private:
    void dial(bool video);
    void didPerformAction(const std::string &identifier);

    std::optional<platform::bulletin::BBBulletinRequest> _bulletin;
    std::shared_ptr<platform::visualvoicemail::VVMessage> _voicemail;
    std::shared_ptr<platform::visualvoicemail::VVTranscript> _transcript;
    bool ungated_ = false;
};

// A text of the plug-in's own strings (the main bundle's without the plug-in).
std::string TPHCallAlertLocalizedString(const std::string &key);

// The largest recording a voicemail alert writes: the setting, or 10 MiB.
size_t TPHMaxVoicemailAudioBytes();

}  // namespace telephony
