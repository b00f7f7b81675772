// Client of the device-information service on the system D-Bus.
#ifndef TESSIVO_SERVICE_H
#define TESSIVO_SERVICE_H

#include "handles.h"
#include "reply.h"
#include "util.h"

inline constexpr char SERVICE_BUS_NAME[] = "com.orvane.Tessivo1";
inline constexpr char SERVICE_OBJECT_PATH[] = "/com/orvane/Tessivo1";
inline constexpr char SERVICE_INTERFACE[] = "com.orvane.Tessivo1";

// What one call of the service gave: its answer, or its failure, and
// whether there was no bus to call on. Several requests may be answered
// from one, each on its own.
struct ServiceOutcome {
    VariantPtr answer;
    ErrorPtr error;
    bool no_connection;
};

// Calls method on the service with arguments, which it consumes.
ServiceOutcome call_service(const char *method, GVariant *arguments, int bus_timeout_ms);

// Answers request from outcome, by its own kind and context: the property
// reply, or the error reply of the failure, logged as this request's; writes
// it and releases request; returns 0.
int answer_from_service(Exchange &exchange, WsRequestPtr request, const ServiceOutcome &outcome);

// Calls the service method of request, writes the reply and releases request;
// returns 0.
int call_dbus_method(Exchange &exchange, WsRequestPtr request);

// Turns the service's answer to the call of request into the property reply,
// or into the error reply when the answer is not the dictionary the service
// promises, writes it and releases both; returns 0.
int convert_service_answer(Exchange &exchange, WsRequestPtr request, VariantPtr answer);

#endif
