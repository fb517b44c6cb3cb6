#pragma once
// The metrics library's records of a chunked-storage media transfer:
// chunking, upload and download requests, errors, HTTP exchanges and TCP
// statistics. A record holds the fields of its kind, set by name, and its
// child lists; a field never set stays absent, so the submitted record
// leaves it out.
//
// On the wire a record is a protocol-buffer message: field n is the n-th of
// fieldNames() (from 1), a signed integer as a varint, an unsigned one as a
// fixed 64-bit word, a truth value as a fixed 32-bit word and a text as
// bytes; child list k (from 1) is field kTransferListFieldBase + k, one
// embedded record per member, in order. A submitted tree is wrapped with the
// outer record's class name (field 1) and the record (field 2).

#include <map>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/object.h"
#include "platform/runtime/registration.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::analytics {

class TransferMetricsRecord : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TransferMetricsRecord, runtime::QFObject)

    // A child list: its name and the class of its members.
    struct ListKind {
        const char *name;
        runtime::Class *(*memberClass)();
    };

    // False (and nothing set) for a name that is no field of this kind.
    bool setValueForKey(std::string_view key, Value value);
    // Absent while unset.
    std::optional<Value> field(std::string_view key) const;
    // False (and nothing added) for a list this kind lacks, a null member or
    // one of another kind.
    bool addMember(std::string_view list, runtime::Id member);
    const std::vector<runtime::Id> &members(std::string_view list) const;

    virtual const std::vector<std::string_view> &fieldNames() const;
    virtual const std::vector<ListKind> &listKinds() const;

  private:
    std::map<std::string, Value, std::less<>> fields_;
    std::map<std::string, std::vector<runtime::Id>, std::less<>> lists_;
};

#define PLATFORM_TRANSFER_RECORD(Name)                                         \
    class Name : public TransferMetricsRecord {                                \
      public:                                                                  \
        PLATFORM_RUNTIME_CLASS(Name, TransferMetricsRecord)                    \
        const std::vector<std::string_view> &fieldNames() const override;      \
        const std::vector<ListKind> &listKinds() const override;               \
    };

PLATFORM_TRANSFER_RECORD(OWDCHKSChunkingInfo)
PLATFORM_TRANSFER_RECORD(OWDCHKSPutRequestInfo)
PLATFORM_TRANSFER_RECORD(OWDCHKSGetRequestInfo)
PLATFORM_TRANSFER_RECORD(OWDCHKSError)
PLATFORM_TRANSFER_RECORD(OWDCHKSHttpInfo)
PLATFORM_TRANSFER_RECORD(OWDCHKSTcpInfo)

#undef PLATFORM_TRANSFER_RECORD

// The metric that submitted records go under.
inline constexpr uint32_t kTransferMetricsMetricId = 0x00B40001;
inline constexpr uint32_t kTransferListFieldBase = 100;

Bytes encodedTransferRecord(const TransferMetricsRecord &record);
// A record of the class (a transfer record class) read back with its
// children; null for bytes that do not decode as one.
std::shared_ptr<TransferMetricsRecord> decodedTransferRecord(runtime::Class *recordClass,
                                                             std::span<const uint8_t> data);
// Submits the record and its children through the analytics store.
void submitTransferRecord(const TransferMetricsRecord &record);
// Every record tree submitted so far that decodes (after analytics::flush()).
std::vector<std::shared_ptr<TransferMetricsRecord>> submittedTransferRecords(Error *error = nullptr);

// The TCP record's fields in order: the statistics' name, the record's field
// name (camel case), the argument type and its printf format.
#define PLATFORM_TCP_INFO_FIELDS(X)                                              \
    X(tcpi_state, tcpiState, uint16_t, "%hu")                                    \
    X(tcpi_options, tcpiOptions, uint16_t, "%hu")                                \
    X(tcpi_snd_wscale, tcpiSndWscale, uint16_t, "%hu")                           \
    X(tcpi_rcv_wscale, tcpiRcvWscale, uint16_t, "%hu")                           \
    X(tcpi_flags, tcpiFlags, uint32_t, "%u")                                     \
    X(tcpi_rto, tcpiRto, uint32_t, "%u")                                         \
    X(tcpi_snd_mss, tcpiSndMss, uint32_t, "%u")                                  \
    X(tcpi_rcv_mss, tcpiRcvMss, uint32_t, "%u")                                  \
    X(tcpi_rttcur, tcpiRttcur, uint32_t, "%u")                                   \
    X(tcpi_srtt, tcpiSrtt, uint32_t, "%u")                                       \
    X(tcpi_rttvar, tcpiRttvar, uint32_t, "%u")                                   \
    X(tcpi_rttbest, tcpiRttbest, uint32_t, "%u")                                 \
    X(tcpi_snd_ssthresh, tcpiSndSsthresh, uint32_t, "%u")                        \
    X(tcpi_snd_cwnd, tcpiSndCwnd, uint32_t, "%u")                                \
    X(tcpi_rcv_space, tcpiRcvSpace, uint32_t, "%u")                              \
    X(tcpi_snd_wnd, tcpiSndWnd, uint32_t, "%u")                                  \
    X(tcpi_snd_nxt, tcpiSndNxt, uint32_t, "%u")                                  \
    X(tcpi_rcv_nxt, tcpiRcvNxt, uint32_t, "%u")                                  \
    X(tcpi_last_outif, tcpiLastOutif, int32_t, "%d")                             \
    X(tcpi_snd_sbbytes, tcpiSndSbbytes, uint32_t, "%u")                          \
    X(tcpi_txpackets, tcpiTxpackets, uint64_t, "%llu")                           \
    X(tcpi_txbytes, tcpiTxbytes, uint64_t, "%llu")                               \
    X(tcpi_txretransmitbytes, tcpiTxretransmitbytes, uint64_t, "%llu")           \
    X(tcpi_txunacked, tcpiTxunacked, uint64_t, "%llu")                           \
    X(tcpi_rxpackets, tcpiRxpackets, uint64_t, "%llu")                           \
    X(tcpi_rxbytes, tcpiRxbytes, uint64_t, "%llu")                               \
    X(tcpi_rxduplicatebytes, tcpiRxduplicatebytes, uint64_t, "%llu")             \
    X(tcpi_rxoutoforderbytes, tcpiRxoutoforderbytes, uint64_t, "%llu")           \
    X(tcpi_snd_bw, tcpiSndBw, uint64_t, "%llu")                                  \
    X(tcpi_synrexmits, tcpiSynrexmits, int8_t, "%hhd")                           \
    X(tcpi_unused1, tcpiUnused1, int8_t, "%hhd")                                 \
    X(tcpi_unused2, tcpiUnused2, uint16_t, "%hu")                                \
    X(tcpi_cell_rxpackets, tcpiCellRxpackets, uint64_t, "%llu")                  \
    X(tcpi_cell_rxbytes, tcpiCellRxbytes, uint64_t, "%llu")                      \
    X(tcpi_cell_txpackets, tcpiCellTxpackets, uint64_t, "%llu")                  \
    X(tcpi_cell_txbytes, tcpiCellTxbytes, uint64_t, "%llu")                      \
    X(tcpi_wifi_rxpackets, tcpiWifiRxpackets, uint64_t, "%llu")                  \
    X(tcpi_wifi_rxbytes, tcpiWifiRxbytes, uint64_t, "%llu")                      \
    X(tcpi_wifi_txpackets, tcpiWifiTxpackets, uint64_t, "%llu")                  \
    X(tcpi_wifi_txbytes, tcpiWifiTxbytes, uint64_t, "%llu")

}  // namespace platform::analytics
