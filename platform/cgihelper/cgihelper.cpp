#include "cgihelper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr unsigned long CGI_REQUEST_BODY_MAX = 1024UL * 1024;

enum MethodCode {
    METHOD_UNKNOWN = 0,
    METHOD_GET = 1,
    METHOD_POST = 2,
    METHOD_HEAD = 3,
    METHOD_PUT = 4,
    METHOD_DELETE = 5,
    METHOD_OPTIONS = 6,
    METHOD_PATCH = 7,
    METHOD_TRACE = 8,
    METHOD_CONNECT = 9,
};

struct MethodName {
    const char *name;
    MethodCode code;
};

// Method tokens are case-sensitive (RFC 9110).
constexpr MethodName method_names[] = {
    {"GET", METHOD_GET},     {"POST", METHOD_POST},     {"HEAD", METHOD_HEAD},
    {"PUT", METHOD_PUT},     {"DELETE", METHOD_DELETE}, {"OPTIONS", METHOD_OPTIONS},
    {"PATCH", METHOD_PATCH}, {"TRACE", METHOD_TRACE},   {"CONNECT", METHOD_CONNECT},
};

int method_from_environment()
{
    const char *method = getenv("REQUEST_METHOD");
    if (method == nullptr)
        return METHOD_UNKNOWN;
    for (const MethodName &entry : method_names)
        if (strcmp(entry.name, method) == 0)
            return entry.code;
    return METHOD_UNKNOWN;
}

enum class Length { absent, valid, invalid };

// CONTENT_LENGTH = "" | 1*digit; anything else (signs, blanks, hex) is refused.
Length content_length(unsigned long *length)
{
    const char *text = getenv("CONTENT_LENGTH");
    if (text == nullptr || *text == '\0')
        return Length::absent;
    unsigned long value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return Length::invalid;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > CGI_REQUEST_BODY_MAX)
            return Length::invalid;
    }
    *length = value;
    return Length::valid;
}

// Reads exactly length bytes; false on an early end of input or a read error.
bool read_body(char *body, unsigned long length)
{
    unsigned long done = 0;
    while (done < length) {
        ssize_t got = read(STDIN_FILENO, body + done, length - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<unsigned long>(got);
    }
    return true;
}

} // namespace

struct cgi_request {
    int method;
    bool has_body;
    bool parsed;
    unsigned long length;
    char *body;
};

extern "C" {

const cgi_request_restriction CGI_REQUEST_RESTRICT_POST = {1u << METHOD_POST};

// The one request of the process; kept here so that it stays reachable.
static cgi_request *process_request;

int cgi_request_read_restricted(cgi_request **request, const cgi_request_restriction *restriction)
{
    if (request == nullptr)
        return -1;
    if (process_request == nullptr) {
        process_request = static_cast<cgi_request *>(calloc(1, sizeof(cgi_request)));
        if (process_request == nullptr)
            return -1;
    } else {
        free(process_request->body);
        *process_request = cgi_request{};
    }
    cgi_request *self = process_request;
    *request = self;
    self->method = method_from_environment();

    if (restriction != nullptr && (restriction->allowed_methods & (1u << self->method)) == 0)
        return -1;

    unsigned long length = 0;
    switch (content_length(&length)) {
    case Length::absent:
        return 0;
    case Length::invalid:
        return -1;
    case Length::valid:
        break;
    }
    self->body = static_cast<char *>(malloc(length + 1));
    if (self->body == nullptr)
        return -1;
    if (!read_body(self->body, length))
        return -1;
    self->body[length] = '\0';
    self->length = length;
    self->has_body = true;
    return 0;
}

int cgi_request_parse(cgi_request *request)
{
    if (request == nullptr)
        return -1;
    // The body is handed on as C text: an embedded NUL would silently cut it.
    if (request->has_body && memchr(request->body, '\0', request->length) != nullptr)
        return -1;
    request->parsed = true;
    return 0;
}

const char *cgi_request_get_data(cgi_request *request)
{
    if (request == nullptr || !request->parsed || !request->has_body)
        return nullptr;
    return request->body;
}

int cgi_request_get_method(cgi_request *request)
{
    if (request == nullptr)
        return method_from_environment();
    return request->method;
}

} // extern "C"
