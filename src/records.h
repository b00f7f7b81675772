// FastCGI 1.0 records, the responder's side: a parser that takes the bytes
// of one connection and assembles its request, and the writer of the
// records a responder sends. No I/O here: the caller reads and writes.
#ifndef TESSIVO_RECORDS_H
#define TESSIVO_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <glib.h>

// Record types, the responder role, the keep-connection flag and the
// protocol statuses of FastCGI 1.0.
enum FcgiType : std::uint8_t {
    FCGI_BEGIN_REQUEST = 1,
    FCGI_ABORT_REQUEST = 2,
    FCGI_END_REQUEST = 3,
    FCGI_PARAMS = 4,
    FCGI_STDIN = 5,
    FCGI_STDOUT = 6,
    FCGI_STDERR = 7,
    FCGI_DATA = 8,
    FCGI_GET_VALUES = 9,
    FCGI_GET_VALUES_RESULT = 10,
    FCGI_UNKNOWN_TYPE = 11,
};
inline constexpr std::uint8_t FCGI_VERSION_1 = 1;
inline constexpr std::uint16_t FCGI_RESPONDER = 1;
inline constexpr std::uint8_t FCGI_KEEP_CONN = 1;
enum FcgiProtocolStatus : std::uint8_t {
    FCGI_REQUEST_COMPLETE = 0,
    FCGI_CANT_MPX_CONN = 1,
    FCGI_OVERLOADED = 2,
    FCGI_UNKNOWN_ROLE = 3,
};
inline constexpr std::size_t FCGI_HEADER_LEN = 8;
inline constexpr std::size_t FCGI_CONTENT_MAX = 65535;

// The bytes of one request's FCGI_PARAMS stream, names, values and their
// lengths together. Apache's default limits let a request through with 100
// header fields of 8190 bytes (about 820 kB of parameters), nginx's and
// lighttpd's with far less; a longer stream ends the connection.
inline constexpr std::size_t FCGI_PARAMS_MAX = 2UL * 1024UL * 1024UL;
// The connections a parser's FCGI_GET_VALUES answers that its responder
// serves at once, each with at most one request (no multiplexing), unless
// the responder gives its own bound.
inline constexpr unsigned FCGI_CONNECTIONS_MAX = 64;

// What the bytes fed in last brought about; every event but need_more leaves
// the rest of the bytes untaken, to be fed again once it is dealt with.
enum class FcgiEvent {
    need_more,    // every byte taken, nothing new
    params_ended, // the request's parameters are complete: fcgi_request_param
    stdin_ended,  // its FCGI_STDIN stream has ended
    aborted,      // the server aborted the request in hand (FCGI_ABORT_REQUEST)
    refused,      // a request for another role: its FCGI_END_REQUEST is in the output
    failed,       // a malformed or over-long record: end the connection once
                  // the output is sent
};

// The request in hand, as far as it has come. Read-only for the caller.
struct FcgiRequest {
    std::uint16_t id; // 0: no request in hand
    // FCGI_KEEP_CONN of the last FCGI_BEGIN_REQUEST, taken or refused; kept
    // after the request ends.
    bool keep_connection;
    bool params_ended;
    bool stdin_ended;
    std::uint64_t stdin_size; // every FCGI_STDIN byte so far, kept or not
};

struct FcgiParser;

// A parser for one connection. body_max: FCGI_STDIN bytes kept for the
// caller; the rest is counted and dropped. connections_max: what
// FCGI_GET_VALUES answers for FCGI_MAX_CONNS and FCGI_MAX_REQS.
FcgiParser *fcgi_parser_new(std::size_t body_max, unsigned connections_max = FCGI_CONNECTIONS_MAX);
void fcgi_parser_free(FcgiParser *parser);

// Takes bytes up to the first event and says how many it took.
FcgiEvent fcgi_parser_feed(FcgiParser *parser, const std::uint8_t *data, std::size_t size,
                           std::size_t *taken);

const FcgiRequest *fcgi_parser_request(const FcgiParser *parser);

// The bytes the parser holds for the request in hand and for its output.
std::size_t fcgi_parser_held(const FcgiParser *parser);

// Refuses the request in hand for want of memory: its FCGI_END_REQUEST with
// FCGI_OVERLOADED goes to the output, what it held is released, and the
// parser fails from then on.
void fcgi_parser_overloaded(FcgiParser *parser);

// Why the parser failed, once it has: a fixed text for the log.
const char *fcgi_parser_failure(const FcgiParser *parser);

// A parameter of the request in hand once its parameters have ended, as
// NUL-terminated text (cut at a NUL byte of its own); the first of the name
// when it came twice; null when it is absent. Valid until the request ends.
const char *fcgi_request_param(const FcgiParser *parser, const char *name);

// A request's parameters, once taken from the parser: the caller's own.
struct FcgiParams;

// The parameters of the request in hand, handed to the caller once they
// have ended (null before), who frees them with fcgi_params_free; the
// parser then has none.
FcgiParams *fcgi_parser_take_params(FcgiParser *parser);
// A parameter as fcgi_request_param gives it, or null.
const char *fcgi_params_get(const FcgiParams *params, const char *name);
std::size_t fcgi_params_size(const FcgiParams *params);
void fcgi_params_free(FcgiParams *params);

// The FCGI_STDIN bytes kept so far, handed to the caller, who frees them
// with g_byte_array_unref; from then on the request's bytes are counted
// only. Never null while a request is in hand (empty once taken); null
// with none.
GByteArray *fcgi_parser_take_body(FcgiParser *parser);

// Bytes to send: answers to management records (FCGI_GET_VALUES_RESULT,
// FCGI_UNKNOWN_TYPE) and the FCGI_END_REQUEST of refused requests
// (FCGI_UNKNOWN_ROLE, FCGI_CANT_MPX_CONN, FCGI_OVERLOADED). They come with
// no event of their own: the caller sends them after any feed and removes
// what it sent. They grow with the records fed, so a caller that feeds no
// more while it holds unsent output keeps them bounded.
GByteArray *fcgi_parser_output(FcgiParser *parser);
// Hands that output over: appended to out, and the parser's emptied.
void fcgi_parser_move_output(FcgiParser *parser, GByteArray *out);

// The request in hand is over (its reply written or dropped): records of
// its id that still come are ignored, and the next FCGI_BEGIN_REQUEST
// starts a new one.
void fcgi_parser_end_request(FcgiParser *parser);

// The writer: the content as FCGI_STDOUT records of at most
// FCGI_CONTENT_MAX bytes each (nothing for no content).
void fcgi_append_stdout(GByteArray *out, std::uint16_t id, const char *data, std::size_t size);
// The empty FCGI_STDOUT record that ends the stream, then FCGI_END_REQUEST.
void fcgi_append_end(GByteArray *out, std::uint16_t id, std::uint32_t app_status,
                     FcgiProtocolStatus status);

#endif
