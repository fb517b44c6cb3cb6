// callrelayd: the wrist's copy of the phone's voicemail, kept in step by
// the voicemail sync and served over com.ovrin.tikophone.server.

#include "platform/launch/daemon_frame.h"
#include "platform/notify/named.h"
#include "telephony/voicemail/general_log.h"
#include "telephony/voicemail/telephony_utilities.h"
#include "telephony/voicemail/voicemail_service.h"

int main(int argc, char **argv) {
    if (argc > 0) telephony::TPHSetProcessName(argv[0]);
    platform::launch::DaemonFrame frame("callrelayd");
    frame.setLogHandle("com.ovrin.CallsApp", "general");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto db = telephony::TPHMutableVoicemailDb::sharedInstance();
        auto peers = std::make_shared<telephony::TikoTelephonyUtilitiesSubscriber>();
        auto delegate = std::make_shared<telephony::VoicemailStoreDelegate>(db, peers);
        delegate->setNotifier(std::make_shared<telephony::TPHVoicemailNotifier>(delegate));
        auto replication = telephony::VoicemailQuibReplication::create(db, nullptr, delegate);
        replication->_registerForNotifications();

        auto listener = daemon.listen(telephony::kVoicemailServiceName, "com.ovrin.tikophone.server", error);
        if (!listener) return false;
        listener->setEventHandler(telephony::VoicemailServiceListenerHandler({db, replication}, peers));
        listener->activate();
        platform::notify::post(telephony::TikoVMDatabaseAvailableNotification);
        daemon.atStop([listener, replication, delegate, peers] { listener->cancel(); });
        return true;
    });
}
