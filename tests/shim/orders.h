// SPDX-License-Identifier: MIT
// The orders a test gives a preloaded shim, in one variable:
//   SHIM_ORDERS=ORDER[,ORDER...]
// where ORDER is NAME (every time), NAME@N (the Nth time alone, as the shim
// counts them) or NAME=VALUE (a value without a comma). Free text, such as
// a shell command or a path, goes in a variable SHIM_... of its own.
#ifndef CRSTRIP_SHIM_ORDERS_H
#define CRSTRIP_SHIM_ORDERS_H

#include <cstdlib>
#include <cstring>
#include <string_view>

// What follows NAME in the next order given it ("", "@N" or "=VALUE"),
// from `cursor` on, which it moves past that order; false once there is
// no more.
inline bool next_order(const char *name, const char *&cursor, std::string_view &rest)
{
    const std::size_t length = std::strlen(name);
    while (cursor && *cursor) {
        const char *end = std::strchr(cursor, ',');
        const std::string_view order(cursor, end ? static_cast<std::size_t>(end - cursor)
                                                 : std::strlen(cursor));
        cursor = end ? end + 1 : nullptr;
        if (order.compare(0, length, name) == 0 &&
            (order.size() == length || order[length] == '@' || order[length] == '=')) {
            rest = order.substr(length);
            return true;
        }
    }
    return false;
}

// The whole number that `digits` spells, or -1.
inline long order_number(std::string_view digits)
{
    long n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return digits.empty() ? -1 : n;
}

// Whether NAME is ordered this time: `counted` is how many times there
// have been, this one included (0 where the shim does not count them).
inline bool ordered(const char *name, int counted = 0)
{
    const char *cursor = std::getenv("SHIM_ORDERS");
    std::string_view rest;
    while (next_order(name, cursor, rest))
        if (rest.empty() || (rest[0] == '@' && order_number(rest.substr(1)) == counted))
            return true;
    return false;
}

// VALUE of the order NAME=VALUE; null where none is given.
inline std::string_view order_value(const char *name)
{
    const char *cursor = std::getenv("SHIM_ORDERS");
    std::string_view rest;
    while (next_order(name, cursor, rest))
        if (!rest.empty() && rest[0] == '=')
            return rest.substr(1);
    return {};
}

#endif
