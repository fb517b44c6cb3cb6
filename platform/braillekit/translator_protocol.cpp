#include "platform/braillekit/translator_protocol.h"

namespace platform::braillekit {

// Out of line, so the protocol's type information is in one place for the
// host and the bundles it loads.
SCROBrailleTranslatorProtocol::~SCROBrailleTranslatorProtocol() = default;

}  // namespace platform::braillekit
