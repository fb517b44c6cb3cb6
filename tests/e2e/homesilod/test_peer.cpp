// A client of the container manager for the end-to-end test: sends each
// request of the array in its first argument (a property list) through the
// container library and writes the replies, in order, to its second.

#include "platform/containers/containers.h"
#include "platform/value/plist.h"

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    auto requests = platform::plist::readFile(argv[1]);
    if (!requests || !requests->isArray()) return 3;
    platform::Value replies = platform::Value::array();
    for (const auto &request : *requests->asArray()) {
        uint64_t error = 0;
        auto reply = platform::containers::sendRequest(request, &error);
        replies.push(reply ? *reply : platform::Value(platform::Value::Dictionary{{"TransportError", platform::Value(error)}}));
    }
    return platform::plist::writeFileAtomically(argv[2], replies, platform::plist::Format::Xml) ? 0 : 4;
}
