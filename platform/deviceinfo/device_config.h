// The device's properties and access setting, as read from the key file.
#ifndef TESSIVO_DEVICEINFO_DEVICE_CONFIG_H
#define TESSIVO_DEVICEINFO_DEVICE_CONFIG_H

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deviceinfo {

struct DeviceConfig {
    bool allow_anonymous = false;
    std::vector<std::pair<std::string, std::string>> properties; // in file order

    const std::string *find(std::string_view name) const;
};

struct LoadResult {
    std::optional<DeviceConfig> config;
    std::string problem; // why there is no config
};

LoadResult load_device_config(const char *path);

} // namespace deviceinfo

#endif
