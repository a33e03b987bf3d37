// Command 22, the device search, and the hooks of the gateway's UDP endpoints: the
// periodic announcement of each local address and the ageing of the pending search.
#pragma once

#include <cstdint>

#include "core/connection.h"
#include "gateway/gateway.h"
#include "wire/codes.h"
#include "wire/limits.h"

struct Peer;

inline constexpr int kSearchSendAttempts = 3;

// No search pending.
void search_clear(SearchState* search);

// Searches are a person's action, and each one makes the gateway send a datagram from
// every local address to an address of the sender's choosing; so they are rationed, per
// TCP peer and per UDP endpoint: one every kSearchIntervalMs on average, with a burst of
// kSearchBurst at once. A subnet scan of 254 addresses still ends within a minute. What
// is beyond the ration is dropped and counted (GatewayTotals::searches_held_back).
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
// Gateway::search_console.
ConsoleVerdict console_quota_take(ConsoleQuota* quota, std::uint64_t now);

void search_devices(Peer* peer, std::uint32_t code, std::uint32_t length, char* text);
void* endpoint_open(Connection* connection, const void* descriptor, std::int32_t* timer_ms);
int endpoint_tick(Connection* connection, InputView* view);
