/*
 * Pages through the message store and turns its usable rows into keyboard messages. The state kept
 * between calls is currentMaxRow_: a fetch starts there and, once the rows are read, moves it past
 * the whole window, however few rows were kept. A caller therefore compares nextRowID() with
 * lastDatabaseRowID() to know when it is done, since an absent batch may just mean a window
 * without usable rows.
 */
#include "messaging/keyboard/messages_data_source.h"

#include <algorithm>

#include "platform/base/format.h"
#include "platform/chatdb/chat_database.h"
#include "platform/log/log.h"

namespace messaging {

namespace cd = platform::chatdb;
using platform::Value;

namespace {

const platform::log::Handle &dataSourceLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.Messaging", "TextInputDataSource");
    return *h;
}

}  // namespace

std::string MessagesDataSourceMessage::description() const {
    return platform::format("<%@,%p,%s,%d,%d)>", date_ ? Value(*date_) : Value(),
                            static_cast<const void *>(&body_), recipient_, int(fromMe_), int(rowID_));
}

uint32_t MessagesTextInputModelDataSource::lastDatabaseRowID() {
    return static_cast<uint32_t>(cd::IMDMessageRecordCountMessages());
}

std::optional<MessagesTextInputModelDataSource::Batch> MessagesTextInputModelDataSource::nextOutgoingMessageBatch() {
    const int64_t total = cd::IMDMessageRecordCountMessages();
    const int64_t p = currentMaxRow_;
    // With 2500 rows and the position at 2000, n is min(500, 1000) = 500. The window covers rows p
    // + 1 to p + n, here 2001 to 2500.
    const int64_t n = std::min(std::max<int64_t>(total - p, 0), kMessagesDataSourceBatchSize);
    if (p >= total) return std::nullopt;

    auto records = cd::IMDMessageRecordCopyMessagesBetweenRowIDs(p, p + n);
    if (!records) {
        // Those rows are offered again at the next call.
        dataSourceLog().error("Could not read messages %lld to %lld", static_cast<long long>(p),
                              static_cast<long long>(p + n));
        return std::nullopt;
    }
    std::optional<Batch> batch;
    for (const auto &record : *records) {
        int64_t leading = -1, row = 0, date = 0;
        uint64_t flags = 0;
        std::string text;
        cd::IMDMessageRecordBulkCopy(record, &leading, &row, &date, &text, &flags);
        // Starting at -1 means a record that fills nothing in is skipped too.
        if (leading != 0) continue;
        const std::string recipient = cd::IMDHandleRecordCopyID(cd::IMDMessageRecordCopyHandle(record));
        if (text.empty() || recipient.empty() || date <= 0) continue;
        // Stored dates count nanoseconds: 2000000000 becomes 2.0 seconds.
        auto message = std::make_shared<MessagesDataSourceMessage>(
            Value::Date{static_cast<double>(date) / 1e9}, recipient, std::move(text));
        message->setFromMe((flags & 4) != 0);
        message->setRowID(static_cast<uint32_t>(row));
        // Created on the first kept row, so a returned batch is never empty.
        if (!batch) batch.emplace();
        batch->push_back(std::move(message));
    }
    currentMaxRow_ = p + n;
    return batch;
}

PLATFORM_RUNTIME_REGISTER(MessagesTextInputModelDataSource) {
    c.conformsTo(platform::keyboard::kTILinguisticDataSourceProtocol);
}

}  // namespace messaging
