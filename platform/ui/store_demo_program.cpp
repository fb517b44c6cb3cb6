// The demo program a store set the device up with. The store demo keeps it
// in its preferences; anything there that is not a program number counts
// as none.

#include "platform/prefs/prefs.h"
#include "platform/storedemo/store_demo.h"
#include "platform/ui/application.h"

namespace platform::ui {

int64_t UIApplication::runningInStoreDemoModeFProgramNumber() const {
    const auto number =
        prefs::copyValue(storedemo::kStoreDemoDomain, storedemo::kStoreDemoProgramNumberKey).asInt();
    if (!number || *number < 0 || *number >= storedemo::kStoreDemoProgramNumberNotFound)
        return storedemo::kStoreDemoProgramNumberNotFound;
    return *number;
}

}  // namespace platform::ui
