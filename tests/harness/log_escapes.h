// How text reaches the log: control characters as "#" and three octal
// digits per byte, as syslog daemons write them, and at most 1024 bytes, cut
// between characters and escapes. The program writes its own log text so,
// and the stand-in log library so writes every message it routes: one table
// of cases for both.
#ifndef TESSIVO_TEST_LOG_ESCAPES_H
#define TESSIVO_TEST_LOG_ESCAPES_H

#include <cstddef>
#include <ostream>
#include <string>

namespace log_escapes {

inline std::string repeated(std::size_t count, char c = 'a')
{
    return std::string(count, c);
}

struct EscapeCase {
    const char *name;
    std::string message;
    std::string logged;
};

inline void PrintTo(const EscapeCase &c, std::ostream *os)
{
    *os << c.name;
}

inline const EscapeCase cases[] = {
    {"c0_controls_up_to_1f", "a\x01" "b\x1f" "c d", "a#001b#037c d"},
    {"line_feed_tab_and_del", "x\ny\tz\x7f", "x#012y#011z#177"},
    {"printable_ascii_kept", " !~", " !~"},
    {"c1_controls", "\xc2\x80|\xc2\x85|\xc2\x9f", "#302#200|#302#205|#302#237"},
    {"latin_1_beyond_c1_kept", "\xc2\xa0\xc3\x80", "\xc2\xa0\xc3\x80"},
    {"line_and_paragraph_separators", "\xe2\x80\xa8|\xe2\x80\xa9", "#342#200#250|#342#200#251"},
    {"direction_embeddings_and_overrides", "\xe2\x80\xaa|\xe2\x80\xae", "#342#200#252|#342#200#256"},
    {"direction_isolates", "\xe2\x81\xa6|\xe2\x81\xa9", "#342#201#246|#342#201#251"},
    {"neighbours_of_the_escaped_kept", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x82\xac",
     "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x82\xac"},
    // Not UTF-8: each byte passes as it is.
    {"broken_sequences_kept", "\x85|\xe2\x80|\xc2", "\x85|\xe2\x80|\xc2"},
    // The cut: 1024 bytes at most, between characters and escapes.
    {"long_text_cut_at_1024_bytes", repeated(1030), repeated(1024)},
    {"escape_ending_at_1024_kept", repeated(1020) + "\x01" "b", repeated(1020) + "#001"},
    {"escape_across_the_cut_dropped", repeated(1021) + "\x01", repeated(1021)},
    {"character_ending_at_1024_kept", repeated(1022) + "\xc3\xa9z", repeated(1022) + "\xc3\xa9"},
    {"character_across_the_cut_dropped", repeated(1023) + "\xc3\xa9", repeated(1023)},
    {"four_byte_character_ending_at_1024_kept", repeated(1020) + "\xf0\x9f\x98\x80z",
     repeated(1020) + "\xf0\x9f\x98\x80"},
    {"four_byte_character_across_the_cut_dropped", repeated(1021) + "\xf0\x9f\x98\x80", repeated(1021)},
    {"c1_escape_ending_at_1024_kept", repeated(1016) + "\xc2\x85z", repeated(1016) + "#302#205"},
    {"c1_escape_across_the_cut_dropped", repeated(1017) + "\xc2\x85", repeated(1017)},
    {"separator_escape_ending_at_1024_kept", repeated(1012) + "\xe2\x80\xa8z", repeated(1012) + "#342#200#250"},
    {"separator_escape_across_the_cut_dropped", repeated(1013) + "\xe2\x80\xa8", repeated(1013)},
};

} // namespace log_escapes

#endif
