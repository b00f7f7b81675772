#include "reply.h"

#include "handles.h"

#include <cstdlib>
#include <cstring>

namespace {

bool write_stream(void *target, const char *data, std::size_t size)
{
    // A null target stands for standard output, looked up at each write.
    FILE *stream = target != nullptr ? static_cast<FILE *>(target) : stdout;
    // A short write counts as failure, and an empty one as success.
    return fwrite(data, 1, size, stream) == size;
}

const char *environment_variable(const void *, const char *name)
{
    return getenv(name);
}

void write_text(Exchange &exchange, const char *text)
{
    if (!exchange.failed)
        exchange.failed = !exchange.write(exchange.target, text, strlen(text));
}

// Each header block in its two forms: as CGI (RFC 3875) has it, and for a
// server that forwards the block raw and reads a status only from its first
// line (otherwise sending its own 200).
struct HeaderBlock {
    const char *cgi;
    const char *raw;
};

constexpr HeaderBlock JSON_HEADER = {
    "Content-Type: application/json;charset=utf-8\n\n",
    "Content-Type: application/json;charset=utf-8\r\n\r\n",
};

constexpr const char FALLBACK_BODY[] =
    "{\n"
    "  \"apiVersion\": \"1.3\",\n"
    "  \"error\": {\n"
    "    \"code\": 8000,\n"
    "    \"message\": \"Fatal Internal Error: Failed to generate specific error message \"\n"
    "  }\n"
    "}\n";

// Both forms carry the same fields; only the raw one has the status on its first line.
constexpr HeaderBlock UNAUTHORIZED_HEADER = {
    "Content-Type: application/json; charset=utf-8\r\n"
    "Status: 401 Unauthorized\r\n"
    "\r\n",
    "Status: 401 Unauthorized\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "\r\n",
};

constexpr const char UNAUTHORIZED_BODY[] =
    "{\n"
    "  \"apiVersion\": \"1.3\",\n"
    "  \"error\": {\n"
    "    \"code\": 2001,\n"
    "    \"message\": \"Anonymous access has been turned off. \"\n"
    "  }\n"
    "}\n";

struct Placeholder {
    const char *spelling;
    enum { FIRST, SECOND } value;
};

// No spelling is the beginning of another, so the order of the entries does not affect which one
// matches.
constexpr Placeholder placeholders[] = {
    {"%2$s", Placeholder::SECOND},
    {"%d", Placeholder::FIRST},
    {"%s", Placeholder::SECOND},
};

struct ServerForm {
    const char *software_prefix; // of SERVER_SOFTWARE
    HeaderForm form;
};

// Matched as a prefix, so whatever follows the slash makes no difference.
constexpr ServerForm server_forms[] = {
    {"busybox httpd/", HeaderForm::raw_status_first},
};

void write_header(Exchange &exchange, const HeaderBlock &block)
{
    write_text(exchange, exchange.form == HeaderForm::raw_status_first ? block.raw : block.cgi);
}

} // namespace

const char *exchange_variable(const Exchange &exchange, const char *name)
{
    return exchange.variable != nullptr ? exchange.variable(exchange.source, name) : nullptr;
}

Exchange cgi_exchange()
{
    return {write_stream,
            nullptr,
            header_form_for(getenv("SERVER_SOFTWARE")),
            false,
            environment_variable,
            nullptr,
            -1};
}

Exchange stream_exchange(FILE *stream, HeaderForm form)
{
    return {write_stream, stream, form, false, nullptr, nullptr, -1};
}

HeaderForm header_form_for(const char *server_software)
{
    if (server_software != nullptr)
        for (const ServerForm &entry : server_forms)
            if (strncmp(server_software, entry.software_prefix, strlen(entry.software_prefix)) == 0)
                return entry.form;
    return HeaderForm::cgi;
}

// Replaces only the listed placeholders and copies any other percent sign as it stands, so the
// template never acts as a printf format. With 5 and "x", "%s at %d" becomes "x at 5". Inserted
// text is not searched for placeholders again. The caller frees the result with g_free.
char *fill_template(const char *template_text, int first, const char *second)
{
    GString *message = g_string_sized_new(strlen(template_text) + 64);
    for (const char *p = template_text; *p != '\0';) {
        const Placeholder *found = nullptr;
        if (*p == '%')
            for (const Placeholder &placeholder : placeholders)
                if (strncmp(p, placeholder.spelling, strlen(placeholder.spelling)) == 0) {
                    found = &placeholder;
                    break;
                }
        if (found == nullptr) {
            g_string_append_c(message, *p++);
            continue;
        }
        switch (found->value) {
        case Placeholder::FIRST:
            g_string_append_printf(message, "%d", first);
            break;
        case Placeholder::SECOND:
            g_string_append(message, second != nullptr ? second : "(null)");
            break;
        }
        p += strlen(found->spelling);
    }
    return g_string_free(message, FALSE);
}

void free_ws_error(WsError *ws_error)
{
    g_free(ws_error->message);
    g_free(ws_error->context);
    g_free(ws_error);
}

WsErrorPtr create_ws_error(const char *template_text, int first, const char *second, int code,
                           const char *context)
{
    WsErrorPtr ws_error{g_new0(WsError, 1)};
    // Copied, at most CONTEXT_MAX bytes of it, so the caller's string need not outlive the call.
    ws_error->context = context != nullptr ? g_strndup(context, CONTEXT_MAX) : nullptr;
    ws_error->code = code;
    ws_error->message = fill_template(template_text, first, second);
    return ws_error;
}

void add_context(json_t *document, const char *context)
{
    // json_string returns null for text that is not valid UTF-8; the key is then left out and the
    // rest of the document stands.
    if (document != nullptr && context != nullptr)
        json_object_set_new(document, "context", json_string(context));
}

int generate_http_error_reply(Exchange &exchange, WsErrorPtr ws_error)
{
    assert_nonnull(ws_error);
    json_t *document = json_pack("{ s:s, s: { s:i, s:s} }", "apiVersion", API_VERSION, "error",
                                 "code", ws_error->code, "message", ws_error->message);
    add_context(document, ws_error->context);
    return print_json_reply(exchange, document);
}

int print_json_reply(Exchange &exchange, json_t *document)
{
    char *text = nullptr;
    if (document != nullptr) {
        text = json_dumps(document, 0);
        json_decref(document);
    }
    write_header(exchange, JSON_HEADER);
    if (text != nullptr) {
        write_text(exchange, text);
        write_text(exchange, "\n");
        free(text);
        return 0;
    }
    write_text(exchange, FALLBACK_BODY);
    return 0;
}

void print_unauthorized(Exchange &exchange, bool with_body)
{
    write_header(exchange, UNAUTHORIZED_HEADER);
    if (with_body)
        write_text(exchange, UNAUTHORIZED_BODY);
}
