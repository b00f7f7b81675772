// What the modules share: the request record that request fills and service
// consumes, logging, pattern matching and the bus connection. It uses no
// module, so every module may use it.
#ifndef TESSIVO_UTIL_H
#define TESSIVO_UTIL_H

#include "handles.h"

#include <cstddef>

enum RequestKind {
    KIND_GET_SUPPORTED_VERSIONS = 0,
    KIND_GET_PROPERTIES,                  // 1
    KIND_GET_ALL_PROPERTIES,              // 2
    KIND_GET_ALL_UNRESTRICTED_PROPERTIES, // 3
    REQUEST_KIND_COUNT                    // not a kind: sizes the tables indexed by kind
};

struct WsRequest {
    RequestKind kind;
    char *context;
    const char *method;  // service method, "GetAll" or "Get"
    GVariant *arguments; // owned, floating or not, until the service call takes it
};

void free_ws_request(WsRequest *request);
using WsRequestPtr = std::unique_ptr<WsRequest, Free<free_ws_request>>;

// 1 while the caller is restricted, 0 for the admin and operator levels.
// Only the entry writes it, before any request is read; the access rules read
// it. Defined here, below every module, so that the modules link without the
// entry (the tests and fuzzers do).
inline int restricted_user = 1;

// The first application-defined GLib level. Held as an int: 256 lies outside
// the values of the GLogLevelFlags enumeration, so a GLogLevelFlags object
// holding it would be undefined behaviour in C++.
inline constexpr int LOG_LEVEL_FAILURE = 1 << G_LOG_LEVEL_USER_SHIFT;

// Logs text with no log domain; text is data, never a format. Control
// characters are written as "#" and three octal digits per byte, as syslog
// daemons write them, and the text is cut to LOG_MESSAGE_MAX bytes between
// characters, so that a text a caller or the service supplied forges no log
// line, whatever log library routes it.
void log_message(int level, const char *text);
inline constexpr std::size_t LOG_MESSAGE_MAX = 1024;

// The text as log_message logs it; released with g_free.
char *loggable_text(const char *text);

// Matches a GLib regular expression, compiled with no flags at its first
// use; returns the match data when it matched, null otherwise.
MatchInfoPtr match_pattern(const char *pattern, const char *text);

// The system bus; logs "Failed to get connection" when there is none. Got
// anew for each call, as a run that answers one request needs it, unless
// keep_system_bus() was called: then one connection serves every call until
// the bus closes it, and the next call connects again.
ConnectionPtr get_system_bus(GError **error);
void keep_system_bus();
// The same, logging nothing: for a call whose failure is logged for each
// request it answers.
ConnectionPtr get_system_bus_unlogged(GError **error);
inline constexpr char MSG_NO_CONNECTION[] = "Failed to get connection";

// Free descriptors a request needs, with room: the bus connection, GLib's
// wake-up descriptors and the group database take 5 at once. GLib aborts
// when it cannot make one, and the caller would get no reply.
inline constexpr int DESCRIPTORS_NEEDED = 16;

// Whether DESCRIPTORS_NEEDED descriptors can still be opened: tried, then
// given back.
bool descriptors_to_spare();

// The value of text when it is 1 to 9 decimal digits and nothing else
// (signs, blanks and longer numbers are not); -1 otherwise, null included.
long long decimal_of(const char *text);

// Closes every pipe above standard error. A CGI program is given none, so
// such a pipe was leaked to it by a server that starts children from several
// threads at once, and may be another child's standard input, whose end of
// input never comes while it stays open here. Called as a CGI run starts,
// before anything opens a descriptor; a responder's descriptors are its
// host's to give.
void close_leaked_pipes();

#endif
