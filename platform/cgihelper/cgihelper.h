/* CGI/1.1 request reader (RFC 3875) of the device platform.
 *
 * The body:
 * - With CONTENT_LENGTH, exactly that many bytes of standard input, never
 *   more, within CGI_REQUEST_COUNTED_SECONDS of the start of the read.
 *   CONTENT_LENGTH must be plain decimal digits and at most
 *   CGI_REQUEST_BODY_MAX (1 MiB).
 * - Without CONTENT_LENGTH (absent or empty) but with HTTP_TRANSFER_ENCODING
 *   ending in "chunked" (a server that de-chunks the request), standard
 *   input up to its end, at most CGI_REQUEST_BODY_MAX bytes, and within
 *   CGI_REQUEST_UNTIL_END_SECONDS of the start of the read.
 * - Otherwise there is no body.
 * A malformed or too large length, a longer chunked body, an early end of
 * input, a read error, the time limit or a NUL byte in the body fail the
 * request.
 *
 * A request that fails or is refused for its method leaves no body unread
 * that the server still has to deliver: before the read returns, up to
 * CGI_REQUEST_DRAIN_MAX bytes of it (of CONTENT_LENGTH, or to end of input
 * for a chunked body) are consumed and dropped, under the time limit of its
 * kind of body, counted from the start of the read; at the limit the read
 * returns with the rest unread.
 * Some servers lose or cut the reply of a program that ends with the body
 * unread. Nothing past CONTENT_LENGTH is ever read, and no more than
 * CGI_REQUEST_BODY_MAX bytes are ever kept. A malformed CONTENT_LENGTH
 * announces nothing and so drops nothing.
 *
 * The request and its body stay allocated, and reachable, until the process
 * ends: a CGI program reads one request. The variables come from the
 * environment, the body from standard input. */
#ifndef CGIHELPER_H
#define CGIHELPER_H

/* The largest body kept in memory. */
#define CGI_REQUEST_BODY_MAX (1024UL * 1024UL)
/* The most bytes of an unread body dropped: well above every server's body
 * limit as deployed, yet a bound on the work done for a refused request. */
#define CGI_REQUEST_DRAIN_MAX (16UL * 1024UL * 1024UL)
/* How long a body without CONTENT_LENGTH may take to reach end of input: a
 * server that de-chunks the request has the whole body before it starts the
 * program, so only a write end left open elsewhere makes it wait. */
#define CGI_REQUEST_UNTIL_END_SECONDS 5
/* How long a body with CONTENT_LENGTH may take to arrive. A server may pass
 * the body on as it comes from the network, so this is the client's time:
 * an honest request is a few hundred bytes sent right behind its headers,
 * and 30 s covers four lost segments on a poor link (retransmitted after
 * 1 + 2 + 4 + 8 s) with room to spare, and a body at the cap at 35 kB/s;
 * yet a client that announces more than it sends holds a process no longer.
 * For tests, CGI_REQUEST_TIME_LIMIT_MS in the environment (decimal digits,
 * milliseconds) is the limit of a counted body, and the limit without
 * CONTENT_LENGTH is scaled alike (a sixth of it, as 5 s is of 30 s): both
 * are shortened in proportion, so that a test can tell them apart, and
 * neither is ever lengthened past its value above. */
#define CGI_REQUEST_COUNTED_SECONDS 30

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cgi_request cgi_request;

/* The method codes of cgi_request_get_method(). */
enum cgi_request_method {
    CGI_REQUEST_METHOD_UNKNOWN = 0, /* or absent */
    CGI_REQUEST_METHOD_GET = 1,
    CGI_REQUEST_METHOD_POST = 2,
    CGI_REQUEST_METHOD_HEAD = 3,
    CGI_REQUEST_METHOD_PUT = 4,
    CGI_REQUEST_METHOD_DELETE = 5,
    CGI_REQUEST_METHOD_OPTIONS = 6,
    CGI_REQUEST_METHOD_PATCH = 7,
    CGI_REQUEST_METHOD_TRACE = 8,
    CGI_REQUEST_METHOD_CONNECT = 9,
};

/* Which request methods a read accepts: bit (1 << code) per method code. */
typedef struct cgi_request_restriction {
    unsigned int allowed_methods;
} cgi_request_restriction;

extern const cgi_request_restriction CGI_REQUEST_RESTRICT_POST;

/* Reads the CGI environment and the body; 0 on success. The handle is stored
 * through request whenever one could be made, also when the read fails. */
int cgi_request_read_restricted(cgi_request **request, const cgi_request_restriction *restriction);

/* Checks the body that was read and makes it available; 0 on success. */
int cgi_request_parse(cgi_request *request);

/* The body as NUL-terminated text, or NULL when the request has none. */
const char *cgi_request_get_data(cgi_request *request);

/* The method code; on a NULL handle it is read from REQUEST_METHOD. */
int cgi_request_get_method(cgi_request *request);

#ifdef __cplusplus
}
#endif

#endif
