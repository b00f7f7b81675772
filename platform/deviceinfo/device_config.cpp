/*
 * Turns a key file into a DeviceConfig, or into a sentence that says why it cannot. After GLib has
 * parsed the file, load_device_config runs the functions of load_steps in turn on one config, and
 * the first that returns a text ends the load. Their order matters: the two readers walk the key
 * lists of their groups without a null check, which holds because check_groups has already refused
 * a file that lacks either group.
 */
#include "device_config.h"

#include "handles.h"

#include <cstring>
#include <set>

namespace deviceinfo {

namespace {

constexpr char SERVICE_GROUP[] = "Service";
constexpr char PROPERTIES_GROUP[] = "Properties";
constexpr char ALLOW_ANONYMOUS[] = "AllowAnonymous";

struct BooleanWord {
    const char *word;
    bool value;
};
constexpr BooleanWord boolean_words[] = {{"true", true}, {"false", false}};

std::string quoted(const std::string &text)
{
    return "'" + text + "'";
}

bool is_property_name(const char *name)
{
    constexpr char allowed[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
    // strspn counts the allowed characters at the start, so it equals the length only if no other
    // character occurs: "Name[de]" gives 4 against 8 and is refused. An empty name needs its own
    // test, as 0 equals 0.
    return *name != '\0' && std::strspn(name, allowed) == std::strlen(name);
}

// Each check returns the problem it found, or an empty text.
std::string check_groups(GKeyFile *file, DeviceConfig &)
{
    TextListPtr groups{g_key_file_get_groups(file, nullptr)};
    for (char **group = groups.get(); *group != nullptr; ++group)
        if (std::strcmp(*group, SERVICE_GROUP) != 0 && std::strcmp(*group, PROPERTIES_GROUP) != 0)
            return std::string("unknown group [") + *group + "]";
    for (const char *needed : {SERVICE_GROUP, PROPERTIES_GROUP})
        if (!g_key_file_has_group(file, needed))
            return std::string("missing group [") + needed + "]";
    return {};
}

std::string read_service(GKeyFile *file, DeviceConfig &config)
{
    TextListPtr keys{g_key_file_get_keys(file, SERVICE_GROUP, nullptr, nullptr)};
    for (char **key = keys.get(); *key != nullptr; ++key)
        if (std::strcmp(*key, ALLOW_ANONYMOUS) != 0)
            return "unknown key " + quoted(*key) + " in group [Service]";

    TextPtr value{g_key_file_get_value(file, SERVICE_GROUP, ALLOW_ANONYMOUS, nullptr)};
    if (!value)
        return "missing key AllowAnonymous in group [Service]";
    // The raw value keeps blanks at its end, and "true " would match neither word. The comparison
    // is exact, so "True" and "1" are refused.
    g_strchomp(value.get());
    for (const BooleanWord &word : boolean_words) {
        if (std::strcmp(value.get(), word.word) == 0) {
            config.allow_anonymous = word.value;
            return {};
        }
    }
    return "AllowAnonymous is " + quoted(value.get()) + ", not true or false";
}

std::string read_properties(GKeyFile *file, DeviceConfig &config)
{
    TextListPtr names{g_key_file_get_keys(file, PROPERTIES_GROUP, nullptr, nullptr)};
    std::set<std::string> seen;
    for (char **name = names.get(); *name != nullptr; ++name) {
        if (!is_property_name(*name))
            return "property name " + quoted(*name) +
                   " has characters other than A-Z, a-z, 0-9 and _";
        // A lookup by name yields one value however often the key is listed, so a repeated name is
        // refused rather than one of its values being picked.
        if (!seen.insert(*name).second)
            return "property " + quoted(*name) + " is listed twice";
        TextPtr value{g_key_file_get_value(file, PROPERTIES_GROUP, *name, nullptr)};
        // The raw lookup does not check the encoding, and these values later go out as D-Bus
        // strings, which must be UTF-8.
        if (!g_utf8_validate(value.get(), -1, nullptr))
            return "value of property " + quoted(*name) + " is not valid UTF-8";
        config.properties.emplace_back(*name, value.get());
    }
    return {};
}

using LoadStep = std::string (*)(GKeyFile *, DeviceConfig &);
constexpr LoadStep load_steps[] = {check_groups, read_service, read_properties};

} // namespace

// The result points into properties, so it holds only while that vector is unchanged. Null means
// there is no such name.
const std::string *DeviceConfig::find(std::string_view name) const
{
    for (const auto &[key, value] : properties)
        if (key == name)
            return &value;
    return nullptr;
}

LoadResult load_device_config(const char *path)
{
    KeyFilePtr file{g_key_file_new()};
    GError *error = nullptr;
    // Translations kept so that a localised key shows up and fails the name check.
    if (!g_key_file_load_from_file(file.get(), path, G_KEY_FILE_KEEP_TRANSLATIONS, &error)) {
        ErrorPtr owned{error};
        return {std::nullopt, std::string("cannot load the key file: ") + owned->message};
    }
    DeviceConfig config;
    for (LoadStep step : load_steps) {
        std::string problem = step(file.get(), config);
        if (!problem.empty())
            return {std::nullopt, problem};
    }
    // Reached only when each step has passed, so a half-filled config never leaves this function.
    return {std::move(config), {}};
}

} // namespace deviceinfo
