// The device search: command 22, its record, and the hooks of the gateway's UDP
// endpoints: the periodic announcement of each local address and the ageing of the
// pending search.
#pragma once

#include <cstdint>

#include "core/connection.h"
#include "gateway/command_table.h"
#include "gateway/peer_record.h"
#include "gateway/services.h"
#include "net/address_book.h"
#include "wire/codes.h"
#include "wire/limits.h"

struct Gateway;

inline constexpr int kSearchSendAttempts = 3;
inline constexpr int kSearchTargetSize = 20;  // 19 characters and a NUL

// The pending device search, shared by every endpoint.
struct SearchState {
    char search_target[kSearchTargetSize];  // empty: no search pending
    std::int32_t search_age;                // endpoint ticks since the last search
};

// A console line's ration (see console_quota_take): when the last lines were printed.
inline constexpr std::uint32_t kConsoleLinesPerWindow = 10;
struct ConsoleQuota {
    std::uint64_t printed_at[kConsoleLinesPerWindow];  // ticks of the last lines, a ring
    std::uint32_t used;                                // slots of the ring filled so far
    std::uint32_t next;                                // the slot the next line takes
    std::uint64_t held;                                // lines not printed since the ration ran out
    std::uint64_t held_total;                          // lines not printed in the whole run
};

// The search's counts of the whole run, for the status snapshot.
struct SearchTotals {
    std::uint64_t searches;            // device searches run
    std::uint64_t searches_held_back;  // dropped: beyond a ration, or a datagram's second
    std::uint64_t send_failures;       // announcements the system refused to send
};

// The device search's record. A TCP peer's ration is in its Peer; the searches that
// arrive as datagrams are rationed per endpoint, by its address slot, which outlives a
// reopened endpoint.
struct DeviceSearch {
    SearchState pending;
    SearchRation endpoint_rations[kLocalAddressSlots];
    ConsoleQuota console;  // the refused sends' console lines
    SearchTotals totals;
};

// The search's key in the gateway's services.
extern const ServiceKey kDeviceSearchService;

// No search pending, the rations full, nothing counted.
void device_search_init(DeviceSearch* search);
// The record the program registered with the gateway, or null.
DeviceSearch* device_search_of(const Gateway* gateway);
// The pending search's target ("" when none, or when the gateway has no search).
const char* device_search_target(const Gateway* gateway);
// The search's status contributor: record is its DeviceSearch.
void device_search_write_totals(const void* record, StatusOut* out);

// No search pending.
void search_clear(SearchState* search);

// Searches are a person's action, and each one makes the gateway send a datagram from
// every local address to an address of the sender's choosing; so they are rationed, per
// TCP peer and per UDP endpoint: one every kSearchIntervalMs on average, with a burst of
// kSearchBurst at once. A subnet scan of 254 addresses still ends within a minute. What
// is beyond the ration is dropped and counted (SearchTotals::searches_held_back).
inline constexpr std::uint64_t kSearchIntervalMs = 200;
inline constexpr std::uint64_t kSearchBurst = 10;
// Takes one search from the ration at tick now (milliseconds); false when it is spent.
bool search_ration_take(SearchRation* ration, std::uint64_t now);

// The search's console line is rationed: a flood of failing searches must not flood the
// journal behind standard output. Any kConsoleWindowMs holds at most kConsoleLinesPerWindow
// lines (a sliding window over the times the last lines were printed); every line beyond
// is counted instead. The next line printed says first how many were held back, in one
// line of its own that counts like any other, so it is printed only when both fit.
inline constexpr std::uint64_t kConsoleWindowMs = 10000;
struct ConsoleVerdict {
    bool print;                // print the line
    std::uint64_t held_count;  // when not 0, first say that this many were not printed
};
// Takes one line's place at tick now (milliseconds). The search's own ration is
// DeviceSearch::console.
ConsoleVerdict console_quota_take(ConsoleQuota* quota, std::uint64_t now);

// From a client or a datagram; a datagram's held-back search is only counted.
void search_devices(const FrameSender* sender, std::uint32_t code, std::uint32_t length,
                    char* text);
void* endpoint_open(Connection* connection, const void* descriptor, std::int32_t* timer_ms);
int endpoint_tick(Connection* connection, InputView* view);
