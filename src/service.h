// Client of the device-information service on the system D-Bus.
#ifndef TESSIVO_SERVICE_H
#define TESSIVO_SERVICE_H

#include "request.h"

inline constexpr char SERVICE_BUS_NAME[] = "com.orvane.Tessivo1";
inline constexpr char SERVICE_OBJECT_PATH[] = "/com/orvane/Tessivo1";
inline constexpr char SERVICE_INTERFACE[] = "com.orvane.Tessivo1";

// The first application-defined GLib level.
inline constexpr GLogLevelFlags LOG_LEVEL_FAILURE = GLogLevelFlags(1 << G_LOG_LEVEL_USER_SHIFT);

// The names open to restricted callers, null-terminated.
extern const char *const unrestricted_list[];

// Calls the service method of request, writes the reply and releases request;
// returns 0.
int call_dbus_method(WsRequest *request);

// The system bus; logs "Failed to get connection" when there is none.
ConnectionPtr get_system_bus(GError **error);

// Logs text with no log domain; text is data, never a format.
void log_message(GLogLevelFlags level, const char *text);

#endif
