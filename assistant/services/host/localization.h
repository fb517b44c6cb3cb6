#pragma once
// Strings of a plug-in's own tables in the assistant's language, which may
// differ from the device's. Each table is read once per bundle and language
// and kept until the assistant's language changes.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/bundle/bundle.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace assistant {

class ASLocalization {
  public:
    static ASLocalization &sharedLocalization();

    // Empty without a bundle, without a language, or when the table has no
    // such key. An empty table name is "Localizable".
    std::optional<std::string> localizedStringForKeyTableBundle(const std::string &key, const std::string &table,
                                                                const std::shared_ptr<platform::bundle::Bundle> &bundle);

    // How many tables have been read from disk (tests).
    size_t tablesRead() const;

    ASLocalization();
    ~ASLocalization();
    ASLocalization(const ASLocalization &) = delete;
    ASLocalization &operator=(const ASLocalization &) = delete;

  private:
    std::optional<std::string> _languageCode();
    void _languageCodeChanged();
    void _clearTableCache();

    std::shared_ptr<platform::dispatch::Queue> queue_;
    int token_ = -1;
    // On queue_. A table that could not be read is kept as nullopt.
    std::optional<std::string> languageCode_;
    std::unordered_map<std::string, std::unordered_map<std::string, std::optional<platform::Value::Dictionary>>>
        stringTables_;
    size_t tablesRead_ = 0;
};

}  // namespace assistant
