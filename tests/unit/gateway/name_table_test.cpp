/*
 * Exercises the gateway's name table through its public calls: name_equal, name_entry_create
 * (which allocates an entry, copies the name and inserts it), name_lookup, name_remove,
 * name_insert, and the table's own create and destroy. Most tests use the fixture's fresh
 * gateway_.names and check entry_count after each change, so a refused or failed call must leave
 * both the count and the lookups as they were. Allocation failures are injected with
 * zv_alloc_fail_after, which counts allocations from zero and is switched off with -1 before the
 * table is inspected.
 */
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/gateway/gateway_fixture.h"

namespace {

// name_equal reports a match as 0 and any difference, including letter case or a longer second
// name, as -1.
TEST(NameHash, EqualIsCaseSensitive) {
    EXPECT_EQ(name_equal("abc", "abc"), 0);
    EXPECT_EQ(name_equal("abc", "ABC"), -1);
    EXPECT_EQ(name_equal("abc", "abcd"), -1);
    EXPECT_EQ(name_equal("", ""), 0);
}

using NameTableTest = GatewayFixture;

// An entry made the way the table expects to release it.
NameEntry* make_entry(const char* text) {
    // Both allocations go through zv_calloc so that name_entry_free can release this entry, which
    // is never inserted into a table.
    auto* entry = static_cast<NameEntry*>(zv_calloc(sizeof(NameEntry)));
    entry->name = static_cast<char*>(zv_calloc(std::strlen(text) + 1));
    std::strcpy(entry->name, text);
    return entry;
}

// Far more names than buckets, of every shape (bytes above 0x7F, names differing only in
// letter case, long ones): each is found as itself and nothing else, and removing some
// leaves the others findable.
TEST_F(NameTableTest, ManyNamesAreStoredFoundAndRemovedEachAsItself) {
    // The string is split after \xff because "\xffb" would be read as a single hex escape that
    // takes the b as a digit.
    std::vector<std::string> names = {"",
                                      "\x80",
                                      "a\xff"
                                      "b",
                                      "Z",
                                      "z",
                                      "[",
                                      "{",
                                      "@",
                                      "`"};
    for (int i = 0; i < 200; ++i) {
        names.push_back("10.0." + std::to_string(i / 50) + "." + std::to_string(i) + ":" +
                        std::to_string(40000 + i));
    }
    names.push_back("ABC");
    names.push_back("abc");
    names.push_back("aBc");
    names.push_back("255.255.255.255:65535");
    std::vector<NameEntry*> entries;
    for (const std::string& name : names) {
        entries.push_back(name_entry_create(gateway_.names, name.c_str()));
        ASSERT_NE(entries.back(), nullptr) << name;
    }
    EXPECT_EQ(gateway_.names->entry_count, static_cast<std::int32_t>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(name_lookup(gateway_.names, names[i].c_str()), entries[i]) << names[i];
    }
    // Removes every even-indexed name, including the empty string at index 0, so the last loop can
    // expect nullptr for even i and the original entry for odd i.
    for (std::size_t i = 0; i < names.size(); i += 2) {
        EXPECT_EQ(name_remove(gateway_.names, names[i].c_str()), 0) << names[i];
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(name_lookup(gateway_.names, names[i].c_str()), i % 2 == 0 ? nullptr : entries[i])
            << names[i];
    }
}

TEST_F(NameTableTest, EntryCopiesNameAndLookupMatchesCase) {
    char name[] = "abc";
    NameEntry* entry = name_entry_create(gateway_.names, name);
    ASSERT_NE(entry, nullptr);
    // The entry holds its own copy of the name, not the caller's pointer.
    EXPECT_NE(entry->name, name);
    name[0] = 'x';  // the table must not depend on the caller's text
    EXPECT_STREQ(entry->name, "abc");
    EXPECT_EQ(entry->search_match, 0);
    EXPECT_EQ(entry->peer, nullptr);

    EXPECT_EQ(name_lookup(gateway_.names, "abc"), entry);
    EXPECT_EQ(name_lookup(gateway_.names, "ABC"), nullptr);
    EXPECT_EQ(name_lookup(gateway_.names, "ab"), nullptr);
    EXPECT_EQ(gateway_.names->entry_count, 1);
}

TEST_F(NameTableTest, NamesDifferingInCaseShareABucketAsDifferentKeys) {
    NameEntry* lower = name_entry_create(gateway_.names, "abc");
    NameEntry* upper = name_entry_create(gateway_.names, "ABC");
    ASSERT_NE(lower, nullptr);
    ASSERT_NE(upper, nullptr);
    EXPECT_EQ(name_lookup(gateway_.names, "abc"), lower);
    EXPECT_EQ(name_lookup(gateway_.names, "ABC"), upper);

    EXPECT_EQ(name_remove(gateway_.names, "ABC"), 0);
    EXPECT_EQ(name_lookup(gateway_.names, "ABC"), nullptr);
    EXPECT_EQ(name_lookup(gateway_.names, "abc"), lower);
    EXPECT_EQ(gateway_.names->entry_count, 1);
}

TEST_F(NameTableTest, TakenNameIsRefusedAndTableUnchanged) {
    NameEntry* first = name_entry_create(gateway_.names, "10.0.0.5:700");
    ASSERT_NE(first, nullptr);
    // A second create under a taken name returns nullptr rather than replacing the entry or adding
    // a duplicate.
    EXPECT_EQ(name_entry_create(gateway_.names, "10.0.0.5:700"), nullptr);
    EXPECT_EQ(name_lookup(gateway_.names, "10.0.0.5:700"), first);
    EXPECT_EQ(gateway_.names->entry_count, 1);
}

TEST_F(NameTableTest, RemoveByOwnNameReleasesEverything) {
    NameEntry* entry = name_entry_create(gateway_.names, "10.0.0.5:700");
    ASSERT_NE(entry, nullptr);
    // The key is freed along with the entry; the sanitizer catches any later read of it.
    EXPECT_EQ(name_remove(gateway_.names, entry->name), 0);
    EXPECT_EQ(gateway_.names->entry_count, 0);
    EXPECT_EQ(name_lookup(gateway_.names, "10.0.0.5:700"), nullptr);
}

TEST_F(NameTableTest, RemovingAnAbsentNameChangesNothing) {
    ASSERT_NE(name_entry_create(gateway_.names, "abc"), nullptr);
    EXPECT_EQ(name_remove(gateway_.names, "abd"), -1);
    EXPECT_EQ(name_remove(gateway_.names, "ABC"), -1);  // same bucket, other key
    EXPECT_EQ(gateway_.names->entry_count, 1);
}

TEST_F(NameTableTest, NullArgumentsAreRefused) {
    NameEntry* entry = make_entry("x");
    // Each null argument is refused and entry_count stays 0. The test frees the hand-made entry
    // itself because the table never took it.
    EXPECT_EQ(name_insert(gateway_.names, nullptr, entry), -1);
    EXPECT_EQ(name_insert(gateway_.names, "x", nullptr), -1);
    EXPECT_EQ(name_lookup(gateway_.names, nullptr), nullptr);
    EXPECT_EQ(name_remove(gateway_.names, nullptr), -1);
    EXPECT_EQ(name_entry_create(gateway_.names, nullptr), nullptr);
    EXPECT_EQ(gateway_.names->entry_count, 0);
    name_entry_free(entry);
    name_entry_free(nullptr);
}

TEST_F(NameTableTest, EntryCreationFailsCleanlyAtEachAllocation) {
    // 0: the entry, 1: the name copy, 2: the chain node.
    for (int failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        zv_alloc_fail_after(failing);
        // Whichever allocation fails, create returns nullptr, and once failures are off neither a
        // lookup nor the count shows a partial entry.
        EXPECT_EQ(name_entry_create(gateway_.names, "abc"), nullptr);
        zv_alloc_fail_after(-1);
        EXPECT_EQ(name_lookup(gateway_.names, "abc"), nullptr);
        EXPECT_EQ(gateway_.names->entry_count, 0);
    }
    // No failed attempt left the name taken, so a normal create now succeeds.
    EXPECT_NE(name_entry_create(gateway_.names, "abc"), nullptr);
}

TEST_F(NameTableTest, AbsentTableStoresAndFindsNothing) {
    NameEntry* entry = make_entry("x");
    // With a null table every call refuses, and the entry remains the caller's to free.
    EXPECT_EQ(name_insert(nullptr, entry->name, entry), -1);
    EXPECT_EQ(name_lookup(nullptr, "x"), nullptr);
    EXPECT_EQ(name_remove(nullptr, "x"), -1);
    EXPECT_EQ(name_entry_create(nullptr, "x"), nullptr);
    name_entry_free(entry);
}

TEST_F(NameTableTest, CreationFailureLeavesTableAbsent) {
    for (int failing = 0; failing < 2; ++failing) {  // the record, then the buckets
        SCOPED_TRACE(failing);
        zv_alloc_fail_after(failing);
        EXPECT_EQ(name_table_create(), nullptr);
        zv_alloc_fail_after(-1);
    }
    // This table belongs to no gateway, so the test destroys it itself.
    NameTable* table = name_table_create();
    EXPECT_NE(table, nullptr);
    name_table_destroy(table);
}

// A gateway whose name table could not be made says so instead of refusing every client.
TEST(GatewaySetupTest, InitFailsWithoutANameTableAndClosesCleanly) {
    Gateway gateway;
    // When the first allocation fails, gateway_init returns -1 and leaves names null.
    zv_alloc_fail_after(0);
    EXPECT_EQ(gateway_init(&gateway), -1);
    zv_alloc_fail_after(-1);
    EXPECT_EQ(gateway.names, nullptr);
    // gateway_close must accept a gateway whose init failed, and the same struct can then be
    // initialised again.
    gateway_close(&gateway);
    ASSERT_EQ(gateway_init(&gateway), 0);
    EXPECT_NE(gateway.names, nullptr);
    gateway_close(&gateway);
}

}  // namespace
