#pragma once
// Persona domains: the launcher's per-user domains, in which a user's sync
// services run while that user is not in the foreground. Recorded only: the
// uids whose domain exists are kept in kPersonaDomainsFile under the data
// root (one property list, written whole and atomically, so another process
// reads them); nothing is launched in them here.

#include <cstdint>
#include <vector>

namespace platform::launch {

inline constexpr const char *kPersonaDomainsFile = "/var/db/launchd/persona-domains.plist";

// 0; EEXIST when the uid has a domain already, or the errno of a failed write.
int createPersonaDomain(uint32_t uid);
// 0 (the notify flag recorded with the last destruction); ESRCH when the
// uid has none, or the errno of a failed write.
int destroyPersonaDomain(uint32_t uid, bool notify);
// The uids with a domain, in order of creation.
std::vector<uint32_t> personaDomains();

}  // namespace platform::launch
