// The status snapshot: one JSON document of what the gateway is doing, made from the
// counters the loop, the connections and the gateway keep (docs/status.md lists every
// field and its unit).
#pragma once

#include "core/loop.h"

// Room that holds the largest document: 64 connections with every text at its longest
// and every byte of it escaped, and the working directory's path.
inline constexpr int kStatusSnapshotCapacity = 128 * 1024;

// Writes the document, a newline at its end, into out: its length, or -1 when it did not
// fit into size bytes. The loop's app is the Gateway.
int status_snapshot_write(const LoopState* loop, char* out, int size);
