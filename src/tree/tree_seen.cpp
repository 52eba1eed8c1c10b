// SPDX-License-Identifier: MIT
#include "tree_seen.h"

#include <cstdint>
#include <vector>

namespace {

// Open addressing in a table sized once for the run: no allocation per
// file. A forgotten file's slot stays as a tombstone, so that the entries
// after it are found.
enum slot_state : unsigned char { slot_empty, slot_used, slot_forgotten };
struct seen_slot {
    file_id id;
    file_birth birth;
    slot_state state;
};
std::vector<seen_slot> seen_table(64);
std::size_t seen_count = 0; // used and forgotten slots

std::size_t start_of(const std::vector<seen_slot> &table, const file_id &id)
{
    return static_cast<std::size_t>((static_cast<std::uint64_t>(id.ino) * 0x9e3779b97f4a7c15u ^
                                     static_cast<std::uint64_t>(id.dev)) >>
                                    7) &
           (table.size() - 1);
}

// The slot holding id, or the empty slot that ends its probe.
std::size_t slot_of(const std::vector<seen_slot> &table, const file_id &id)
{
    const std::size_t mask = table.size() - 1;
    std::size_t i = start_of(table, id);
    while (table[i].state != slot_empty && !(table[i].state == slot_used && table[i].id == id))
        i = (i + 1) & mask;
    return i;
}

void size_seen_table(std::size_t count)
{
    std::size_t size = seen_table.size();
    while (size < 2 * count)
        size *= 2;
    if (size == seen_table.size())
        return;
    std::vector<seen_slot> table(size);
    seen_count = 0;
    for (const seen_slot &s : seen_table) {
        if (s.state == slot_used) {
            table[slot_of(table, s.id)] = s;
            ++seen_count;
        }
    }
    seen_table.swap(table);
}

} // namespace

void seen_reserve(std::size_t count)
{
    size_seen_table(2 * count);
}

bool seen_before(const file_id &id, const file_birth &birth)
{
    const seen_slot &s = seen_table[slot_of(seen_table, id)];
    return s.state == slot_used && s.birth == birth;
}

void seen_remember(const file_id &id, const file_birth &birth)
{
    size_seen_table(seen_count + 1);
    seen_slot &s = seen_table[slot_of(seen_table, id)];
    if (s.state != slot_used)
        ++seen_count;
    s = seen_slot{id, birth, slot_used};
}

void seen_forget(const file_id &id)
{
    seen_slot &s = seen_table[slot_of(seen_table, id)];
    if (s.state == slot_used)
        s.state = slot_forgotten;
}
