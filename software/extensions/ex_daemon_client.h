#pragma once
// EXDaemonClient: a host's side of extensionindexd's protocol. It builds each
// request, sends it on its one connection and hands the raw reply to the
// closure on its serial reply queue; errorInReply and convertFromNBX read
// a reply. convertToNBX is the daemon's encoding of forms too, so both
// sides share it (IPC values carry property lists as they are, so version
// 3's encoding is the value itself).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software {

class EXDaemonClient {
  public:
    using Value = platform::Value;
    using Reply = std::function<void(const Value &reply)>;
    // Plug-ins by bundle path.
    using PlugInsByPath = std::map<std::string, Value::Uuid>;

    // name: the service (extensionindexd's without one).
    explicit EXDaemonClient(const std::optional<std::string> &serviceName = std::nullopt);
    ~EXDaemonClient();
    EXDaemonClient(const EXDaemonClient &) = delete;
    EXDaemonClient &operator=(const EXDaemonClient &) = delete;

    void addPlugInsReply(const std::vector<std::string> &paths, Reply reply);
    void removePlugInsReply(const std::vector<std::string> &paths, Reply reply);
    void bulkPluginsReply(uint64_t flags, Reply reply);
    void readyPlugInsFlagsEnvironmentReply(const PlugInsByPath &plugIns, uint64_t flags,
                                           const std::optional<Value::Dictionary> &environment, Reply reply);
    void accessPlugInsFlagsReply(const PlugInsByPath &plugIns, uint64_t flags, Reply reply);
    void findPlugInByUUIDReply(const Value::Uuid &uuid, Reply reply);
    // url: a file URL's absolute string ("file:///x/y.appex").
    void findPlugInByPathURLReply(const std::string &url, Reply reply);
    void matchPlugInsFlagsReply(const Value::Dictionary &rules, uint64_t flags, Reply reply);
    void setPluginAnnotationsAnnotationsReply(const std::vector<Value::Uuid> &uuids, const Value::Dictionary &annotations,
                                              Reply reply);
    void bulkSetPluginAnnotationsReply(const Value::Dictionary &annotations, Reply reply);
    void holdPluginsFlagsReply(const std::vector<std::string> &paths, uint64_t flags, Reply reply);
    void releaseHoldReply(const Value::Uuid &hold, Reply reply);

    Value request(const std::string &verb) const;
    Value requestPaths(const std::string &verb, const Value &paths) const;
    void sendReply(const Value &request, Reply reply);

    // The error a reply carries, or none for a success.
    std::optional<platform::Error> errorInReply(const Value &reply) const;
    static std::optional<Value> convertToNBXVersion(const Value &plist, uint64_t version);
    std::optional<Value> convertFromNBX(const Value &value) const;

    int64_t protocolVersion() const { return protocolVersion_; }
    void setProtocolVersion(int64_t version) { protocolVersion_ = version; }
    const std::shared_ptr<platform::dispatch::Queue> &replyQueue() const { return replyQueue_; }

  private:
    Value plugInSet(const std::string &verb, const PlugInsByPath &plugIns, uint64_t flags) const;

    std::shared_ptr<platform::dispatch::Queue> replyQueue_;
    std::shared_ptr<platform::ipc::Connection> extensionindexd_;
    std::atomic<int64_t> protocolVersion_{3};
};

// The key's value when it is an array (a dictionary); none otherwise.
const platform::Value *nbx_dictionary_get_array(const platform::Value &dictionary, const char *key);
const platform::Value *nbx_dictionary_get_dictionary(const platform::Value &dictionary, const char *key);

}  // namespace software
