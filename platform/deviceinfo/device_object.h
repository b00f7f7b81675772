// The object that answers the device-information interface on the bus.
#ifndef TESSIVO_DEVICEINFO_DEVICE_OBJECT_H
#define TESSIVO_DEVICEINFO_DEVICE_OBJECT_H

#include "device_config.h"

#include <gio/gio.h>

namespace deviceinfo {

inline constexpr char BUS_NAME[] = "com.orvane.Tessivo1";
inline constexpr char OBJECT_PATH[] = "/com/orvane/Tessivo1";
inline constexpr char INTERFACE_NAME[] = "com.orvane.Tessivo1";
inline constexpr char INVALID_PROPERTY_NAME[] = "com.orvane.Tessivo1.Error.InvalidPropertyName";

// The config must outlive the registration. Returns 0 on failure.
guint register_device_object(GDBusConnection *connection, const DeviceConfig &config,
                             GError **error);

} // namespace deviceinfo

#endif
