#pragma once
// ChatSuggestPlugin's data source: the messages of the messages database
// as the keyboard's linguistic data, at most a thousand rows a call, in row
// order, each row offered once. The position is the first row not yet
// handed out; it moves on only once a fetch has read the rows.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/keyboard/linguistic_data_source.h"
#include "platform/runtime/runtime.h"

namespace messaging {

inline constexpr int64_t kMessagesDataSourceBatchSize = 1000;

class MessagesDataSourceMessage : public platform::keyboard::TILinguisticDataSourceMessage {
  public:
    MessagesDataSourceMessage(std::optional<platform::Value::Date> date, std::string recipient, std::string body)
        : date_(date), recipient_(std::move(recipient)), body_(std::move(body)) {}

    std::optional<platform::Value::Date> dateSent() const override { return date_; }
    std::string recipient() const override { return recipient_; }
    std::string body() const override { return body_; }
    bool fromMe() const override { return fromMe_; }
    uint32_t rowID() const override { return rowID_; }
    void setFromMe(bool fromMe) { fromMe_ = fromMe; }
    void setRowID(uint32_t row) { rowID_ = row; }

    // Names the body by its address only, never its text.
    std::string description() const;

  private:
    std::optional<platform::Value::Date> date_;
    std::string recipient_, body_;
    bool fromMe_ = false;
    uint32_t rowID_ = 0;
};

class MessagesTextInputModelDataSource : public platform::runtime::QFObject,
                                         public platform::keyboard::TILinguisticDataSource {
  public:
    PLATFORM_RUNTIME_CLASS(MessagesTextInputModelDataSource, platform::runtime::QFObject)

    std::optional<Batch> nextOutgoingMessageBatch() override;
    uint32_t lastDatabaseRowID() override;
    uint32_t nextRowID() override { return static_cast<uint32_t>(currentMaxRow_); }
    void setNextRowID(uint32_t row) override { currentMaxRow_ = row; }
    void reset() override { currentMaxRow_ = 0; }

  private:
    int64_t currentMaxRow_ = 0;
};

}  // namespace messaging
