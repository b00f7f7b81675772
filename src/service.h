// Client of the device-information service on the system D-Bus.
#ifndef TESSIVO_SERVICE_H
#define TESSIVO_SERVICE_H

#include "request.h"

inline constexpr char SERVICE_BUS_NAME[] = "com.orvane.Tessivo1";
inline constexpr char SERVICE_OBJECT_PATH[] = "/com/orvane/Tessivo1";
inline constexpr char SERVICE_INTERFACE[] = "com.orvane.Tessivo1";

// The first application-defined GLib level. Held as an int: 256 lies outside
// the values of the GLogLevelFlags enumeration, so a GLogLevelFlags object
// holding it would be undefined behaviour in C++.
inline constexpr int LOG_LEVEL_FAILURE = 1 << G_LOG_LEVEL_USER_SHIFT;

// The names open to restricted callers, null-terminated.
extern const char *const unrestricted_list[];

// Calls the service method of request, writes the reply and releases request;
// returns 0.
int call_dbus_method(WsRequest *request);

// Turns the service's answer to the call of request into the property reply,
// or into the error reply when the answer has not the promised shape, writes
// it and releases both; returns 0.
int convert_service_answer(WsRequestPtr request, VariantPtr answer);

// The system bus; logs "Failed to get connection" when there is none.
ConnectionPtr get_system_bus(GError **error);

// Logs text with no log domain; text is data, never a format.
void log_message(int level, const char *text);

#endif
