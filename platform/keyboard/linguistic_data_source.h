#pragma once
// The keyboard's linguistic data sources: bundles that hand the keyboard
// text to learn from (sent messages, say) in batches, and remember how far
// they have got. A bundle's principal class conforms to the runtime
// protocol kTILinguisticDataSourceProtocol and derives from
// TILinguisticDataSource; its batches hold TILinguisticDataSourceMessage
// objects. Keeping the position between runs is the keyboard's.
//
// TILinguisticDataSourceHost loads the bundles of the data-source folder
// (kTILinguisticDataSourcesFolder under the data root) into a program made
// with corvel_plugin_host, and keeps one instance of each.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace platform::keyboard {

inline constexpr const char *kTILinguisticDataSourceProtocol = "TILinguisticDataSource";
inline constexpr const char *kTILinguisticDataSourcesFolder = "/System/Library/TextInput/LinguisticDataSources";

class TILinguisticDataSourceMessage {
  public:
    virtual ~TILinguisticDataSourceMessage();
    virtual std::optional<Value::Date> dateSent() const = 0;
    virtual std::string recipient() const = 0;
    virtual std::string body() const = 0;
    virtual bool fromMe() const = 0;
    virtual uint32_t rowID() const = 0;
};

class TILinguisticDataSource {
  public:
    using Batch = std::vector<std::shared_ptr<TILinguisticDataSourceMessage>>;
    virtual ~TILinguisticDataSource();
    // The next batch, or nothing; advances the position.
    virtual std::optional<Batch> nextOutgoingMessageBatch() = 0;
    virtual uint32_t lastDatabaseRowID() = 0;
    virtual uint32_t nextRowID() = 0;
    virtual void setNextRowID(uint32_t row) = 0;
    virtual void reset() = 0;
};

class TILinguisticDataSourceHost {
  public:
    struct Source {
        std::string bundleIdentifier;
        runtime::Id instance;
        TILinguisticDataSource *dataSource = nullptr;  // the instance, as a data source
    };

    // Loads every ".bundle" of the folder whose principal class conforms
    // and is a data source; bundles that do not load are skipped with a
    // log line. Once: later calls give the same sources.
    const std::vector<Source> &loadDataSources(const std::string &devicePath = kTILinguisticDataSourcesFolder);

  private:
    bool loaded_ = false;
    std::vector<Source> sources_;
};

}  // namespace platform::keyboard
