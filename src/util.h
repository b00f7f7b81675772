// What the modules share: the request record that request fills and service
// consumes, logging, pattern matching and the bus connection. It uses no
// module, so every module may use it.
#ifndef TESSIVO_UTIL_H
#define TESSIVO_UTIL_H

#include "handles.h"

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
    GVariant *arguments; // floating until the service call takes it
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

// Logs text with no log domain; text is data, never a format.
void log_message(int level, const char *text);

// Matches a GLib regular expression, compiled with no flags at its first
// use; returns the match data when it matched, null otherwise.
MatchInfoPtr match_pattern(const char *pattern, const char *text);

// The system bus; logs "Failed to get connection" when there is none. Got
// anew for each call, as a run that answers one request needs it, unless
// keep_system_bus() was called: then one connection serves every call until
// the bus closes it, and the next call connects again.
ConnectionPtr get_system_bus(GError **error);
void keep_system_bus();

// A stage of a request that waits on the bus; it takes the request and
// writes the reply.
using BusStage = int (*)(WsRequestPtr request);

// A responder answers each request on its loop thread up to the first stage
// that waits on the bus, and hands that stage to a worker thread: there it
// sets this, for the loop thread only. Called at such a stage, it takes the
// request and returns true when the stage is to run elsewhere; null (a CGI
// run, a worker) runs every stage where it is.
inline thread_local bool (*defer_bus_stage)(BusStage stage, WsRequestPtr &request) = nullptr;

// Whether the stage runs elsewhere, having taken the request.
inline bool deferred(BusStage stage, WsRequestPtr &request)
{
    return defer_bus_stage != nullptr && defer_bus_stage(stage, request);
}

// Free descriptors a request needs, with room: the bus connection, GLib's
// wake-up descriptors and the group database take 5 at once. GLib aborts
// when it cannot make one, and the caller would get no reply.
inline constexpr int DESCRIPTORS_NEEDED = 16;

// Whether DESCRIPTORS_NEEDED descriptors can still be opened: tried, then
// given back.
bool descriptors_to_spare();

#endif
