// Replies: everything the program writes, and the API's error model.
#ifndef TESSIVO_REPLY_H
#define TESSIVO_REPLY_H

#include "handles.h"

#include <cstddef>
#include <cstdio>
#include <jansson.h>

inline constexpr int JSON_INVALID_VALUE = 1000;
inline constexpr int ACCESS_FORBIDDEN = 2001;
inline constexpr int HTTP_NOT_POST = 2002;
inline constexpr int API_VERSION_BAD = 2003;
inline constexpr int JSON_NO_SUCH_METHOD = 2004;
inline constexpr int JSON_SYNTAX_ERROR = 4000;
inline constexpr int JSON_SEMANTIC_ERROR = 4002;
inline constexpr int INTERNAL_ERROR = 8000;

inline constexpr const char API_VERSION[] = "1.3";
inline constexpr std::size_t CONTEXT_MAX = 1024;

struct WsError {
    char *context;
    int code;
    char *message;
};

void free_ws_error(WsError *ws_error);
using WsErrorPtr = std::unique_ptr<WsError, Free<free_ws_error>>;

// Fills "%d" with first and "%s" or "%2$s" with second; nothing else in a
// template is interpreted, so a message can never act as a format.
char *fill_template(const char *template_text, int first, const char *second);

WsErrorPtr create_ws_error(const char *template_text, int first, const char *second, int code,
                           const char *context);

// How header blocks are written: as CGI asks (every server that reads CGI
// headers), or status first with CRLF line ends, for a server that forwards
// the block raw (busybox httpd). Bodies are the same in both.
enum class HeaderForm { cgi, raw_status_first };
HeaderForm header_form_for(const char *server_software);

// One request's exchange with its caller, passed down the road: where the
// reply goes (standard output in a CGI run, the request's stream in a
// FastCGI one), in which header form, whether writing has failed, and the
// request's own variables (the environment, or a FastCGI request's params).
struct Exchange {
    // Returns false when the bytes could not be written; the rest of the
    // reply is then dropped.
    bool (*write)(void *target, const char *data, std::size_t size);
    void *target;
    HeaderForm form;
    bool failed; // a reader that went away ends the request
    const char *(*variable)(const void *source, const char *name);
    const void *source;
    // The time-out of the request's D-Bus calls, in ms: -1 is the library's
    // default. A responder shortens it by the time a request waited for a
    // thread to call, so that none waits a second time-out behind another's.
    int bus_timeout_ms;
};

// A request's variable, or null.
const char *exchange_variable(const Exchange &exchange, const char *name);

// A CGI run's exchange: standard output, the environment, and the header
// form that SERVER_SOFTWARE asks for.
Exchange cgi_exchange();

// An exchange that writes into stream, in the given form, with no variables.
Exchange stream_exchange(FILE *stream, HeaderForm form = HeaderForm::cgi);

// Consumes ws_error; returns 0.
int generate_http_error_reply(Exchange &exchange, WsErrorPtr ws_error);

// Consumes document, which may be null; returns 0.
int print_json_reply(Exchange &exchange, json_t *document);

void print_unauthorized(Exchange &exchange, bool with_body);

// Adds "context" to a reply when the request had one that JSON can carry.
void add_context(json_t *document, const char *context);

#endif
