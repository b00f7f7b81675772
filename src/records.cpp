#include "records.h"

#include <algorithm>
#include <cstring>

namespace {

// Enough for every name FCGI_GET_VALUES may ask about, many times over.
constexpr std::size_t GET_VALUES_MAX = 1024;
constexpr std::size_t BEGIN_BODY_LEN = 8;
constexpr std::size_t END_BODY_LEN = 8;

// What becomes of a record, chosen from its header.
enum class Action : std::uint8_t {
    skip,         // content and padding dropped
    begin,        // FCGI_BEGIN_REQUEST
    params,       // the PARAMS stream of the request in hand
    stdin_bytes,  // the STDIN stream of the request in hand
    abort,        // FCGI_ABORT_REQUEST of the request in hand
    get_values,   // FCGI_GET_VALUES on the management id
    unknown_type, // any other management record
};

} // namespace

struct FcgiParser {
    FcgiRequest request;
    std::size_t body_max;
    GByteArray *body; // kept FCGI_STDIN bytes; null until the first, or once taken
    bool body_taken;
    GByteArray *params; // the PARAMS stream, then its pairs as name\0value\0...
    std::size_t param_count;
    GByteArray *output;
    unsigned connections_max;
    const char *failure; // null until the parser fails

    // The record being read.
    std::uint8_t header[FCGI_HEADER_LEN];
    std::size_t header_have;
    Action action;
    std::uint8_t type;
    std::uint16_t id;
    // Kept whole while content_left counts down, because end_record recognises the empty record
    // that closes a stream by this length.
    std::size_t content_length;
    std::size_t content_left;
    std::size_t padding_left;
    // The content of a BEGIN_REQUEST or GET_VALUES record.
    std::uint8_t small[GET_VALUES_MAX];
    std::size_t small_have;
};

namespace {

FcgiEvent fail(FcgiParser *parser, const char *reason)
{
    parser->failure = reason;
    return FcgiEvent::failed;
}

void append_header(GByteArray *out, FcgiType type, std::uint16_t id, std::size_t content_length)
{
    const std::uint8_t header[FCGI_HEADER_LEN] = {
        FCGI_VERSION_1,
        type,
        static_cast<std::uint8_t>(id >> 8),
        static_cast<std::uint8_t>(id & 0xff),
        static_cast<std::uint8_t>(content_length >> 8),
        static_cast<std::uint8_t>(content_length & 0xff),
        0, // no padding on what we write
        0,
    };
    g_byte_array_append(out, header, sizeof header);
}

// app_status goes out high byte first, so 258 becomes 0, 0, 1, 2. The three bytes after the
// protocol status are reserved and sent as zero.
void append_end_request(GByteArray *out, std::uint16_t id, std::uint32_t app_status,
                        FcgiProtocolStatus status)
{
    const std::uint8_t body[END_BODY_LEN] = {
        static_cast<std::uint8_t>(app_status >> 24),
        static_cast<std::uint8_t>((app_status >> 16) & 0xff),
        static_cast<std::uint8_t>((app_status >> 8) & 0xff),
        static_cast<std::uint8_t>(app_status & 0xff),
        status,
        0,
        0,
        0,
    };
    append_header(out, FCGI_END_REQUEST, id, sizeof body);
    g_byte_array_append(out, body, sizeof body);
}

// A name-value pair's length: one byte below 128, else four with the high
// bit set. False when the bytes end first.
bool read_length(const std::uint8_t *data, std::size_t size, std::size_t *at, std::size_t *length)
{
    if (*at >= size)
        return false;
    std::uint8_t first = data[*at];
    if ((first & 0x80) == 0) {
        *length = first;
        *at += 1;
        return true;
    }
    // The first check left *at below size, so this subtraction cannot wrap. The bytes 0x80, 0, 1,
    // 0x2c then give 1 * 256 + 44 = 300.
    if (size - *at < 4)
        return false;
    *length = (static_cast<std::size_t>(first & 0x7f) << 24) |
              (static_cast<std::size_t>(data[*at + 1]) << 16) |
              (static_cast<std::size_t>(data[*at + 2]) << 8) | data[*at + 3];
    *at += 4;
    return true;
}

// Points into the bytes it was read from, with no NUL after name or value, so it holds only while
// those bytes stay in place.
struct Pair {
    const std::uint8_t *name;
    std::size_t name_length;
    const std::uint8_t *value;
    std::size_t value_length;
};

// The next pair of data[*at, size); false when malformed: its lengths run
// past the bytes there are, whatever they claim.
bool read_pair(const std::uint8_t *data, std::size_t size, std::size_t *at, Pair *pair)
{
    if (!read_length(data, size, at, &pair->name_length) ||
        !read_length(data, size, at, &pair->value_length))
        return false;
    std::size_t left = size - *at;
    // Compares by subtraction, so the two claimed lengths are never added. With 10 bytes left, a
    // name of 4 and a value of 7 fail because 7 exceeds 10 - 4.
    if (pair->name_length > left || pair->value_length > left - pair->name_length)
        return false;
    pair->name = data + *at;
    pair->value = pair->name + pair->name_length;
    *at += pair->name_length + pair->value_length;
    return true;
}

// The length up to the first NUL, or the whole size without one: "ab\0c" of size 4 gives 2. A NUL
// kept inside a name or value would put every later pair out of step in the NUL-separated array.
std::size_t text_length(const std::uint8_t *data, std::size_t size)
{
    const void *nul = memchr(data, '\0', size);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - data)
                          : size;
}

// Rewrites the PARAMS stream in place as NUL-terminated names and values.
// Each pair's lengths take at least two bytes, as many as the two NULs, so
// what is written never passes what is still to be read.
bool decode_params(FcgiParser *parser)
{
    GByteArray *params = parser->params;
    // A request may end its parameters without sending one. That is valid, and later lookups then
    // find nothing.
    if (params == nullptr)
        return true;
    std::uint8_t *data = params->data;
    std::size_t size = params->len;
    std::size_t at = 0;
    std::size_t written = 0;
    while (at < size) {
        Pair pair;
        // The array may be half rewritten by now, but params_ended stays false after a failure, so
        // fcgi_request_param will not read it.
        if (!read_pair(data, size, &at, &pair))
            return false;
        std::size_t name_length = text_length(pair.name, pair.name_length);
        std::size_t value_length = text_length(pair.value, pair.value_length);
        // Source and target can overlap, hence memmove. The bytes 1, 2, "A", "xy" become
        // "A\0xy\0", five bytes either way; the name and its NUL end before the value starts, so
        // the value is still intact when its turn comes.
        memmove(data + written, pair.name, name_length);
        written += name_length;
        data[written++] = '\0';
        memmove(data + written, pair.value, value_length);
        written += value_length;
        data[written++] = '\0';
        ++parser->param_count;
    }
    g_byte_array_set_size(params, static_cast<guint>(written));
    return true;
}

struct ManagementValue {
    const char *name;
    bool is_bound; // the connection bound; otherwise 0
};

constexpr ManagementValue management_values[] = {
    {"FCGI_MAX_CONNS", true},
    {"FCGI_MAX_REQS", true},
    {"FCGI_MPXS_CONNS", false},
};

// The asked name is not NUL-terminated, so its length is compared first and memcmp then stays
// within both strings.
const ManagementValue *management_value(const Pair &pair)
{
    for (const ManagementValue &entry : management_values)
        if (pair.name_length == strlen(entry.name) &&
            memcmp(pair.name, entry.name, pair.name_length) == 0)
            return &entry;
    return nullptr;
}

// FCGI_GET_VALUES_RESULT with the values of the names asked that we know,
// each once.
FcgiEvent answer_get_values(FcgiParser *parser)
{
    std::uint8_t content[GET_VALUES_MAX];
    std::size_t content_length = 0;
    bool answered[G_N_ELEMENTS(management_values)] = {};
    std::size_t at = 0;
    while (at < parser->small_have) {
        Pair pair;
        if (!read_pair(parser->small, parser->small_have, &at, &pair))
            return fail(parser, "a malformed name-value pair in FCGI_GET_VALUES");
        const ManagementValue *entry = management_value(pair);
        if (entry == nullptr || answered[entry - management_values])
            continue;
        answered[entry - management_values] = true;
        char value[16];
        int value_length =
            g_snprintf(value, sizeof value, "%u", entry->is_bound ? parser->connections_max : 0U);
        std::size_t name_length = strlen(entry->name);
        // The three answers fit many times over: the names are short.
        content[content_length++] = static_cast<std::uint8_t>(name_length);
        content[content_length++] = static_cast<std::uint8_t>(value_length);
        memcpy(content + content_length, entry->name, name_length);
        content_length += name_length;
        memcpy(content + content_length, value, static_cast<std::size_t>(value_length));
        content_length += static_cast<std::size_t>(value_length);
    }
    append_header(parser->output, FCGI_GET_VALUES_RESULT, 0, content_length);
    g_byte_array_append(parser->output, content, static_cast<guint>(content_length));
    return FcgiEvent::need_more;
}

// The order of the tests matters. Id 0 is settled first because it also means no request in hand,
// and BEGIN_REQUEST comes before the id comparison because it normally brings an id that does not
// match yet.
Action action_for(const FcgiParser *parser)
{
    if (parser->id == 0)
        return parser->type == FCGI_GET_VALUES ? Action::get_values : Action::unknown_type;
    if (parser->type == FCGI_BEGIN_REQUEST)
        return Action::begin;
    if (parser->id != parser->request.id)
        return Action::skip;
    switch (parser->type) {
    case FCGI_ABORT_REQUEST:
        return Action::abort;
    case FCGI_PARAMS:
        return Action::params;
    case FCGI_STDIN:
        return Action::stdin_bytes;
    default: // FCGI_DATA, types of the responder's own, types unknown
        return Action::skip;
    }
}

// Whether a record may come now, checked on its header before any of its
// content is taken.
FcgiEvent check_record(FcgiParser *parser)
{
    const FcgiRequest &request = parser->request;
    switch (parser->action) {
    case Action::begin:
        if (parser->content_length != BEGIN_BODY_LEN)
            return fail(parser, "an FCGI_BEGIN_REQUEST record of the wrong length");
        if (parser->id == request.id)
            return fail(parser, "an FCGI_BEGIN_REQUEST for the request in hand");
        break;
    case Action::params: {
        if (request.params_ended)
            return fail(parser, "FCGI_PARAMS after the end of the parameters");
        std::size_t held = parser->params != nullptr ? parser->params->len : 0;
        if (parser->content_length > FCGI_PARAMS_MAX - held) {
            append_end_request(parser->output, request.id, 0, FCGI_OVERLOADED);
            return fail(parser, "parameters over their bound (FCGI_OVERLOADED)");
        }
        break;
    }
    case Action::stdin_bytes:
        if (!request.params_ended)
            return fail(parser, "FCGI_STDIN before the end of the parameters");
        if (request.stdin_ended)
            return fail(parser, "FCGI_STDIN after the end of the body");
        break;
    case Action::get_values:
        if (parser->content_length > GET_VALUES_MAX)
            return fail(parser, "an FCGI_GET_VALUES record over its bound");
        break;
    default:
        break;
    }
    return FcgiEvent::need_more;
}

FcgiEvent start_record(FcgiParser *parser)
{
    const std::uint8_t *header = parser->header;
    if (header[0] != FCGI_VERSION_1)
        return fail(parser, "a record of another protocol version");
    parser->type = header[1];
    parser->id = static_cast<std::uint16_t>((header[2] << 8) | header[3]);
    parser->content_length = (static_cast<std::size_t>(header[4]) << 8) | header[5];
    parser->content_left = parser->content_length;
    parser->padding_left = header[6];
    parser->small_have = 0;
    parser->action = action_for(parser);
    return check_record(parser);
}

// Takes whatever part of the content has arrived, so one record may pass through here in several
// calls.
void take_content(FcgiParser *parser, const std::uint8_t *data, std::size_t size)
{
    switch (parser->action) {
    case Action::begin:
    case Action::get_values:
        memcpy(parser->small + parser->small_have, data, size);
        parser->small_have += size;
        break;
    case Action::params:
        if (parser->params == nullptr)
            parser->params = g_byte_array_new();
        g_byte_array_append(parser->params, data, static_cast<guint>(size));
        break;
    case Action::stdin_bytes: {
        // Counted before anything is dropped, so the caller can tell a body larger than body_max
        // by comparing this with what was kept.
        parser->request.stdin_size += size;
        if (parser->body_taken)
            break;
        std::size_t held = parser->body != nullptr ? parser->body->len : 0;
        // The bytes held never exceed body_max. With a body_max of 10 and 8 held, a piece of 5
        // keeps 2 and drops 3.
        std::size_t kept = std::min(size, parser->body_max - held);
        if (kept == 0)
            break;
        if (parser->body == nullptr)
            parser->body = g_byte_array_new();
        g_byte_array_append(parser->body, data, static_cast<guint>(kept));
        break;
    }
    default:
        break;
    }
}

FcgiEvent begin_request(FcgiParser *parser)
{
    FcgiRequest &request = parser->request;
    // The connection carries one request at a time. The newcomer is refused in the output without
    // an event, and the request in hand goes on undisturbed.
    if (request.id != 0) {
        append_end_request(parser->output, parser->id, 0, FCGI_CANT_MPX_CONN);
        return FcgiEvent::need_more;
    }
    std::uint16_t role = static_cast<std::uint16_t>((parser->small[0] << 8) | parser->small[1]);
    bool keep = (parser->small[2] & FCGI_KEEP_CONN) != 0;
    request = FcgiRequest{};
    request.keep_connection = keep;
    // The id stays 0 after a refusal, so the remaining records of the refused request match
    // nothing and are skipped.
    if (role != FCGI_RESPONDER) {
        append_end_request(parser->output, parser->id, 0, FCGI_UNKNOWN_ROLE);
        return FcgiEvent::refused;
    }
    request.id = parser->id;
    return FcgiEvent::need_more;
}

// What a whole record brings about, once its padding is read too.
FcgiEvent end_record(FcgiParser *parser)
{
    bool empty = parser->content_length == 0;
    switch (parser->action) {
    case Action::begin:
        return begin_request(parser);
    case Action::params:
        if (!empty)
            return FcgiEvent::need_more;
        if (!decode_params(parser))
            return fail(parser, "a malformed name-value pair in FCGI_PARAMS");
        parser->request.params_ended = true;
        return FcgiEvent::params_ended;
    case Action::stdin_bytes:
        if (!empty)
            return FcgiEvent::need_more;
        parser->request.stdin_ended = true;
        return FcgiEvent::stdin_ended;
    case Action::abort:
        return FcgiEvent::aborted;
    case Action::get_values:
        return answer_get_values(parser);
    case Action::unknown_type: {
        const std::uint8_t body[8] = {parser->type};
        append_header(parser->output, FCGI_UNKNOWN_TYPE, 0, sizeof body);
        g_byte_array_append(parser->output, body, sizeof body);
        return FcgiEvent::need_more;
    }
    case Action::skip:
        break;
    }
    return FcgiEvent::need_more;
}

void release_request(FcgiParser *parser)
{
    if (parser->body != nullptr)
        g_byte_array_unref(parser->body);
    parser->body = nullptr;
    parser->body_taken = false;
    if (parser->params != nullptr)
        g_byte_array_unref(parser->params);
    parser->params = nullptr;
    parser->param_count = 0;
}

} // namespace

FcgiParser *fcgi_parser_new(std::size_t body_max, unsigned connections_max)
{
    auto *parser = g_new0(FcgiParser, 1);
    parser->body_max = body_max;
    parser->connections_max = connections_max;
    parser->output = g_byte_array_new();
    return parser;
}

void fcgi_parser_free(FcgiParser *parser)
{
    if (parser == nullptr)
        return;
    release_request(parser);
    g_byte_array_unref(parser->output);
    g_free(parser);
}

FcgiEvent fcgi_parser_feed(FcgiParser *parser, const std::uint8_t *data, std::size_t size,
                           std::size_t *taken)
{
    *taken = 0;
    if (parser->failure != nullptr)
        return FcgiEvent::failed;
    FcgiEvent event = FcgiEvent::need_more;
    std::size_t at = 0;
    while (at < size && event == FcgiEvent::need_more) {
        if (parser->header_have < FCGI_HEADER_LEN) {
            std::size_t n = std::min(FCGI_HEADER_LEN - parser->header_have, size - at);
            memcpy(parser->header + parser->header_have, data + at, n);
            parser->header_have += n;
            at += n;
            if (parser->header_have == FCGI_HEADER_LEN)
                event = start_record(parser);
        } else if (parser->content_left > 0) {
            std::size_t n = std::min(parser->content_left, size - at);
            take_content(parser, data + at, n);
            parser->content_left -= n;
            at += n;
        } else {
            std::size_t n = std::min(parser->padding_left, size - at);
            parser->padding_left -= n;
            at += n;
        }
        // A record ends with its last byte, so that no further feed is
        // needed to see its event.
        if (event == FcgiEvent::need_more && parser->header_have == FCGI_HEADER_LEN &&
            parser->content_left == 0 && parser->padding_left == 0) {
            parser->header_have = 0;
            event = end_record(parser);
        }
    }
    *taken = at;
    return event;
}

const FcgiRequest *fcgi_parser_request(const FcgiParser *parser)
{
    return &parser->request;
}

std::size_t fcgi_parser_held(const FcgiParser *parser)
{
    return (parser->params != nullptr ? parser->params->len : 0) +
           (parser->body != nullptr ? parser->body->len : 0) + parser->output->len;
}

void fcgi_parser_overloaded(FcgiParser *parser)
{
    if (parser->request.id != 0)
        append_end_request(parser->output, parser->request.id, 0, FCGI_OVERLOADED);
    release_request(parser);
    fail(parser, "the responder's memory budget reached (FCGI_OVERLOADED)");
}

const char *fcgi_parser_failure(const FcgiParser *parser)
{
    return parser->failure;
}

struct FcgiParams {
    GByteArray *pairs; // name\0value\0...
    std::size_t count;
};

namespace {

const char *find_param(const GByteArray *pairs, std::size_t count, const char *name)
{
    if (pairs == nullptr)
        return nullptr;
    const char *text = reinterpret_cast<const char *>(pairs->data);
    for (std::size_t i = 0; i < count; ++i) {
        const char *value = text + strlen(text) + 1;
        if (strcmp(text, name) == 0)
            return value;
        text = value + strlen(value) + 1;
    }
    return nullptr;
}

} // namespace

const char *fcgi_request_param(const FcgiParser *parser, const char *name)
{
    if (!parser->request.params_ended)
        return nullptr;
    return find_param(parser->params, parser->param_count, name);
}

FcgiParams *fcgi_parser_take_params(FcgiParser *parser)
{
    if (!parser->request.params_ended)
        return nullptr;
    auto *params = g_new0(FcgiParams, 1);
    params->pairs = parser->params != nullptr ? parser->params : g_byte_array_new();
    params->count = parser->param_count;
    parser->params = nullptr;
    parser->param_count = 0;
    return params;
}

const char *fcgi_params_get(const FcgiParams *params, const char *name)
{
    return find_param(params->pairs, params->count, name);
}

std::size_t fcgi_params_size(const FcgiParams *params)
{
    return params->pairs->len;
}

void fcgi_params_free(FcgiParams *params)
{
    if (params == nullptr)
        return;
    g_byte_array_unref(params->pairs);
    g_free(params);
}

GByteArray *fcgi_parser_take_body(FcgiParser *parser)
{
    if (parser->request.id == 0)
        return nullptr;
    // Each call returns an array the caller owns, a new empty one if nothing was kept or the body
    // was already taken.
    GByteArray *body = parser->body != nullptr ? parser->body : g_byte_array_new();
    parser->body = nullptr;
    parser->body_taken = true;
    return body;
}

GByteArray *fcgi_parser_output(FcgiParser *parser)
{
    return parser->output;
}

void fcgi_parser_move_output(FcgiParser *parser, GByteArray *out)
{
    g_byte_array_append(out, parser->output->data, parser->output->len);
    g_byte_array_set_size(parser->output, 0);
}

void fcgi_parser_end_request(FcgiParser *parser)
{
    release_request(parser);
    // The flag outlives the request so the caller can still decide whether to close the
    // connection. The id returns to 0, which makes late records of the old request fall to skip.
    bool keep = parser->request.keep_connection;
    parser->request = FcgiRequest{};
    parser->request.keep_connection = keep;
}

void fcgi_append_stdout(GByteArray *out, std::uint16_t id, const char *data, std::size_t size)
{
    while (size > 0) {
        // A record's length field has 16 bits, so 70000 bytes go out as records of 65535 and 4465.
        // No empty record is written here, as that would end the stream.
        std::size_t chunk = std::min(size, FCGI_CONTENT_MAX);
        append_header(out, FCGI_STDOUT, id, chunk);
        g_byte_array_append(out, reinterpret_cast<const std::uint8_t *>(data),
                            static_cast<guint>(chunk));
        data += chunk;
        size -= chunk;
    }
}

void fcgi_append_end(GByteArray *out, std::uint16_t id, std::uint32_t app_status,
                     FcgiProtocolStatus status)
{
    append_header(out, FCGI_STDOUT, id, 0);
    append_end_request(out, id, app_status, status);
}
