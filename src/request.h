// JSON request handling: the envelope, the version check, method selection
// and the access rules.
#ifndef TESSIVO_REQUEST_H
#define TESSIVO_REQUEST_H

#include "reply.h"
#include "util.h"

// What is left of a request whose next stage waits on the bus: that stage
// and its request, for the caller to run where it chooses. run is null once
// the request is answered.
struct BusStage {
    int (*run)(Exchange &exchange, WsRequestPtr request);
    WsRequestPtr request;
};

// Answers one request body of a CGI run on standard output; returns 0 after
// exactly one reply.
int handle_json_request(const char *body);

// Answers one request body through exchange up to the first stage that
// waits on the bus, and returns that stage; every stage runs on the calling
// thread.
BusStage start_json_request(Exchange &exchange, const char *body);

// Answers one request body through exchange, every stage at once; returns 0
// after exactly one reply.
int answer_json_request(Exchange &exchange, const char *body);

// Chooses the API method and checks its params, filling kind, service method
// and arguments; returns the error to answer with, or null.
WsErrorPtr select_method(WsRequest *request, const char *method, json_t *params);

#endif
