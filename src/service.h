// Client of the device-information service on the system D-Bus.
#ifndef TESSIVO_SERVICE_H
#define TESSIVO_SERVICE_H

#include "handles.h"
#include "reply.h"
#include "util.h"

inline constexpr char SERVICE_BUS_NAME[] = "com.orvane.Tessivo1";
inline constexpr char SERVICE_OBJECT_PATH[] = "/com/orvane/Tessivo1";
inline constexpr char SERVICE_INTERFACE[] = "com.orvane.Tessivo1";

// Calls the service method of request, writes the reply and releases request;
// returns 0.
int call_dbus_method(Exchange &exchange, WsRequestPtr request);

// Turns the service's answer to the call of request into the property reply,
// or into the error reply when the answer is not the dictionary the service
// promises, writes it and releases both; returns 0.
int convert_service_answer(Exchange &exchange, WsRequestPtr request, VariantPtr answer);

#endif
