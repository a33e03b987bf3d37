// The services a gateway is made of, each with a record of its own. The gateway's own
// services (the relay, the peers, the status channel...) are records in Gateway; the
// commands' services live above this layer, so the gateway knows them only as entries
// here: a key, the record and the function that writes the record's totals into the
// status snapshot. The program registers them; a command finds its record through its
// key, and the snapshot writes every service's totals in the order they were registered.
#pragma once

#include <cstdint>

struct StatusOut;

// Writes the record's totals into the snapshot's "totals" object (status_out_count).
using StatusTotalsFn = void (*)(const void* record, StatusOut* out);

// One per service, defined by the service: its address is what identifies it.
struct ServiceKey {
    const char* name;
};

struct ServiceEntry {
    const ServiceKey* key;
    void* record;
    StatusTotalsFn write_totals;  // null: the service shows no totals
};

inline constexpr int kMaxServices = 4;

// Fixed room: registering a service never allocates.
struct ServiceList {
    ServiceEntry entries[kMaxServices];
    int count;
};

// Adds a service: 0, or -1 (nothing changed) when its key is registered already or the
// list is full.
int services_add(ServiceList* list, const ServiceKey* key, void* record,
                 StatusTotalsFn write_totals);
// The record registered under key, or null when there is none.
void* services_find(const ServiceList* list, const ServiceKey* key);

// The snapshot's writer, as the services see it: one named count in the totals object.
void status_out_count(StatusOut* out, const char* name, std::uint64_t value);
