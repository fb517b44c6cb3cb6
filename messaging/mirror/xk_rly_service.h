#pragma once
// chatmirrord's two relay services with the phone's messages app: class A
// ("com.ovrin.private.fusel.rapidpad.classa": the device salt) and class C
// ("com.ovrin.private.fusel.messages": the model data and its removal),
// delegates of both on one serial queue, so every incoming callback runs
// there one at a time.
//
// XKTikoRLYService hands what it takes to its delegate, and only what comes
// from the active paired phone: the salt and the model shape what the wrist
// suggests, so another device the relay knows may not set them.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/relay/rly_service.h"
#include "platform/value/value.h"

namespace messaging {

inline constexpr const char *kXKTikoClassAServiceName = "com.ovrin.private.fusel.rapidpad.classa";
inline constexpr const char *kXKTikoClassCServiceName = "com.ovrin.private.fusel.messages";

class XKRLYService : public platform::relay::RLYServiceDelegate,
                     public std::enable_shared_from_this<XKRLYService> {
  public:
    ~XKRLYService() override;

    const std::shared_ptr<platform::relay::RLYService> &classAService() const { return classA_; }
    const std::shared_ptr<platform::relay::RLYService> &classCService() const { return classC_; }
    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return queue_; }

    // Sends data as a request of the type's low 16 bits, priority 200, to
    // every device of the service or to the default paired device. NO after
    // the first failed send.
    bool sendProtobufDataTypeServiceFireAndForgetIncludeInactiveDevices(
        const platform::Bytes &data, uint32_t type, const std::shared_ptr<platform::relay::RLYService> &service,
        bool fireAndForget, bool includeInactiveDevices);
    // Sends the file as a resource with empty metadata to the default paired device.
    bool sendFileOnService(const std::string &path, const std::shared_ptr<platform::relay::RLYService> &service);

    // Whether the relay names the active paired phone by fromID.
    bool isFromActivePairedDevice(const std::string &fromID) const;

  protected:
    XKRLYService() = default;
    // Opens both services and makes the queue; false when the relay refuses
    // either (the error says why).
    bool init(platform::Error *error);

  private:
    std::shared_ptr<platform::relay::RLYService> classA_, classC_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
};

class XKTikoRLYServiceDelegate {
  public:
    virtual ~XKTikoRLYServiceDelegate() = default;
    virtual void didReceiveDeviceSalt(const platform::Bytes &salt) = 0;
    virtual void didReceiveQuilloryDataAtURL(const std::string &path) = 0;
    virtual void removeDynamicDictionaries() = 0;
};

class XKTikoRLYService : public XKRLYService {
  public:
    // Null, with the error, when the relay refuses a service.
    static std::shared_ptr<XKTikoRLYService> createWithDelegate(std::weak_ptr<XKTikoRLYServiceDelegate> delegate,
                                                                platform::Error *error = nullptr);

    std::shared_ptr<XKTikoRLYServiceDelegate> delegate() const { return delegate_.lock(); }

    void _receivedDeviceSaltMessage(const std::shared_ptr<platform::relay::RLYProtobuf> &message);
    void _receivedRemoveDynamicDictionariesMessage(const std::shared_ptr<platform::relay::RLYProtobuf> &message);
    void serviceAccountIncomingResourceAtURLFromIDContext(const Service &service, const Account &account,
                                                          const std::string &path, const std::string &fromID,
                                                          const Context &context) override;

  private:
    bool admits(const std::shared_ptr<platform::relay::RLYProtobuf> &message, const char *what) const;
    std::weak_ptr<XKTikoRLYServiceDelegate> delegate_;
};

}  // namespace messaging
