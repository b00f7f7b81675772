// JSON request handling: the envelope, the version check, method selection
// and the access rules.
#ifndef TESSIVO_REQUEST_H
#define TESSIVO_REQUEST_H

#include "reply.h"
#include "util.h"

#include <cstddef>

// What is left of a request whose next stage waits on the bus: that stage
// and its request, for the caller to run where it chooses. run is null once
// the request is answered.
struct BusStage {
    int (*run)(Exchange &exchange, WsRequestPtr request);
    WsRequestPtr request;
};

// One request among several whose bus stage is run at once.
struct SharedStage {
    Exchange *exchange;
    BusStage stage;
};

// The service call a bus stage needs, as its caller keeps it to compare:
// the method and a reference of the key's own to the arguments.
struct CallKey {
    const char *method;
    GVariant *arguments;
};
CallKey call_key_of(WsRequest *request);
void release_call_key(CallKey &key);

// Whether the stage of request needs the call of key: the same method with
// equal arguments.
bool calls_alike(const CallKey &key, const WsRequest *request);

// Runs the bus stages of requests whose calls are alike with one read of
// AllowAnonymous (when any needs it) and one service call for them all,
// both made now; each request is admitted and answered on its own (its
// kind, its context, its own error reply and log line).
void run_shared_stages(SharedStage *stages, std::size_t count, int bus_timeout_ms);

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
