// FastCGI records: what sequences of records make of the parser (events,
// the request in hand, its parameters and body, the records it answers
// with), fed whole and byte by byte, and the records the writer frames.
#include "records.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Bytes = std::string;

// The records, built here byte by byte, independently of the writer.

Bytes record(std::uint8_t type, std::uint16_t id, const Bytes &content, std::uint8_t padding = 0,
             std::uint8_t version = FCGI_VERSION_1)
{
    // The header has eight bytes: version, type, id, content length, padding length and a reserved
    // zero. Id and content length go high byte first, so id 0x1234 becomes 0x12, 0x34. The content
    // must not exceed 65535 bytes, since the length field would drop the higher bits.
    Bytes bytes{static_cast<char>(version),
                static_cast<char>(type),
                static_cast<char>(id >> 8),
                static_cast<char>(id & 0xff),
                static_cast<char>(content.size() >> 8),
                static_cast<char>(content.size() & 0xff),
                static_cast<char>(padding),
                0};
    // The padding is filled with a byte other than zero, so a parser that took it for content or
    // for the next header would give a visibly different outcome.
    return bytes + content + Bytes(padding, '\xa5');
}

Bytes be16(unsigned value)
{
    return {static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

// Sends the high half first: 0x0a0b0c0d becomes 0a 0b, then 0c 0d.
Bytes be32(std::uint32_t value)
{
    return be16(value >> 16) + be16(value & 0xffff);
}

Bytes begin(std::uint16_t id, unsigned role = FCGI_RESPONDER, std::uint8_t flags = 0,
            std::uint8_t padding = 0)
{
    // The content is two bytes of role, one of flags and five reserved, eight in all. The cases
    // with 7 and 9 bytes build their records directly, since this helper cannot make them.
    return record(FCGI_BEGIN_REQUEST, id, be16(role) + Bytes{static_cast<char>(flags)} + Bytes(5, '\0'),
                  padding);
}

// A name-value length: one byte, or four with the high bit set.
Bytes length(std::uint32_t value, bool four)
{
    // The short form holds values up to 127, because a set high bit marks the long form. 200
    // becomes 80 00 00 c8 in hexadecimal, and a value for the long form must fit 31 bits.
    return four ? be32(value | 0x80000000U) : Bytes{static_cast<char>(value)};
}

Bytes pair(const Bytes &name, const Bytes &value, bool four_name = false, bool four_value = false)
{
    // Both lengths come before the name and the value. pair("A", "b") gives 1, 1, 'A', 'b'. The
    // flags force the long form on a short string, as a sender may do, while a string over 127
    // bytes gets it regardless.
    return length(name.size(), four_name || name.size() > 127) +
           length(value.size(), four_value || value.size() > 127) + name + value;
}

// A stream as records of at most FCGI_CONTENT_MAX bytes, then its empty
// record with the given padding.
Bytes stream(std::uint8_t type, std::uint16_t id, const Bytes &content, std::uint8_t end_padding = 0)
{
    // Empty content skips the loop and leaves the closing record alone, which is how a request
    // without parameters or body is built. The padding goes on that closing record.
    Bytes bytes;
    for (std::size_t at = 0; at < content.size(); at += FCGI_CONTENT_MAX)
        bytes += record(type, id, content.substr(at, FCGI_CONTENT_MAX));
    return bytes + record(type, id, "", end_padding);
}

Bytes params(std::uint16_t id, const Bytes &pairs, std::uint8_t end_padding = 0)
{
    return stream(FCGI_PARAMS, id, pairs, end_padding);
}

Bytes body(std::uint16_t id, const Bytes &content)
{
    return stream(FCGI_STDIN, id, content);
}

// The two pairs take 20 and 17 bytes. The case that splits them cuts after byte 1, between the two
// lengths of the first pair, and after byte 10, inside the name REQUEST_METHOD. The declared
// length 2 agrees with the body "{}" that request() sends.
const Bytes POST = pair("REQUEST_METHOD", "POST") + pair("CONTENT_LENGTH", "2");

Bytes request(std::uint16_t id)
{
    return begin(id) + params(id, POST) + body(id, "{}");
}

Bytes end_request(std::uint16_t id, std::uint32_t app_status, std::uint8_t status)
{
    // The content is four bytes of application status, one of protocol status and three reserved.
    return record(FCGI_END_REQUEST, id, be32(app_status) + Bytes{static_cast<char>(status)} + Bytes(3, '\0'));
}

Bytes unknown_type(std::uint8_t type)
{
    // The answer goes out under the management id 0 and names the type that was not understood,
    // followed by seven reserved bytes.
    return record(FCGI_UNKNOWN_TYPE, 0, Bytes{static_cast<char>(type)} + Bytes(7, '\0'));
}

// What a caller does between feeds.
enum class Do { feed, take_body, end_request };
// bytes is read for a feed step only; the other two steps leave it empty.
struct Step {
    Do what;
    Bytes bytes;
};
Step feed(const Bytes &bytes)
{
    return {Do::feed, bytes};
}
const Step TAKE_BODY = {Do::take_body, ""};
const Step END_REQUEST = {Do::end_request, ""};

using E = FcgiEvent;
// The names looked up at each params_ended, and what they must give: one
// value per name and event, in turn.
struct Lookups {
    // These are bare pointers, so the strings must outlive the cases. The literals do, and so does
    // LONG_NAME, being a constant of the namespace.
    std::vector<const char *> names;
    // The values run through the names for the first event, then through them again for the next.
    // One name and two requests give two values, such as "POST", "GET". An empty optional means
    // that the lookup returned null.
    std::vector<std::optional<std::string>> values;
};

// Holds copies of the request's fields, since the parser they come from is freed before the
// comparison.
struct State {
    std::uint16_t id;
    bool keep_connection;
    bool params_ended;
    bool stdin_ended;
    std::uint64_t stdin_size;
    bool operator==(const State &) const = default;
};

// The fields with defaults come last, so a case can leave them out when it looks up no parameters,
// keeps no body and needs no other limit.
struct RecordCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<FcgiEvent> events;
    State state;               // after the last step
    Bytes output;              // everything queued to send
    Lookups params = {};
    Bytes kept = "";           // every body taken, then what is left
    std::size_t body_max = 64; // FCGI_STDIN bytes kept
};

// What one run made of the steps.
struct Outcome {
    // Has the same parts that a RecordCase expects, and its equality lets two runs of one case be
    // compared in a single step.
    std::vector<FcgiEvent> events;
    State state;
    Bytes output;
    std::vector<std::optional<std::string>> params;
    Bytes kept;
    bool operator==(const Outcome &) const = default;
};

// The array is released here once its bytes are copied. Null and an empty array both come back as
// an empty string, so the cases do not tell them apart.
Bytes take_body(FcgiParser *parser)
{
    GByteArray *taken = fcgi_parser_take_body(parser);
    if (taken == nullptr)
        return "";
    Bytes bytes(reinterpret_cast<const char *>(taken->data), taken->len);
    g_byte_array_unref(taken);
    return bytes;
}

// Feeds each step in pieces of at most `piece` bytes, again after every
// event, as a caller does; a failure ends the run.
Outcome run(const RecordCase &c, std::size_t piece)
{
    // Each run gets a parser of its own, so no state passes from the whole feed to the one byte by
    // byte.
    FcgiParser *parser = fcgi_parser_new(c.body_max);
    Outcome outcome;
    bool failed = false;
    for (const Step &step : c.steps) {
        if (failed)
            break;
        if (step.what == Do::take_body) {
            // Appended rather than assigned, so a body taken midway and what is left at the end
            // both count.
            outcome.kept += take_body(parser);
            continue;
        }
        if (step.what == Do::end_request) {
            fcgi_parser_end_request(parser);
            continue;
        }
        std::size_t at = 0;
        while (at < step.bytes.size() && !failed) {
            // With piece at SIZE_MAX this is the rest of the step, and with 1 a single byte.
            std::size_t size = std::min(piece, step.bytes.size() - at);
            // Starts out of range, so a feed that does not set it fails the check below.
            std::size_t taken = size + 1;
            FcgiEvent event = fcgi_parser_feed(
                parser, reinterpret_cast<const std::uint8_t *>(step.bytes.data()) + at, size, &taken);
            EXPECT_LE(taken, size);
            at += taken;
            // Asking for more is right only when the whole piece was consumed. The event is not
            // recorded, because how often it comes depends on the piece size and the two runs
            // would differ.
            if (event == E::need_more) {
                EXPECT_EQ(taken, size);
                continue;
            }
            // An event may stop the feed before the end of the piece. The loop then goes on from
            // the first byte not taken, so one step can bring several events.
            outcome.events.push_back(event);
            failed = event == E::failed;
            // Looked up at the event itself, as a later step may end this request or begin
            // another. The text is copied at once and does not rely on the parser keeping it.
            if (event == E::params_ended)
                for (const char *name : c.params.names) {
                    const char *found = fcgi_request_param(parser, name);
                    outcome.params.push_back(found != nullptr ? std::optional<std::string>(found)
                                                              : std::nullopt);
                }
        }
    }
    if (failed) {
        // Nothing more comes of a failed connection.
        std::size_t taken = 1;
        // The failure must persist and consume nothing. taken starts at 1, so the 0 checked next
        // must have been written by the call.
        EXPECT_EQ(fcgi_parser_feed(parser, reinterpret_cast<const std::uint8_t *>("\1\1"), 2, &taken),
                  E::failed);
        EXPECT_EQ(taken, 0U);
    }
    // The request is read without a null check, since the parser gives one even when none is in
    // hand. Its id is then 0, as in NONE.
    const FcgiRequest *request = fcgi_parser_request(parser);
    outcome.state = {request->id, request->keep_connection, request->params_ended,
                     request->stdin_ended, request->stdin_size};
    // Read in place and not released here, unlike a body that was taken. Nothing empties it during
    // the run, so it holds the answers to all the steps in order.
    GByteArray *output = fcgi_parser_output(parser);
    outcome.output.assign(reinterpret_cast<const char *>(output->data), output->len);
    // Comes after the state and output are read and before the parser is freed, so it picks up the
    // body that no step took.
    outcome.kept += take_body(parser);
    fcgi_parser_free(parser);
    return outcome;
}

// The request in hand, as far as it has come.
constexpr State NONE = {0, false, false, false, 0};
// These three belong to a request with id 1 and no keep-connection flag. Cases that differ spell
// out their state.
constexpr State BEGUN = {1, false, false, false, 0};
constexpr State PARAMS_ENDED = {1, false, true, false, 0};
// The size 2 is that of the body "{}", and it is counted even where none of the body is kept.
constexpr State ANSWERABLE = {1, false, true, true, 2};

const Lookups METHOD_AND_LENGTH = {{"REQUEST_METHOD", "CONTENT_LENGTH"}, {"POST", "2"}};

// The lengths 200 and 130 are above 127, so pair() writes both in four bytes. The parentheses
// matter: braces would make a string of two characters.
const Bytes LONG_VALUE(200, 'v');
const Bytes LONG_NAME(130, 'N');

// The fixed part is six bytes: one for the name's length, four for the value's and one for "A".
// The value's length is forced to four bytes so that this holds for short values too. size must be
// at least 6, or the subtraction wraps.
Bytes params_of_size(std::size_t size)
{
    // One pair: "A", a four-byte value length and the value.
    return pair("A", Bytes(size - 6, 'x'), false, true);
}

// Fields go in the order of RecordCase: name, steps, events, final state and output, then where
// needed the lookups, the kept body and its limit. A failing case still states what remains: a
// failure before the end of the parameters leaves BEGUN, one after it PARAMS_ENDED.
std::vector<RecordCase> record_cases()
{
    // Limits are tested from both sides. For FCGI_GET_VALUES a name of 1019 bytes makes 4 + 1 +
    // 1019 = 1024 and is answered, while 1020 makes 1025 and fails. The huge lengths are chosen by
    // their sum: 0x7ffffff8 + 0x10 is 0x80000008, beyond a signed 32-bit integer. With a limit of
    // 4, "abc" and "defgh" are counted as 8 bytes, but "abcd" is kept.
    std::vector<RecordCase> cases = {
        // Padding: 0-255 bytes on any record, skipped.
        {"padding_0_on_begin", {feed(begin(1, FCGI_RESPONDER, 0, 0) + params(1, POST) + body(1, "{}"))},
         {E::params_ended, E::stdin_ended}, ANSWERABLE, "", METHOD_AND_LENGTH, "{}"},
        {"padding_7_on_begin", {feed(begin(1, FCGI_RESPONDER, 0, 7) + params(1, POST) + body(1, "{}"))},
         {E::params_ended, E::stdin_ended}, ANSWERABLE, "", METHOD_AND_LENGTH, "{}"},
        {"padding_255_on_begin", {feed(begin(1, FCGI_RESPONDER, 0, 255) + params(1, POST) + body(1, "{}"))},
         {E::params_ended, E::stdin_ended}, ANSWERABLE, "", METHOD_AND_LENGTH, "{}"},
        {"padding_7_on_empty_params", {feed(begin(1) + params(1, POST, 7) + body(1, "{}"))},
         {E::params_ended, E::stdin_ended}, ANSWERABLE, "", METHOD_AND_LENGTH, "{}"},
        {"padding_255_on_empty_params", {feed(begin(1) + params(1, POST, 255) + body(1, "{}"))},
         {E::params_ended, E::stdin_ended}, ANSWERABLE, "", METHOD_AND_LENGTH, "{}"},
        {"padding_on_every_record",
         {feed(begin(1, FCGI_RESPONDER, 0, 3) + record(FCGI_PARAMS, 1, POST, 5) + record(FCGI_PARAMS, 1, "", 1) +
               record(FCGI_STDIN, 1, "{}", 6) + record(FCGI_STDIN, 1, "", 2))},
         {E::params_ended, E::stdin_ended}, ANSWERABLE, "", METHOD_AND_LENGTH, "{}"},

        // Name-value pairs.
        {"lengths_of_1_and_4_bytes",
         {feed(begin(1) +
               params(1, pair("SHORT", LONG_VALUE) + pair(LONG_NAME, "x") + pair("FOUR", "ab", true, true) +
                             pair("EMPTY", "")))},
         {E::params_ended}, PARAMS_ENDED, "",
         {{"SHORT", LONG_NAME.c_str(), "FOUR", "EMPTY"}, {LONG_VALUE, "x", "ab", ""}}},
        {"pairs_split_across_records",
         {feed(begin(1) + record(FCGI_PARAMS, 1, POST.substr(0, 1)) + record(FCGI_PARAMS, 1, POST.substr(1, 9)) +
               record(FCGI_PARAMS, 1, POST.substr(10)) + record(FCGI_PARAMS, 1, ""))},
         {E::params_ended}, PARAMS_ENDED, "", METHOD_AND_LENGTH},
        {"first_of_a_duplicate_wins_absent_is_null_nul_cuts",
         {feed(begin(1) + params(1, pair("A", "first") + pair("A", "second") + pair("B", Bytes("b\0c", 3)) +
                                        pair(Bytes("C\0D", 3), "cd")))},
         {E::params_ended}, PARAMS_ENDED, "",
         {{"A", "B", "C", "MISSING", ""}, {"first", "b", "cd", std::nullopt, std::nullopt}}},
        {"no_params_at_all", {feed(begin(1) + params(1, ""))}, {E::params_ended}, PARAMS_ENDED, "",
         {{"REQUEST_METHOD"}, {std::nullopt}}},
        {"name_0x7ffffff8_value_0x10_fails",
         {feed(begin(1) + params(1, length(0x7ffffff8, true) + length(0x10, true) + Bytes(16, 'x')))},
         {E::failed}, BEGUN, ""},
        {"name_0x40000000_value_0x40000000_fails",
         {feed(begin(1) + params(1, length(0x40000000, true) + length(0x40000000, true) + Bytes(16, 'x')))},
         {E::failed}, BEGUN, ""},
        {"value_past_the_stream_fails", {feed(begin(1) + params(1, POST + length(1, false) + length(2, false) + "ab"))},
         {E::failed}, BEGUN, ""},
        {"four_byte_length_cut_short_fails", {feed(begin(1) + params(1, POST + Bytes("\x81\0", 2)))},
         {E::failed}, BEGUN, ""},

        // The bound of the PARAMS stream.
        {"params_of_the_bound_taken",
         {feed(begin(1) + params(1, params_of_size(FCGI_PARAMS_MAX)))},
         {E::params_ended}, PARAMS_ENDED, "", {{"A"}, {Bytes(FCGI_PARAMS_MAX - 6, 'x')}}},
        {"params_over_the_bound_overloaded",
         {feed(begin(1) + params(1, params_of_size(FCGI_PARAMS_MAX + 1)))},
         {E::failed}, BEGUN, end_request(1, 0, FCGI_OVERLOADED)},

        // Roles.
        {"authorizer_role_unknown", {feed(begin(1, 2) + params(1, POST) + body(1, "{}"))},
         {E::refused}, NONE, end_request(1, 0, FCGI_UNKNOWN_ROLE)},
        {"filter_role_unknown", {feed(begin(1, 3))}, {E::refused}, NONE, end_request(1, 0, FCGI_UNKNOWN_ROLE)},
        {"role_0xffff_unknown", {feed(begin(1, 0xffff))}, {E::refused}, NONE,
         end_request(1, 0, FCGI_UNKNOWN_ROLE)},
        {"unknown_role_with_keep_conn_then_a_request",
         {feed(begin(1, 2, FCGI_KEEP_CONN) + params(1, POST)), feed(begin(1, FCGI_RESPONDER, FCGI_KEEP_CONN))},
         {E::refused}, {1, true, false, false, 0}, end_request(1, 0, FCGI_UNKNOWN_ROLE)},
        {"keep_conn_told", {feed(begin(1, FCGI_RESPONDER, FCGI_KEEP_CONN))}, {}, {1, true, false, false, 0}, ""},
        {"begin_of_7_bytes_fails", {feed(record(FCGI_BEGIN_REQUEST, 1, Bytes(7, '\0')))}, {E::failed}, NONE, ""},
        {"begin_of_9_bytes_fails", {feed(record(FCGI_BEGIN_REQUEST, 1, be16(1) + Bytes(7, '\0')))}, {E::failed},
         NONE, ""},
        {"begin_again_for_the_id_in_hand_fails", {feed(begin(1) + begin(1))}, {E::failed}, BEGUN, ""},

        // The management id.
        {"get_values_answered_with_the_limits",
         {feed(record(FCGI_GET_VALUES, 0,
                      pair("FCGI_MAX_CONNS", "") + pair("FCGI_UNKNOWN", "") + pair("FCGI_MAX_REQS", "") +
                          pair("FCGI_MPXS_CONNS", "") + pair("FCGI_MAX_CONNS", "")))},
         {}, NONE,
         record(FCGI_GET_VALUES_RESULT, 0,
                pair("FCGI_MAX_CONNS", std::to_string(FCGI_CONNECTIONS_MAX)) +
                    pair("FCGI_MAX_REQS", std::to_string(FCGI_CONNECTIONS_MAX)) + pair("FCGI_MPXS_CONNS", "0"))},
        {"get_values_of_unknown_names_only", {feed(record(FCGI_GET_VALUES, 0, pair("X", "")))}, {}, NONE,
         record(FCGI_GET_VALUES_RESULT, 0, "")},
        {"get_values_during_a_request",
         {feed(begin(1) + record(FCGI_PARAMS, 1, POST) + record(FCGI_GET_VALUES, 0, pair("FCGI_MPXS_CONNS", "")) +
               record(FCGI_PARAMS, 1, "") + body(1, "{}"))},
         {E::params_ended, E::stdin_ended}, ANSWERABLE, record(FCGI_GET_VALUES_RESULT, 0, pair("FCGI_MPXS_CONNS", "0")),
         METHOD_AND_LENGTH, "{}"},
        {"get_values_malformed_fails", {feed(record(FCGI_GET_VALUES, 0, Bytes("\x05\x00" "ab", 4)))}, {E::failed},
         NONE, ""},
        // A well-formed pair of 1025 bytes, and of 1024.
        {"get_values_over_long_fails", {feed(record(FCGI_GET_VALUES, 0, pair(Bytes(1020, 'N'), "")))}, {E::failed},
         NONE, ""},
        {"get_values_of_the_longest_length_answered",
         {feed(record(FCGI_GET_VALUES, 0, pair(Bytes(1019, 'N'), "")))}, {}, NONE,
         record(FCGI_GET_VALUES_RESULT, 0, "")},
        {"unknown_management_type", {feed(record(0x42, 0, "xyz", 5) + record(FCGI_BEGIN_REQUEST, 0, Bytes(8, '\0')))},
         {}, NONE, unknown_type(0x42) + unknown_type(FCGI_BEGIN_REQUEST)},

        // One request at a time.
        {"second_id_cant_mpx_conn",
         {feed(begin(1) + record(FCGI_PARAMS, 1, POST) + begin(2) + params(2, pair("OTHER", "2")) +
               body(2, "2") + record(FCGI_PARAMS, 1, pair("OTHER", "1")) + record(FCGI_PARAMS, 1, "") +
               body(1, "{}"))},
         {E::params_ended, E::stdin_ended}, ANSWERABLE, end_request(2, 0, FCGI_CANT_MPX_CONN),
         {{"REQUEST_METHOD", "OTHER"}, {"POST", "1"}}, "{}"},
        {"abort_of_the_request_in_hand", {feed(begin(1) + params(1, POST) + record(FCGI_ABORT_REQUEST, 1, ""))},
         {E::params_ended, E::aborted}, PARAMS_ENDED, "", METHOD_AND_LENGTH},
        {"abort_before_params_end", {feed(begin(1) + record(FCGI_ABORT_REQUEST, 1, "", 4))}, {E::aborted}, BEGUN,
         ""},
        {"records_of_other_ids_ignored",
         {feed(begin(1) + record(FCGI_PARAMS, 7, POST) + record(FCGI_PARAMS, 7, "") + record(FCGI_STDIN, 7, "x") +
               record(FCGI_ABORT_REQUEST, 7, "") + params(1, POST) + record(FCGI_STDIN, 7, "") + body(1, "{}"))},
         {E::params_ended, E::stdin_ended}, ANSWERABLE, "", METHOD_AND_LENGTH, "{}"},
        {"records_with_nothing_in_hand_ignored",
         {feed(params(1, POST) + body(1, "{}") + record(FCGI_ABORT_REQUEST, 1, "") + request(1))},
         {E::params_ended, E::stdin_ended}, ANSWERABLE, "", METHOD_AND_LENGTH, "{}"},
        {"data_and_unknown_types_ignored",
         {feed(begin(1) + params(1, POST) + record(FCGI_DATA, 1, "data") + record(0x42, 1, "x", 2) +
               record(FCGI_STDOUT, 1, "out") + record(FCGI_GET_VALUES, 1, pair("FCGI_MAX_CONNS", "")) +
               body(1, "{}"))},
         {E::params_ended, E::stdin_ended}, ANSWERABLE, "", METHOD_AND_LENGTH, "{}"},

        // Versions.
        {"version_0_fails", {feed(record(FCGI_BEGIN_REQUEST, 1, Bytes(8, '\0'), 0, 0))}, {E::failed}, NONE, ""},
        {"version_2_within_a_request_fails", {feed(begin(1) + record(FCGI_PARAMS, 1, POST, 0, 2))}, {E::failed},
         BEGUN, ""},

        // The streams in their order.
        {"stdin_before_params_end_fails", {feed(begin(1) + record(FCGI_PARAMS, 1, POST) + body(1, "{}"))},
         {E::failed}, BEGUN, ""},
        {"params_after_their_end_fail", {feed(begin(1) + params(1, POST) + record(FCGI_PARAMS, 1, POST))},
         {E::params_ended, E::failed}, PARAMS_ENDED, "", METHOD_AND_LENGTH},
        {"stdin_after_its_end_fails", {feed(request(1) + record(FCGI_STDIN, 1, "x"))},
         {E::params_ended, E::stdin_ended, E::failed}, ANSWERABLE, "", METHOD_AND_LENGTH, "{}"},
        {"stdin_past_body_max_counted_not_kept",
         {feed(begin(1) + params(1, POST) + record(FCGI_STDIN, 1, "abc") + record(FCGI_STDIN, 1, "defgh") +
               record(FCGI_STDIN, 1, ""))},
         {E::params_ended, E::stdin_ended}, {1, false, true, true, 8}, "", METHOD_AND_LENGTH, "abcd", 4},
        {"stdin_with_body_max_0_only_counted", {feed(request(1))}, {E::params_ended, E::stdin_ended}, ANSWERABLE,
         "", METHOD_AND_LENGTH, "", 0},
        {"after_take_body_only_counted",
         {feed(begin(1) + params(1, POST) + record(FCGI_STDIN, 1, "ab")), TAKE_BODY,
          feed(record(FCGI_STDIN, 1, "cd") + record(FCGI_STDIN, 1, ""))},
         {E::params_ended, E::stdin_ended}, {1, false, true, true, 4}, "", METHOD_AND_LENGTH, "ab"},
        {"take_body_with_nothing_kept_is_empty",
         {feed(begin(1) + params(1, POST)), TAKE_BODY, feed(body(1, "{}"))},
         {E::params_ended, E::stdin_ended}, ANSWERABLE, "", METHOD_AND_LENGTH, ""},
        {"after_end_request_stray_stdin_ignored_then_the_next_request",
         {feed(begin(1, FCGI_RESPONDER, FCGI_KEEP_CONN) + params(1, POST) + record(FCGI_STDIN, 1, "ab")),
          END_REQUEST,
          feed(record(FCGI_STDIN, 1, "cd") + record(FCGI_STDIN, 1, "") + begin(1) +
               params(1, pair("REQUEST_METHOD", "GET")) + body(1, "e"))},
         {E::params_ended, E::params_ended, E::stdin_ended}, {1, false, true, true, 1}, "",
         {{"REQUEST_METHOD"}, {"POST", "GET"}}, "e"},
        {"end_request_keeps_keep_conn_told",
         {feed(begin(1, FCGI_RESPONDER, FCGI_KEEP_CONN) + params(1, POST)), END_REQUEST},
         {E::params_ended}, {0, true, false, false, 0}, "", METHOD_AND_LENGTH},
    };
    return cases;
}

void PrintTo(const RecordCase &c, std::ostream *os)
{
    *os << c.name;
}

class RecordSequence : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordSequence, GivesItsEventsStateAndOutputWholeAndByteByByte)
{
    const RecordCase &c = GetParam();
    // SIZE_MAX puts no bound on a piece, so each step goes in as one, broken only by events.
    Outcome whole = run(c, SIZE_MAX);
    EXPECT_EQ(whole.events, c.events);
    EXPECT_EQ(whole.state, c.state);
    EXPECT_EQ(whole.output, c.output);
    EXPECT_EQ(whole.params, c.params.values);
    EXPECT_EQ(whole.kept, c.kept);
    // The first run is already checked part by part, so agreement with it is enough. Single bytes
    // end a feed at every place inside headers, lengths, content and padding.
    EXPECT_TRUE(run(c, 1) == whole) << "fed byte by byte, the outcome differs";
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordSequence, testing::ValuesIn(record_cases()),
                         [](const auto &info) { return info.param.name; });

// A declared length is checked against the bytes there are before anything
// is allocated from it: in a child whose address space is held to what it
// has now and a little more, such an allocation would end it.
struct HugeLengthCase {
    const char *name;
    // Both lengths are sent in the long form, whose high bit is a mark, so they must stay below
    // 0x80000000.
    std::uint32_t name_length;
    std::uint32_t value_length;
};

// Sixteen bytes follow the lengths. In the third case they cover the name exactly, so the value
// alone reaches past the stream, while in the other two the name already does.
const HugeLengthCase huge_length_cases[] = {
    {"name_0x7ffffff8_value_0x10", 0x7ffffff8, 0x10},
    {"name_0x40000000_value_0x40000000", 0x40000000, 0x40000000},
    {"name_0x10_value_0x7ffffff8", 0x10, 0x7ffffff8},
};

void PrintTo(const HugeLengthCase &c, std::ostream *os)
{
    *os << c.name;
}

class HugeDeclaredLength : public testing::TestWithParam<HugeLengthCase> {};

// The address space the process has mapped, from /proc/self/statm.
rlim_t mapped_bytes()
{
    // The first number in statm is the total size in pages. With pages of 4096 bytes, 2560 of them
    // are 10 MiB. A file that cannot be opened or read gives 0, which the test treats as a failed
    // setup.
    FILE *statm = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm != nullptr) {
        if (fscanf(statm, "%lu", &pages) != 1)
            pages = 0;
        fclose(statm);
    }
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

TEST_P(HugeDeclaredLength, FailsWithoutAllocating)
{
    const HugeLengthCase &c = GetParam();
    // The input and the parser are built before the fork, so the child does little more under its
    // limit than feed them.
    Bytes bytes = begin(1) + params(1, length(c.name_length, true) + length(c.value_length, true) +
                                          Bytes(16, 'x'));
    FcgiParser *parser = fcgi_parser_new(64);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 256 MiB leaves room for ordinary allocations but not for the smallest huge length,
        // 0x40000000, which is 1 GiB. The limit starts from what is mapped already, as that
        // differs between builds.
        rlim_t limit = mapped_bytes() + 256UL * 1024UL * 1024UL;
        rlimit address_space = {limit, limit};
        // Status 2 tells a limit that could not be set from a wrong event, which gives 1. Without
        // the limit, the test would prove nothing about allocation.
        if (mapped_bytes() == 0 || setrlimit(RLIMIT_AS, &address_space) != 0)
            _exit(2);
        std::size_t taken = 0;
        FcgiEvent event = fcgi_parser_feed(parser, reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                           bytes.size(), &taken);
        // _exit ends the child at once, without running the exit handlers or flushing the stdio
        // buffers it inherited from the test process.
        _exit(event == E::failed ? 0 : 1);
    }
    // The fork gave the child its own copy of the parser, so the parent can free this one while
    // the child still runs.
    fcgi_parser_free(parser);
    int status = 0;
    // Waits for this child alone and reaps it. Its status is meaningful only once this succeeds,
    // hence the assertion.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // GLib aborts when an allocation fails, so a child that tried to reserve the declared length
    // ends by a signal and not by an exit status.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HugeDeclaredLength, testing::ValuesIn(huge_length_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The writer: FCGI_STDOUT records of at most FCGI_CONTENT_MAX bytes, none for
// no content, unpadded.
struct StdoutCase {
    const char *name;
    std::size_t size;
    // The sizes add up to the size field, since the test cuts its content by them to build what it
    // expects.
    std::vector<std::size_t> records; // content bytes of each record
};

// The length field has 16 bits, so 65535 is the most that one record can carry. 65536 bytes need a
// second record with a single byte, and 131080 make two full records and one of 10.
const StdoutCase stdout_cases[] = {
    {"nothing_for_0_bytes", 0, {}},
    {"one_byte", 1, {1}},
    {"65535_bytes_in_one_record", 65535, {65535}},
    {"65536_bytes_in_two", 65536, {65535, 1}},
    {"three_records", 2 * 65535 + 10, {65535, 65535, 10}},
};

void PrintTo(const StdoutCase &c, std::ostream *os)
{
    *os << c.name;
}

class StdoutFraming : public testing::TestWithParam<StdoutCase> {};

TEST_P(StdoutFraming, SplitsAtTheLongestContent)
{
    const StdoutCase &c = GetParam();
    // The byte i * 7 repeats after 256 positions, and adding i / 251 shifts that pattern as it
    // goes, so content taken from a wrong offset would not match by chance.
    Bytes content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i)
        content[i] = static_cast<char>(i * 7 + i / 251);
    Bytes expected;
    std::size_t at = 0;
    // at moves on by each expected size, so every record is built from the bytes that follow the
    // previous one's.
    for (std::size_t size : c.records) {
        expected += record(FCGI_STDOUT, 0x1234, content.substr(at, size));
        at += size;
    }
    GByteArray *out = g_byte_array_new();
    // The array is not empty to begin with, which shows that the writer appends and leaves earlier
    // output as it was. With 0 bytes of content, "kept" must be all there is.
    g_byte_array_append(out, reinterpret_cast<const std::uint8_t *>("kept"), 4);
    // The two bytes of the id differ, so writing them in the wrong order would show.
    fcgi_append_stdout(out, 0x1234, content.data(), content.size());
    Bytes written(reinterpret_cast<const char *>(out->data), out->len);
    g_byte_array_unref(out);
    // Compared as a condition with the sizes in the message, because printing both strings would
    // put up to 131 KB into the log.
    EXPECT_TRUE(written == "kept" + expected) << "wrote " << written.size() << " bytes, expected "
                                              << expected.size() + 4;
}

INSTANTIATE_TEST_SUITE_P(Cases, StdoutFraming, testing::ValuesIn(stdout_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EndRecords, EmptyStdoutThenEndRequestWithBigEndianStatus)
{
    GByteArray *out = g_byte_array_new();
    // The bytes of the id and of the status are all different, so any change of their order shows
    // in the result.
    fcgi_append_end(out, 0x0102, 0x0a0b0c0d, FCGI_REQUEST_COMPLETE);
    // A second end in the same array shows that the first stays intact, and brings an id below 256
    // and a protocol status other than zero.
    fcgi_append_end(out, 7, 0, FCGI_OVERLOADED);
    Bytes written(reinterpret_cast<const char *>(out->data), out->len);
    g_byte_array_unref(out);
    // The length is given because the literal holds zero bytes, at which it would otherwise end.
    // Each call writes an empty record of 8 bytes, then a header of 8 and a content of 8, so two
    // calls make 48. The 2 in the last line is FCGI_OVERLOADED.
    EXPECT_EQ(written, Bytes("\1\6\1\2\0\0\0\0"
                             "\1\3\1\2\0\x08\0\0"
                             "\x0a\x0b\x0c\x0d\0\0\0\0"
                             "\1\6\0\7\0\0\0\0"
                             "\1\3\0\7\0\x08\0\0"
                             "\0\0\0\0\2\0\0\0",
                             48));
}

} // namespace
