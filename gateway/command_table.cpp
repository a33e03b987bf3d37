/*
 * Keeps the command rows in one zv_realloc-grown array sorted by code. register_commands first
 * checks whether any code of the batch is new, grows the array by a whole batch only then, and
 * inserts each new row in sorted position, using find_command's binary search to skip codes
 * already present.
 */
#include "gateway/command_table.h"

#include "core/alloc.h"

int register_commands(CommandTable* table, const CommandEntry* rows) {
    CommandTable& commands = *table;
    bool missing = false;
    // Stops at the first code not found; when all are present, nothing is allocated and 0 is
    // returned.
    for (int r = 0; r < kCommandBatchSize && !missing; ++r) {
        missing = find_command(table, rows[r].code) < 0;
    }
    if (!missing) return 0;
    std::int32_t n = commands.count;
    // Grows by a full batch of eight, enough for any number of new rows; on failure the old rows
    // and count are untouched.
    auto* grown = static_cast<CommandEntry*>(zv_realloc(
        commands.rows, static_cast<std::size_t>(n + kCommandBatchSize) * sizeof(CommandEntry)));
    if (grown == nullptr) return -1;
    commands.rows = grown;

    int added = 0;
    for (int r = 0; r < kCommandBatchSize; ++r) {
        // Searched against the growing table, so a code repeated within one batch keeps
        // its first row.
        if (find_command(table, rows[r].code) >= 0) continue;
        std::int32_t p = commands.count;
        // Shifts larger codes up one slot; an equal code cannot be met, because find_command has
        // already ruled it out.
        while (p > 0 && rows[r].code < commands.rows[p - 1].code) {
            commands.rows[p] = commands.rows[p - 1];
            --p;
        }
        commands.rows[p] = rows[r];
        ++commands.count;
        ++added;
    }
    return added;
}

int find_command(const CommandTable* table, std::uint32_t code) {
    const CommandTable& commands = *table;
    if (commands.count == 0) return -1;
    std::int32_t lo = 0;
    std::int32_t hi = commands.count - 1;
    for (;;) {
        // With codes {3, 5, 9} and 4 sought: mid 1 holds 5, so hi becomes 0; mid 0 holds 3 and lo
        // == hi, so the result is -1.
        std::int32_t mid = (lo + hi) / 2;
        std::uint32_t here = commands.rows[mid].code;
        if (here == code) return mid;
        if (lo == hi) return -1;
        if (code < here) {
            if (mid == lo) return -1;
            hi = mid - 1;
        } else {
            if (mid == hi) return -1;
            lo = mid + 1;
        }
    }
}

void free_commands(CommandTable* table) {
    zv_free(table->rows);
    *table = CommandTable{};
}
