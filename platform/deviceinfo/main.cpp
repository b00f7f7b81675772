// tessivo-deviceinfo: a stand-in device-information service that answers
// from a key file. Usage: tessivo-deviceinfo [--address=BUS_ADDRESS] [--config=FILE]
#include "device_config.h"
#include "device_object.h"
#include "handles.h"

#include <csignal>
#include <cstdio>
#include <glib-unix.h>
#include <string>

using namespace deviceinfo;

namespace {

constexpr char PROGRAM[] = "tessivo-deviceinfo";
constexpr char USAGE[] = "Usage: tessivo-deviceinfo [--address=BUS_ADDRESS] [--config=FILE]";
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

void complain(const std::string &problem)
{
    // Not g_printerr: it would re-encode GLib's UTF-8 messages for the locale.
    std::fprintf(stderr, "%s: %s\n", PROGRAM, problem.c_str());
}

// After parse_options, config_path is never null: it holds the option's value or a copy of the
// built-in default.
struct Options {
    TextPtr address; // null: the system bus
    TextPtr config_path;
};

bool parse_options(int &argc, char **&argv, Options &options)
{
    // GLib stores the option values through the addresses of these plain pointers, so the handles
    // can take them over only after the parse.
    char *address = nullptr;
    char *config_path = nullptr;
    const GOptionEntry entries[] = {
        {"address", 0, 0, G_OPTION_ARG_STRING, static_cast<void *>(&address),
         "Connect to this message bus instead of the system bus", "BUS_ADDRESS"},
        {"config", 0, 0, G_OPTION_ARG_FILENAME, static_cast<void *>(&config_path),
         "Key file to read (default " TESSIVO_DEVICEINFO_CONFIG ")", "FILE"},
        {},
    };
    OptionContextPtr context{g_option_context_new(nullptr)};
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    GError *error = nullptr;
    bool parsed = g_option_context_parse(context.get(), &argc, &argv, &error);
    // Done before the outcome is looked at, so that the strings have an owner on the failing paths
    // too.
    options.address.reset(address);
    options.config_path.reset(config_path != nullptr ? config_path
                                                     : g_strdup(TESSIVO_DEVICEINFO_CONFIG));
    if (!parsed) {
        ErrorPtr owned{error};
        complain(owned->message);
    } else if (argc > 1) {
        complain(std::string("unexpected argument '") + argv[1] + "'");
    } else {
        return true;
    }
    std::fprintf(stderr, "%s\n", USAGE);
    return false;
}

// State shared by serve and the callbacks, which get its address as their user data. It lives in
// the frame of serve, so no callback may run after serve returns.
struct Daemon {
    MainLoopPtr loop{g_main_loop_new(nullptr, FALSE)};
    int exit_status = 0;
    bool name_acquired = false;
};

void stop(Daemon &daemon, int status)
{
    // Quitting only makes g_main_loop_run return; serve then cleans up and returns this status.
    daemon.exit_status = status;
    g_main_loop_quit(daemon.loop.get());
}

gboolean on_stop_signal(gpointer daemon)
{
    stop(*static_cast<Daemon *>(daemon), 0);
    // Keeps the source installed, because serve removes it by its id at the end and that id must
    // still exist.
    return G_SOURCE_CONTINUE;
}

void on_name_acquired(GDBusConnection *, const char *, gpointer data)
{
    static_cast<Daemon *>(data)->name_acquired = true;
    std::fputs("ready\n", stdout);
    // Standard output is buffered in full when it is a pipe or a file, so without the flush a
    // program waiting for this line would not see it.
    std::fflush(stdout);
}

void on_name_lost(GDBusConnection *connection, const char *name, gpointer data)
{
    Daemon &daemon = *static_cast<Daemon *>(data);
    // Tested first because a closed connection also loses a name that had been acquired, and would
    // otherwise be reported as a lost name. If the name was never acquired, the request for it
    // failed.
    if (connection == nullptr || g_dbus_connection_is_closed(connection))
        complain("lost the connection to the bus");
    else if (daemon.name_acquired)
        complain(std::string("lost the name ") + name);
    else
        complain(std::string("cannot own the name ") + name +
                 " (owned by another or not allowed by the bus)");
    stop(daemon, EXIT_FAILED);
}

ConnectionPtr connect_to_bus(const char *address, GError **error)
{
    if (address == nullptr)
        return ConnectionPtr{g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error)};
    return ConnectionPtr{g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error)};
}

int serve(const DeviceConfig &config, const char *address)
{
    Daemon daemon;
    // Installed before the connection is made: a signal that arrives during the setup is then kept
    // until the loop runs and ends it normally, instead of killing the process.
    guint signal_sources[] = {g_unix_signal_add(SIGTERM, on_stop_signal, &daemon),
                              g_unix_signal_add(SIGINT, on_stop_signal, &daemon)};

    GError *error = nullptr;
    ConnectionPtr connection = connect_to_bus(address, &error);
    // The object is registered before the name is requested, so a client that sees the name finds
    // the object in place. Registration runs only with a connection, so at most one of the two
    // calls sets error.
    guint object_id = connection ? register_device_object(connection.get(), config, &error) : 0;
    if (!connection) {
        ErrorPtr owned{error};
        complain(std::string("cannot connect to the bus: ") + owned->message);
        daemon.exit_status = EXIT_FAILED;
    } else if (object_id == 0) {
        ErrorPtr owned{error};
        complain(std::string("cannot serve ") + OBJECT_PATH + ": " + owned->message);
        daemon.exit_status = EXIT_FAILED;
    } else {
        // A lost bus must end the daemon with a failure, not through SIGTERM.
        g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
        // Without queueing, a name held by another leads straight to on_name_lost and a failed
        // exit, not to a wait for its release.
        guint owner_id = g_bus_own_name_on_connection(
            connection.get(), BUS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired,
            on_name_lost, &daemon, nullptr);
        g_main_loop_run(daemon.loop.get());
        g_bus_unown_name(owner_id);
        g_dbus_connection_unregister_object(connection.get(), object_id);
        // Writes out replies that are still queued, which could be lost if the process ended
        // first.
        g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
    }
    // The sources hold the address of daemon, a local, so they go on each path, also when the loop
    // never ran.
    for (guint source : signal_sources)
        g_source_remove(source);
    return daemon.exit_status;
}

} // namespace

int main(int argc, char **argv)
{
    g_set_prgname(PROGRAM);
    Options options;
    if (!parse_options(argc, argv, options))
        return EXIT_USAGE;

    // Read before any contact with the bus, so a bad file ends the program without the name ever
    // being requested.
    LoadResult loaded = load_device_config(options.config_path.get());
    if (!loaded.config) {
        complain(std::string(options.config_path.get()) + ": " + loaded.problem);
        return EXIT_FAILED;
    }
    // loaded stays in this frame until serve returns, which gives the registration the lifetime it
    // needs for the config.
    return serve(*loaded.config, options.address.get());
}
