#pragma once
// Objects to keyed-archive data and back, always by secure decoding against
// the classes the caller allows. Failures are logged and give nothing.

#include <optional>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/value/value.h"

namespace companion {

class TPSKeyedArchiverUtil {
  public:
    // Nothing for a null object or one that cannot be archived.
    static std::optional<platform::Bytes> archiveObject(const platform::runtime::Id &object);
    // Null for no data, or data whose objects are not all of the classes.
    static platform::runtime::Id unarchiveObjectOfClassesWithData(const std::vector<platform::runtime::Class *> &classes,
                                                                  const std::optional<platform::Bytes> &data);
};

}  // namespace companion
