// Replies: everything the program writes, and the API's error model.
#ifndef TESSIVO_REPLY_H
#define TESSIVO_REPLY_H

#include <cstdio>
#include <gio/gio.h>
#include <jansson.h>
#include <memory>

// Owning handles over the C libraries' objects, one deleter per release call.
template <auto F> struct Free {
    template <typename T> void operator()(T *p) const { F(p); }
};
using JsonPtr = std::unique_ptr<json_t, Free<json_decref>>;
using VariantPtr = std::unique_ptr<GVariant, Free<g_variant_unref>>;
using VariantBuilderPtr = std::unique_ptr<GVariantBuilder, Free<g_variant_builder_unref>>;
using ErrorPtr = std::unique_ptr<GError, Free<g_error_free>>;
using RegexPtr = std::unique_ptr<GRegex, Free<g_regex_unref>>;
using MatchInfoPtr = std::unique_ptr<GMatchInfo, Free<g_match_info_free>>;
using ConnectionPtr = std::unique_ptr<GDBusConnection, Free<g_object_unref>>;
using TextPtr = std::unique_ptr<char, Free<g_free>>;

// GLib's g_assert_nonnull, worded as in C: its C++ form says "nullptr".
#define assert_nonnull(expr)                                                                   \
    G_STMT_START                                                                               \
    {                                                                                          \
        if (G_UNLIKELY((expr) == nullptr))                                                     \
            g_assertion_message(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC,                   \
                                "'" #expr "' should not be NULL");                             \
    }                                                                                          \
    G_STMT_END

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

// Fills "%d" with first and "%s" or "%2$s" with second; nothing else in a
// template is interpreted, so a message can never act as a format.
char *fill_template(const char *template_text, int first, const char *second);

WsError *create_ws_error(const char *template_text, int first, const char *second, int code,
                         const char *context);

// Consumes ws_error; returns 0.
int generate_http_error_reply(WsError *ws_error);

// Consumes document, which may be null; returns 0.
int print_json_reply(json_t *document);

void print_unauthorized(bool with_body);

// Adds "context" to a reply when the request had one that JSON can carry.
void add_context(json_t *document, const char *context);

// Where replies go; null means standard output.
void set_reply_output(FILE *stream);

// How header blocks are written: as CGI asks (every server that reads CGI
// headers), or status first with CRLF line ends, for a server that forwards
// the block raw (busybox httpd). Bodies are the same in both.
enum class HeaderForm { cgi, raw_status_first };
HeaderForm header_form_for(const char *server_software);
void set_header_form(HeaderForm form);

#endif
