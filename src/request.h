// JSON request handling: the envelope, the version check, method selection
// and the access rules.
#ifndef TESSIVO_REQUEST_H
#define TESSIVO_REQUEST_H

#include "reply.h"
#include "util.h"

// Answers one request body; returns 0 after exactly one reply.
int handle_json_request(const char *body);

// Chooses the API method and checks its params, filling kind, service method
// and arguments; returns the error to answer with, or null.
WsErrorPtr select_method(WsRequest *request, const char *method, json_t *params);

#endif
