// Leaks one block on purpose after starting GDBus as the program does:
// scripts/valgrind runs it first, to show that memcheck's options and
// suppressions still fail a definite leak and report nothing else.
#include <gio/gio.h>

char *volatile block; // volatile: the leak must not be optimised away

int main()
{
    GError *error = nullptr;
    GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (connection != nullptr)
        g_object_unref(connection);
    g_clear_error(&error);
    block = g_strdup("leaked on purpose");
    block = nullptr;
    return 0;
}
