// The peer name table: a chained hash table of 53 buckets mapping names to NameEntry.
// Hashing ignores letter case, matching does not.
#pragma once

#include <cstdint>

struct Peer;

struct NameEntry {
    char* name;                 // own copy, NUL-terminated
    std::int32_t search_match;  // set to 1 by the registration command
    Peer* peer;
};

struct NameNode {
    const char* key;  // the entry's own name
    NameEntry* value;
    NameNode* next;
};

struct NameTable {
    NameNode** buckets;
    std::uint32_t bucket_count;  // 53
    std::int32_t entry_count;
    std::uint32_t (*hash_fn)(const char*);
    int (*equal_fn)(const char*, const char*);
    void (*release_fn)(NameEntry*);
};

inline constexpr std::uint32_t kNameBuckets = 53;

// Builds a table, or null when memory runs short; every operation below takes a null
// table as one that stores and finds nothing.
NameTable* name_table_create();
// Releases the table and everything in it.
void name_table_destroy(NameTable* table);

std::uint32_t name_hash(const char* text);
// The table's key comparison. It answers like a comparison, not a predicate: 0 when the
// texts are identical, -1 otherwise, so `if (name_equal(a, b) == 0)` reads "equal".
int name_equal(const char* a, const char* b);
int name_insert(NameTable* table, const char* key, NameEntry* value);
NameEntry* name_lookup(const NameTable* table, const char* key);
int name_remove(NameTable* table, const char* key);
NameEntry* name_entry_create(NameTable* table, const char* name);
void name_entry_free(NameEntry* entry);
