#pragma once
// Whether a Chatrel message that was not delivered may go again as SMS or
// MMS, and when: to exactly one phone number, from a phone number, with
// nothing SMS or MMS cannot carry, once it has waited the server bag's
// wait (shorter for chats downgraded before, or the daemon's
// "DowngradeSeconds") and not past the upper age. The candidate scan keeps
// its watermark in the preference store.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "messaging/routing/imd_msa_message.h"
#include "platform/dispatch/queue.h"

namespace messaging {

using IMDMSAMessageList = std::vector<std::shared_ptr<IMDMSAMessage>>;
using IMDMSARoutableHandler = std::function<void(const IMDMSAMessageList &messages, double interval)>;

// Chat property keys of the messaging framework.
inline constexpr const char *kIMChatPropertyLastDowngradedMessageTime = "LSMD";
inline constexpr const char *kIMChatPropertyManualDowngradeCount = "NumberOfTimesRespondedToThread";
inline constexpr const char *kIMChatPropertyAutoDowngradeCount = "AutoDowngradeCount";

class IMDMSARoutingAgent {
  public:
    virtual ~IMDMSARoutingAgent() = default;
    virtual bool shouldSendMessage(const IMDMSAMessage &) { return false; }
    virtual bool canSendMessage(const IMDMSAMessage &) { return false; }
    virtual void getRoutableMessages(IMDMSARoutableHandler handler) { handler({}, 0); }
};

class IMDMSASMSRoutingAgent : public IMDMSARoutingAgent {
  public:
    static IMDMSASMSRoutingAgent &smsRoutingAgent();

    // Where the walk over candidates, the tests and the handler run (the
    // main queue unless set; tests set their own).
    void setMainQueue(std::shared_ptr<platform::dispatch::Queue> queue) { mainQueue_ = std::move(queue); }

    bool shouldSendMessage(const IMDMSAMessage &message) override;
    bool canSendMessage(const IMDMSAMessage &message) override;
    // Lists the candidates on the caller's queue, walks them on the main
    // queue and calls the handler there.
    void getRoutableMessages(IMDMSARoutableHandler handler) override;

    // The pieces, in the calling thread.
    IMDMSAMessageList _getCandidateMessages();
    std::pair<IMDMSAMessageList, double> _routableMessagesFromCandidates(const IMDMSAMessageList &candidates);
    static int32_t _bagValueForKeyDefaultValueMinimumValue(const char *key, int32_t defaultValue, int32_t minimum);
    double _upperDowngradeInterval();
    double _lowerDowngradeIntervalForMessage(const IMDMSAMessage &message);
    // The waits a walk reads once.
    struct Waits {
        std::optional<double> override;
        double lower = 300, shortened = 25;
    };
    Waits _currentWaits();
    double _lowerDowngradeIntervalForMessageWaits(const IMDMSAMessage &message, const Waits &waits);
    bool _messageHasDowngradeMarkers(const IMDMSAMessage &message);
    int32_t _undeliveredMessageWaterMark(int64_t sequenceNumber);
    void _updateUndeliveredMessageWaterMark(int32_t watermark);
    bool _attachmentCanBeSentViaMMS(const IMDMSAAttachment &attachment);
    static bool __isSendableType(const std::string &uti);
    bool __attachmentPassesMMSRestrictions(const IMDMSAAttachment &attachment);
    bool __attachmentPassesDurationRestrictions(const IMDMSAAttachment &attachment);

  private:
    std::shared_ptr<platform::dispatch::Queue> mainQueue_;
};

}  // namespace messaging
