#include "cgihelper.h"

#include "handles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr unsigned long BODY_MAX = CGI_REQUEST_BODY_MAX;
constexpr unsigned long DRAIN_MAX = CGI_REQUEST_DRAIN_MAX;
constexpr long UNTIL_END_MS = CGI_REQUEST_UNTIL_END_SECONDS * 1000L;
constexpr long COUNTED_MS = CGI_REQUEST_COUNTED_SECONDS * 1000L;

struct MethodName {
    const char *name;
    cgi_request_method code;
};

// Method tokens are case-sensitive (RFC 9110).
constexpr MethodName method_names[] = {
    {"GET", CGI_REQUEST_METHOD_GET},         {"POST", CGI_REQUEST_METHOD_POST},
    {"HEAD", CGI_REQUEST_METHOD_HEAD},       {"PUT", CGI_REQUEST_METHOD_PUT},
    {"DELETE", CGI_REQUEST_METHOD_DELETE},   {"OPTIONS", CGI_REQUEST_METHOD_OPTIONS},
    {"PATCH", CGI_REQUEST_METHOD_PATCH},     {"TRACE", CGI_REQUEST_METHOD_TRACE},
    {"CONNECT", CGI_REQUEST_METHOD_CONNECT},
};

long standard_input_read(char *buffer, unsigned long size, int timeout_ms)
{
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&input, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        ssize_t n = read(STDIN_FILENO, buffer, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return n;
    }
}

const char *variable(const char *name)
{
    return getenv(name);
}

int method_from_environment()
{
    const char *method = variable("REQUEST_METHOD");
    if (method == nullptr)
        return CGI_REQUEST_METHOD_UNKNOWN;
    for (const MethodName &entry : method_names)
        if (strcmp(entry.name, method) == 0)
            return entry.code;
    return CGI_REQUEST_METHOD_UNKNOWN;
}

// What the server still has to deliver on standard input.
struct Announced {
    enum Kind {
        none,      // no CONTENT_LENGTH and not chunked: no body
        counted,   // CONTENT_LENGTH bytes (saturated just above DRAIN_MAX)
        until_end, // a de-chunked body: to end of input
        malformed, // CONTENT_LENGTH that is not plain digits: unknowable
    } kind;
    unsigned long length;
};

// The last transfer coding is "chunked" (RFC 9112 6.1), any letter case.
bool chunked_from_environment()
{
    const char *text = variable("HTTP_TRANSFER_ENCODING");
    if (text == nullptr)
        return false;
    const char *last = strrchr(text, ',');
    last = last != nullptr ? last + 1 : text;
    last += strspn(last, " \t");
    size_t size = strcspn(last, " \t");
    return size == strlen("chunked") && strncasecmp(last, "chunked", size) == 0 &&
           last[size + strspn(last + size, " \t")] == '\0';
}

// CONTENT_LENGTH = "" | 1*digit; anything else (signs, blanks, hex) is
// malformed. Given, it is the body and a chunked body is never read to end.
Announced announced_body()
{
    const char *text = variable("CONTENT_LENGTH");
    if (text == nullptr || *text == '\0')
        return {chunked_from_environment() ? Announced::until_end : Announced::none, 0};
    unsigned long value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return {Announced::malformed, 0};
        if (value <= DRAIN_MAX)
            value = value * 10 + static_cast<unsigned long>(*p - '0');
    }
    return {Announced::counted, value};
}

// A deadline on the monotonic clock.
struct Deadline {
    timespec at{};

    static Deadline after_ms(long ms)
    {
        Deadline deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline.at);
        deadline.at.tv_sec += ms / 1000;
        deadline.at.tv_nsec += (ms % 1000) * 1000000L;
        if (deadline.at.tv_nsec >= 1000000000L) {
            deadline.at.tv_sec += 1;
            deadline.at.tv_nsec -= 1000000000L;
        }
        return deadline;
    }

    int remaining_ms() const
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long ms = ((at.tv_sec - now.tv_sec) * 1000L) + ((at.tv_nsec - now.tv_nsec) / 1000000L);
        return ms > 0 ? static_cast<int>(ms) : 0;
    }
};

// The time limit of a read: a test may only shorten it, through
// CGI_REQUEST_TIME_LIMIT_MS, the limit of a counted body; every other limit
// is scaled alike, so that the limits keep their order.
long limit_ms(long ms)
{
    const char *text = getenv("CGI_REQUEST_TIME_LIMIT_MS");
    if (text == nullptr || *text == '\0' || strspn(text, "0123456789") != strlen(text) ||
        strlen(text) > 9)
        return ms;
    long long scaled = strtoll(text, nullptr, 10) * ms / COUNTED_MS;
    return scaled < ms ? static_cast<long>(scaled) : ms;
}

// Every read of standard input, the drop of an unread body included, ends
// by its deadline: a client that announces more than it sends, or a server
// whose write end stays open, must not keep the process.
Deadline deadline_for(const Announced &announced)
{
    return Deadline::after_ms(
        limit_ms(announced.kind == Announced::until_end ? UNTIL_END_MS : COUNTED_MS));
}

enum class ReadEnd { data, end, failed };

// One read of at most size bytes, waiting no longer than the deadline; a
// time-out or a read error is "failed", end of input "end".
ReadEnd read_once(char *buffer, unsigned long size, const Deadline &deadline, unsigned long *got)
{
    long n = standard_input_read(buffer, size, deadline.remaining_ms());
    if (n < 0)
        return ReadEnd::failed;
    if (n == 0)
        return ReadEnd::end;
    *got = static_cast<unsigned long>(n);
    return ReadEnd::data;
}

// Reads up to size bytes; stops early only at end of input, an error or the
// deadline. Returns how many bytes arrived and how the reading ended.
ReadEnd read_up_to(char *buffer, unsigned long size, const Deadline &deadline, unsigned long *done)
{
    *done = 0;
    while (*done < size) {
        unsigned long got = 0;
        ReadEnd end = read_once(buffer + *done, size - *done, deadline, &got);
        if (end != ReadEnd::data)
            return end;
        *done += got;
    }
    return ReadEnd::data;
}

// Consumes and drops at most limit bytes, so that a server still writing the
// body sees it taken and goes on to deliver the reply.
void discard(unsigned long limit, const Deadline &deadline)
{
    static char sink[16384];
    while (limit > 0) {
        unsigned long got = 0;
        unsigned long chunk = limit < sizeof sink ? limit : sizeof sink;
        if (read_once(sink, chunk, deadline, &got) != ReadEnd::data)
            return;
        limit -= got;
    }
}

// Drops what the server still has to deliver of a body that is not read.
void discard_announced(const Announced &announced, const Deadline &deadline)
{
    switch (announced.kind) {
    case Announced::counted:
        discard(announced.length < DRAIN_MAX ? announced.length : DRAIN_MAX, deadline);
        break;
    case Announced::until_end:
        discard(DRAIN_MAX, deadline);
        break;
    case Announced::none:
    case Announced::malformed:
        break;
    }
}

using Buffer = std::unique_ptr<char, Free<free>>;

// A body to end of input, at most the cap kept; whatever follows a full cap
// is dropped and fails the read, as a CONTENT_LENGTH above it does.
bool read_until_end(char **body, unsigned long *length, const Deadline &deadline)
{
    unsigned long size = 4096;
    unsigned long done = 0;
    Buffer buffer(static_cast<char *>(malloc(size + 1)));
    auto finish = [&] {
        buffer.get()[done] = '\0';
        *length = done;
        *body = buffer.release();
        return true;
    };
    while (buffer != nullptr) {
        unsigned long got = 0;
        ReadEnd end = read_up_to(buffer.get() + done, size - done, deadline, &got);
        done += got;
        if (end == ReadEnd::end)
            return finish();
        if (end == ReadEnd::failed)
            return false;
        if (size == BODY_MAX) {
            char probe = 0;
            unsigned long more = 0;
            if (read_once(&probe, 1, deadline, &more) == ReadEnd::end)
                return finish();
            done += more;
            break;
        }
        size = size * 2 < BODY_MAX ? size * 2 : BODY_MAX;
        char *kept = buffer.release();
        char *grown = static_cast<char *>(realloc(kept, size + 1));
        buffer.reset(grown != nullptr ? grown : kept);
        if (grown == nullptr)
            break;
    }
    discard(DRAIN_MAX - done, deadline);
    return false;
}

} // namespace

struct cgi_request {
    int method;
    bool has_body;
    bool parsed;
    unsigned long length;
    char *body;
};

namespace {

// What a request holds goes this one way, whether the request is released
// or read again.
void release_contents(cgi_request *request)
{
    free(request->body);
    *request = cgi_request{};
}

} // namespace

extern "C" {

const cgi_request_restriction CGI_REQUEST_RESTRICT_POST = {1u << CGI_REQUEST_METHOD_POST};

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
        release_contents(process_request); // the one request of the process, reused
    }
    cgi_request *self = process_request;
    *request = self;
    self->method = method_from_environment();

    Announced announced = announced_body();
    Deadline deadline = deadline_for(announced);

    if (restriction != nullptr && (restriction->allowed_methods & (1u << self->method)) == 0) {
        discard_announced(announced, deadline);
        return -1;
    }

    switch (announced.kind) {
    case Announced::none:
        return 0;
    case Announced::malformed:
        return -1;
    case Announced::until_end:
        if (!read_until_end(&self->body, &self->length, deadline))
            return -1;
        self->has_body = true;
        return 0;
    case Announced::counted:
        break;
    }
    unsigned long length = announced.length;
    if (length > BODY_MAX) {
        discard_announced(announced, deadline);
        return -1;
    }
    self->body = static_cast<char *>(malloc(length + 1));
    if (self->body == nullptr) {
        discard_announced(announced, deadline);
        return -1;
    }
    unsigned long done = 0;
    if (read_up_to(self->body, length, deadline, &done) != ReadEnd::data)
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
