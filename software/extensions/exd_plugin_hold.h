#pragma once
// A plug-in hold as the server keeps it: its UUID, the plug-ins it keeps out
// of discovery and readiness, and the client that took it.

#include <memory>
#include <vector>

#include "platform/value/value.h"
#include "software/extensions/exd_plugin.h"

namespace software {

class EXDNbxClient;

class EXDPlugInHold {
  public:
    EXDPlugInHold(platform::Value::Uuid uuid, std::vector<std::shared_ptr<EXDPlugIn>> plugIns,
                  const std::shared_ptr<EXDNbxClient> &client)
        : uuid_(uuid), plugIns_(std::move(plugIns)), client_(client) {}

    const platform::Value::Uuid &uuid() const { return uuid_; }
    const std::vector<std::shared_ptr<EXDPlugIn>> &plugIns() const { return plugIns_; }
    std::shared_ptr<EXDNbxClient> client() const { return client_.lock(); }
    const EXDNbxClient *clientAddress() const { return clientAddress_; }
    bool blocks(const EXPlugInCore &plugIn) const;

  private:
    platform::Value::Uuid uuid_;
    std::vector<std::shared_ptr<EXDPlugIn>> plugIns_;
    std::weak_ptr<EXDNbxClient> client_;
    // Which client took it, still known once that client is gone.
    const EXDNbxClient *clientAddress_ = client_.lock().get();
};

}  // namespace software
