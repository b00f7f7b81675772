#include "intake.h"

#include "reply.h"
#include "request.h"
#include "util.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr char MSG_NOT_POST[] = "HTTP request type not supported, Only POST supported";
constexpr char MSG_NO_QUERY[] = "Failed to handle query";

int intake_error(Exchange &exchange, int code, const char *message)
{
    return generate_http_error_reply(exchange, create_ws_error(message, 0, nullptr, code, nullptr));
}

// Method tokens are case-sensitive (RFC 9110); only POST is ever asked for.
int method_code(const char *method)
{
    return method != nullptr && strcmp(method, "POST") == 0 ? REQUEST_METHOD_POST : 0;
}

// How the body is announced.
enum class Announced {
    none,      // no CONTENT_LENGTH and not chunked: no body
    counted,   // CONTENT_LENGTH bytes
    until_end, // a de-chunked body: to the end of the stream
    malformed, // a CONTENT_LENGTH that is not plain digits, or over the cap
};

// The last transfer coding is "chunked" (RFC 9112 6.1), in any letter case,
// with optional white space around it.
bool is_chunked(const char *codings)
{
    if (codings == nullptr)
        return false;
    const char *last = strrchr(codings, ',');
    last = last != nullptr ? last + 1 : codings;
    last += strspn(last, " \t");
    std::size_t size = strcspn(last, " \t");
    return size == strlen("chunked") && strncasecmp(last, "chunked", size) == 0 &&
           last[size + strspn(last + size, " \t")] == '\0';
}

// CONTENT_LENGTH = "" | 1*digit. A server that de-chunks a request as it
// comes (caddy) announces it as "-1": its stream's end is the body's end.
Announced announced_body(const Exchange &exchange, const FastcgiBody &body, std::size_t *length)
{
    const char *text = exchange_variable(exchange, "CONTENT_LENGTH");
    if (text == nullptr || *text == '\0')
        return is_chunked(exchange_variable(exchange, "HTTP_TRANSFER_ENCODING"))
                   ? Announced::until_end
                   : Announced::none;
    if (strcmp(text, "-1") == 0 && body.ended)
        return Announced::until_end;
    std::size_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || value > REQUEST_BODY_MAX)
            return Announced::malformed;
        value = value * 10 + static_cast<std::size_t>(*p - '0');
    }
    if (value > REQUEST_BODY_MAX)
        return Announced::malformed;
    *length = value;
    return Announced::counted;
}

// The body as the reader gives it, NUL-terminated, in body_text; false
// when the request fails: announced wrong, cut short, over the cap, or with
// a NUL byte, which would silently cut the text.
bool read_body(const Exchange &exchange, const FastcgiBody &body, TextPtr *body_text)
{
    std::size_t length = 0;
    switch (announced_body(exchange, body, &length)) {
    case Announced::none:
        return true;
    case Announced::malformed:
        return false;
    case Announced::until_end:
        if (!body.ended || body.size > REQUEST_BODY_MAX)
            return false;
        length = body.size;
        break;
    case Announced::counted:
        if (body.size < length)
            return false;
        break;
    }
    // An empty body may have no bytes at all to point at.
    if (length > 0 && memchr(body.data, '\0', length) != nullptr)
        return false;
    char *text = static_cast<char *>(g_malloc(length + 1));
    if (length > 0)
        memcpy(text, body.data, length);
    text[length] = '\0';
    body_text->reset(text);
    return true;
}

} // namespace

long request_time_limit_ms()
{
    long long shorter = decimal_of(getenv("TESSIVO_TIME_LIMIT_MS"));
    return shorter >= 0 && shorter < REQUEST_TIME_LIMIT_MS ? static_cast<long>(shorter)
                                                           : REQUEST_TIME_LIMIT_MS;
}

// The body is read before the descriptors are judged: a server may lose the
// reply of a program that leaves it unread.
const char *admit_request(Exchange &exchange, const ReadRequest &request)
{
    if (!request.descriptors_suffice) {
        log_message(LOG_LEVEL_FAILURE, "Too few free file descriptors");
        intake_error(exchange, INTERNAL_ERROR, MSG_NO_QUERY);
        return nullptr;
    }
    if (request.method != REQUEST_METHOD_POST) {
        intake_error(exchange, HTTP_NOT_POST, MSG_NOT_POST);
        return nullptr;
    }
    if (!request.read || request.body == nullptr) {
        intake_error(exchange, INTERNAL_ERROR, MSG_NO_QUERY);
        return nullptr;
    }
    return request.body;
}

BusStage answer_fastcgi_request(Exchange &exchange, const FastcgiBody &body,
                                bool descriptors_suffice)
{
    int method = method_code(exchange_variable(exchange, "REQUEST_METHOD"));
    // A request for another method is refused before its body is looked at.
    TextPtr body_text;
    bool read = method == REQUEST_METHOD_POST && read_body(exchange, body, &body_text);
    const char *admitted =
        admit_request(exchange, {descriptors_suffice, read, method, body_text.get()});
    if (admitted == nullptr)
        return {};
    return start_json_request(exchange, admitted);
}
