// The status snapshot: one JSON document of what the gateway is doing, made from the
// counters the loop, the connections and the gateway keep (docs/status.md lists every
// field and its unit).
#pragma once

#include "core/loop.h"
#include "gateway/status_channel.h"

// Room that holds the largest document: 64 connections with every text at its longest
// and every byte of it escaped, and the working directory's path. The channel hands out
// no more than that.
inline constexpr int kStatusSnapshotCapacity = kStatusDocumentCapacity;

// Writes the document, a newline at its end, into out: its length, or -1 when it did not
// fit into size bytes. The loop's app is the Gateway.
int status_snapshot_write(const LoopState* loop, char* out, int size);
// The same for the status channel: arg is the loop.
int status_snapshot_write_for(void* loop, char* out, int size);

// The status line for the service manager: "3 devices, 2 observers, 1 other peer,
// 2 endpoints, 1.2 k frames/s" (kinds of peer that are not there are left out).
// frames_per_s is the rate since the last line.
void service_status_line(const LoopState* loop, double frames_per_s, char* out, int size);
