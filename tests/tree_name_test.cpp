// SPDX-License-Identifier: MIT
// How crstrip-tree's messages show a file name: every byte a terminal
// could take for a command, or that could reorder the line, as \ooo.
#include "tree_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(tree_name, escapes_every_terminal_control_and_nothing_else)
{
    struct name_case {
        const char *why;
        std::string name;
        const char *shown;
    } cases[] = {
        {"plain", "docs/read me.txt", "docs/read me.txt"},
        {"C0", std::string("a\0b\x01\t\n\x1b[2J\x1f", 11), "a\\000b\\001\\011\\012\\033[2J\\037"},
        {"DEL and a backslash", "a\x7f\\b", "a\\177\\134b"},
        {"C1 as raw bytes",
         "\x80x\x9b"
         "31m\x9f",
         "\\200x\\23331m\\237"},
        {"C1 in UTF-8",
         "\xc2\x80x\xc2\x9b"
         "31m\xc2\x9f",
         "\\302\\200x\\302\\23331m\\302\\237"},
        {"just past C1", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        {"bidirectional marks", "\xe2\x80\x8e\xe2\x80\x8f", "\\342\\200\\216\\342\\200\\217"},
        {"embeddings and overrides",
         "\xe2\x80\xaa\xe2\x80\xae"
         "txt.exe",
         "\\342\\200\\252\\342\\200\\256txt.exe"},
        {"isolates", "\xe2\x81\xa6\xe2\x81\xa9", "\\342\\201\\246\\342\\201\\251"},
        {"Arabic letter mark", "\xd8\x9c", "\\330\\234"},
        // U+200D, U+2010, U+2029, U+202F, U+2065, U+206A
        {"next to the controls",
         "\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"letters of other scripts", "\xd0\xb6\xe6\x96\x87\xf0\x9f\x98\x80",
         "\xd0\xb6\xe6\x96\x87\xf0\x9f\x98\x80"},
        {"cut short", "a\xe2\x80", "a\\342\\200"},
        {"a lone continuation byte", "\xa9", "\\251"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf\xc1\x9b", "\\300\\257\\340\\200\\257\\301\\233"},
        {"a surrogate", "\xed\xa0\x80", "\\355\\240\\200"},
        {"past U+10FFFF", "\xf4\x90\x80\x80\xf5\x80", "\\364\\220\\200\\200\\365\\200"},
        {"a lead byte before ASCII", "\xe2x", "\\342x"},
        {"C1 overlong is still escaped", "\xe0\x82\x9b", "\\340\\202\\233"},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string line = "x: ";
        append_name(line, c.name.data(), c.name.size());
        EXPECT_EQ(line, std::string("x: ") + c.shown);
    }
}

TEST(tree_name, stops_at_the_length_it_is_given)
{
    // A directory part is shown by its length alone, and a sequence it
    // cuts is not valid there.
    std::string line;
    append_name(line, "d\xc3\xa9/f", 2);
    EXPECT_EQ(line, "d\\303");
}

} // namespace
