#pragma once
// Single account and certificate records of the account database, each
// operation one synchronous unit of work on the database queue.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace accounts {

using NameList = std::vector<std::string>;

bool __OvrinIDDBCopyOvrinIDs(NameList *names, std::optional<platform::Error> *error);
std::optional<platform::Value::Dictionary> __OvrinIDDBCopyFirstAccount(bool requireIdentifier);
bool __OvrinIDDBCopyAccount(const std::optional<std::string> &name, platform::Value::Dictionary *record,
                            std::optional<platform::Error> *error);
// Hands the stored record to `reader` on the database queue, uncopied; the
// reader must not call back into the database.
bool __OvrinIDDBReadAccount(const std::optional<std::string> &name,
                            const std::function<void(const platform::Value::Dictionary &)> &reader,
                            std::optional<platform::Error> *error);
bool __OvrinIDDBCopyOvrinIDForQVID(const std::optional<std::string> &identifier, std::string *name,
                                   std::optional<platform::Error> *error);
bool __OvrinIDDBAddAccount(const std::optional<std::string> &name, const std::optional<std::string> &identifier);
bool __OvrinIDDBRemoveAccountPassword(const std::optional<std::string> &name);
bool __OvrinIDDBUpdateAccount(const std::optional<std::string> &name, const platform::Value::Dictionary *changes,
                              bool markDirty);
bool __OvrinIDDBSetAccountValue(const std::optional<std::string> &name, const std::optional<std::string> &key,
                                const std::optional<platform::Value> &value, bool markDirty);
std::optional<platform::Value> __OvrinIDDBCopyAccountValue(const std::optional<std::string> &name,
                                                           const std::optional<std::string> &key);
bool __OvrinIDDBRemoveAccount(const std::optional<std::string> &name, std::optional<platform::Error> *error);
void __OvrinIDDBResetCertificateFetch(const std::optional<std::string> &name);
std::optional<NameList> __OvrinIDDBCopyDirtyOvrinIDs(bool clear, bool includeCertificates);
bool __OvrinIDDBAccountHasValidCertificate(const std::optional<std::string> &name);
bool __OvrinIDDBAccountHasCertificateToken(const std::optional<std::string> &name);

bool __OvrinIDDBCopyCertificateQVIDs(NameList *identifiers, std::optional<platform::Error> *error);
bool __OvrinIDDBSetCertificate(const std::optional<std::string> &identifier, const platform::Value::Dictionary *info);
// The whole record, keeping the stored one's creation date.
bool __OvrinIDDBStoreCertificateRecord(const std::optional<std::string> &identifier,
                                       const platform::Value::Dictionary &record);
bool __OvrinIDDBSetCertificateValue(const std::optional<std::string> &identifier, const std::optional<std::string> &key,
                                    const std::optional<platform::Value> &value, bool markDirty);
bool __OvrinIDDBCopyCertificate(const std::optional<std::string> &identifier, platform::Value::Dictionary *record);
// As __OvrinIDDBReadAccount, for a certificate record.
bool __OvrinIDDBReadCertificate(const std::optional<std::string> &identifier,
                                const std::function<void(const platform::Value::Dictionary &)> &reader);
bool __OvrinIDDBRemoveCertificate(const std::optional<std::string> &identifier);
bool __OvrinIDDBCertificateIsValid(const std::optional<std::string> &identifier);

}  // namespace accounts
