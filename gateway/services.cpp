/*
 * Registers services into a fixed array and finds a record by a linear search over it.
 */
#include "gateway/services.h"

int services_add(ServiceList* list, const ServiceKey* key, void* record,
                 StatusTotalsFn write_totals) {
    if (key == nullptr || list->count >= kMaxServices || services_find(list, key) != nullptr) {
        return -1;
    }
    list->entries[list->count++] = {key, record, write_totals};
    return 0;
}

void* services_find(const ServiceList* list, const ServiceKey* key) {
    for (int i = 0; i < list->count; ++i) {
        // Keys match by address, not by name, so two keys with equal names stay distinct.
        if (list->entries[i].key == key) return list->entries[i].record;
    }
    return nullptr;
}
