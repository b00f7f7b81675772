// JSON request handling: the envelope, the version check, method selection
// and the access rules.
#ifndef TESSIVO_REQUEST_H
#define TESSIVO_REQUEST_H

#include "reply.h"

enum RequestKind {
    KIND_GET_SUPPORTED_VERSIONS = 0,
    KIND_GET_PROPERTIES = 1,
    KIND_GET_ALL_PROPERTIES = 2,
    KIND_GET_ALL_UNRESTRICTED_PROPERTIES = 3,
};

struct WsRequest {
    RequestKind kind;
    char *context;
    const char *method;  // service method, "GetAll" or "Get"
    GVariant *arguments; // floating until the service call takes it
};

void free_ws_request(WsRequest *request);
using WsRequestPtr = std::unique_ptr<WsRequest, Free<free_ws_request>>;

// Answers one request body; returns 0 after exactly one reply.
int handle_json_request(const char *body);

// Chooses the API method and checks its params, filling kind, service method
// and arguments; returns the error to answer with, or null.
WsError *select_method(WsRequest *request, const char *method, json_t *params);

// Matches a GLib regular expression, compiled for this one use with no flags;
// returns the match data when it matched, null otherwise.
MatchInfoPtr match_pattern(const char *pattern, const char *text);

// Reads the service's AllowAnonymous property; false with error set on failure.
bool read_allow_anonymous(gboolean *allowed, GError **error);

#endif
