#include "software/extensions/ex_error.h"

namespace software {

platform::Error EXMakeError(int64_t code, std::optional<std::string> message) {
    if (!message) return platform::Error(kEXErrorDomain, code);
    return platform::Error::make(kEXErrorDomain, code, std::move(*message));
}

}  // namespace software
