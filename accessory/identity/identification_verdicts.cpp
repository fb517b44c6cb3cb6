// The verdict of an identification: the rejection record and its text, and
// the claiming of declared messages by the feature message lists.

#include "accessory/identity/identification_info.h"
#include "accessory/identity/identification_verdicts.h"
#include "accessory/session/logging.h"
#include "accessory/session/result_codes.h"

namespace accessory {

const char *Acp2RejectName(uint32_t reason) {
    static const char *const kNames[] = {"NoError",
                                         "Unsupported",
                                         "RequiredInfoMissing",
                                         "DuplicateID",
                                         "DuplicateData",
                                         "RepeatedParam",
                                         "OutOfRange",
                                         "InvalidLength",
                                         "InvalidString",
                                         "GroupParseError",
                                         "ParamParseError",
                                         "OptionalMsgNotValidWithoutRequiredMsgs",
                                         "NotValidWithoutRequiredTransport",
                                         "NotValidOnTransport",
                                         "NotValidWithoutAssociatedData",
                                         "InvalidData",
                                         "FeatureNotSupportedByClass"};
    return reason < std::size(kNames) ? kNames[reason] : "def";
}

int Acp2IdentificationInfo::createRejectMessage() {
    auto record = std::make_unique<RejectRecord>();
    record->message = Acp2Message::createMsgWithID(kAcp2MsgIdentificationRejected);
    if (!record->message) return kAcp2ENOMEM;
    record->text = "iapreject: Identification Rejected Details:\n";
    for (uint32_t d = 0; d < 2; ++d)
        record->line[d] = platform::format("iapreject:  Param: %s", paramName(kAcp2IdentParamMessagesSentByAccessory + d));
    reject_ = std::move(record);
    return 0;
}

void Acp2IdentificationInfo::releaseRejectMessage() { reject_.reset(); }

std::shared_ptr<Acp2Message> Acp2IdentificationInfo::rejectMsg() const { return reject_ ? reject_->message : nullptr; }

std::string Acp2IdentificationInfo::rejectString() const { return reject_ ? reject_->text : std::string(); }

void Acp2IdentificationInfo::addRejectParamWithReason(uint16_t paramID, uint8_t reason) {
    if (!reject_) return;
    reject_->message->createParamWithID(paramID);
    reject_->text += platform::format("iapreject:  Param: %s Reason: %s\n", paramName(paramID), Acp2RejectName(reason));
}

void Acp2IdentificationInfo::addRejectGroupWithIndexAndReason(uint16_t group, std::optional<uint16_t> componentID,
                                                              uint8_t reason) {
    if (!reject_) return;
    reject_->message->createParamWithID(group);
    reject_->groups.push_back({group, componentID, reason});
    reject_->text += platform::format("iapreject:  Param: %s ID: 0x%04x Reason: %s\n", paramName(group),
                                      static_cast<unsigned>(componentID.value_or(0xFFFF)), Acp2RejectName(reason));
}

std::vector<Acp2IdentificationInfo::RejectedGroup> Acp2IdentificationInfo::rejectedGroups() const {
    return reject_ ? reject_->groups : std::vector<RejectedGroup>{};
}

void Acp2IdentificationInfo::rejectMsgIDWithDirectionAndReason(uint16_t msgID, uint32_t direction, uint8_t reason) {
    if (direction > 1) {
        Acp2Log(kAcp2LogCategoryAccIdentification, "#red", "Incorrect message direction : %d", direction);
        return;
    }
    if (!reject_) return;
    reject_->claimed[direction].insert(msgID);
    reject_->flagged[direction] = true;
    if (reason == kAcp2RejectUnsupported) {
        reject_->refused[direction].push_back(static_cast<uint8_t>(msgID >> 8));
        reject_->refused[direction].push_back(static_cast<uint8_t>(msgID));
    }
    reject_->line[direction] += platform::format(" [msgID: 0x%04x Reason: %s]", msgID, Acp2RejectName(reason));
}

void Acp2IdentificationInfo::acceptMsgIDWithDirection(uint16_t msgID, uint32_t direction) {
    if (direction > 1) {
        Acp2Log(kAcp2LogCategoryAccIdentification, "#red", "Incorrect message direction : %d", direction);
        return;
    }
    if (reject_) reject_->claimed[direction].insert(msgID);
}

void Acp2IdentificationInfo::addMsgListParamWithDirection(uint32_t direction) {
    if (direction > 1 || !reject_ || !reject_->flagged[direction]) return;
    const uint16_t id = static_cast<uint16_t>(kAcp2IdentParamMessagesSentByAccessory + direction);
    if (paramCount(id) == 0) return;
    reject_->message->createParamWithIDAndQFData(id, reject_->refused[direction]);
    reject_->text += reject_->line[direction] + "\n";
    // Added once: the direction's verdict is told.
    reject_->flagged[direction] = false;
}

bool Acp2IdentificationInfo::isDeclared(uint16_t msgID, uint32_t direction) const {
    return direction == kAcp2MsgSentByAccessory ? sent_.count(msgID) > 0
                                                : direction == kAcp2MsgRcvdByAccessory && rcvd_.count(msgID) > 0;
}

bool Acp2IdentificationInfo::checkRequiredMsgIDsWithCountAnyMsgsSeen(Acp2FeatureMsgList list, bool *seen) const {
    bool all = true, any = false;
    for (const Acp2FeatureMsgID &row : list) {
        const bool declared = isDeclared(static_cast<uint16_t>(row.msgID), row.direction);
        any = any || declared;
        if (row.required && !declared) all = false;
    }
    if (seen) *seen = any;
    return all;
}

int Acp2IdentificationInfo::checkIdentificationMsgIDsForMsgIDListWithCountAndMsgsSeen(
    const std::shared_ptr<Acp2Connection> &, Acp2FeatureMsgList list, bool *seen) {
    bool any = false;
    const bool all = checkRequiredMsgIDsWithCountAnyMsgsSeen(list, &any);
    if (seen) *seen = any;
    if (!any) return 0;  // the feature is absent: nothing is claimed
    for (const Acp2FeatureMsgID &row : list) {
        const auto id = static_cast<uint16_t>(row.msgID);
        if (isDeclared(id, row.direction))
            acceptMsgIDWithDirection(id, row.direction);
        else if (row.required)
            rejectMsgIDWithDirectionAndReason(id, row.direction, kAcp2RejectRequiredInfoMissing);
    }
    return all ? 0 : kAcp2RejectRequiredInfoMissing;
}

void Acp2IdentificationInfo::rejectAllMsgIDsForListWithCountAndStatus(Acp2FeatureMsgList list, uint8_t reason) {
    for (const Acp2FeatureMsgID &row : list) {
        const auto id = static_cast<uint16_t>(row.msgID);
        if (isDeclared(id, row.direction)) rejectMsgIDWithDirectionAndReason(id, row.direction, reason);
    }
}

int Acp2IdentificationInfo::checkMsgIDList(const std::shared_ptr<Acp2Connection> &) {
    if (!reject_) return 0;
    int result = 0;
    for (uint32_t direction : {kAcp2MsgSentByAccessory, kAcp2MsgRcvdByAccessory}) {
        const std::set<uint16_t> &declared = direction == kAcp2MsgSentByAccessory ? sent_ : rcvd_;
        for (uint16_t id : declared) {
            if (reject_->claimed[direction].count(id)) continue;
            rejectMsgIDWithDirectionAndReason(id, direction, kAcp2RejectUnsupported);
            result = 1;
        }
    }
    return result;
}

}  // namespace accessory
