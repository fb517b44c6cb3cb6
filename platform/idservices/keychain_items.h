#pragma once
// The ID services' secrets as generic-password items of their access group.

#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::idservices::detail {

bool storeSecret(const std::string &service, const std::string &account, const Bytes &secret, Error *error);
std::optional<Bytes> readSecret(const std::string &service, const std::string &account);

}  // namespace platform::idservices::detail
