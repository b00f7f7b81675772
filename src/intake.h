// The request intake: the verdict on a request as it was read (a POST with
// a body, or the intake's error reply), for both modes, and the responder's
// own reading of a FastCGI request, by the same rules as the CGI reader's.
#ifndef TESSIVO_INTAKE_H
#define TESSIVO_INTAKE_H

#include "reply.h"
#include "request.h"

#include <cstddef>
#include <glib.h>

// The method code of POST, the one code that the CGI reader's method is
// compared with.
inline constexpr int REQUEST_METHOD_POST = 2;

// The largest body kept in memory: a request with a longer one fails.
inline constexpr std::size_t REQUEST_BODY_MAX = 1024UL * 1024UL;

// How long a FastCGI request may take to arrive in full, its body included.
// A server may pass the body on as it comes from the network, so this is the
// client's time: an honest request is a few hundred bytes sent right behind
// its headers, and 30 s covers four lost segments on a poor link with room
// to spare, and a body at the cap at 35 kB/s.
inline constexpr long REQUEST_TIME_LIMIT_MS = 30000;

// The limit above, or a shorter one that a test sets in
// TESSIVO_TIME_LIMIT_MS (decimal milliseconds); never a longer one.
long request_time_limit_ms();

// A request as it was read.
struct ReadRequest {
    bool descriptors_suffice; // the free descriptors, as the caller counted them
    bool read;                // it was read and parsed
    int method;               // the method code, also when the read failed
    const char *body;         // null: none
};

// Answers a request that cannot go on with its intake error and returns
// null; otherwise returns its body, which goes on to the JSON request.
const char *admit_request(Exchange &exchange, const ReadRequest &request);

// A FastCGI request as the responder kept it: its params through the
// exchange's variables, and the first bytes of its body.
struct FastcgiBody {
    const guint8 *data;
    std::size_t size; // at most REQUEST_BODY_MAX + 1: one more tells a longer body
    bool ended;       // the stream ended right after these bytes
};

// Reads a FastCGI request by the CGI reader's rules (the method, a counted
// or a de-chunked body, the cap, no NUL byte) and answers it up to its first
// stage that waits on the bus, which it returns.
BusStage answer_fastcgi_request(Exchange &exchange, const FastcgiBody &body,
                                bool descriptors_suffice);

#endif
