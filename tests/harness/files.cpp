#include "files.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <stdexcept>

namespace harness {

namespace {

[[noreturn]] void throw_error(GError *error)
{
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(message);
}

} // namespace

std::string make_temp_dir()
{
    GError *error = nullptr;
    char *dir = g_dir_make_tmp("tessivo-test-XXXXXX", &error);
    if (dir == nullptr)
        throw_error(error);
    g_chmod(dir, 0755);
    std::string path = dir;
    g_free(dir);
    return path;
}

void remove_tree(const std::string &path)
{
    if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
        while (const char *name = g_dir_read_name(dir)) {
            std::string entry = path + "/" + name;
            if (g_file_test(entry.c_str(), G_FILE_TEST_IS_DIR) && !g_file_test(entry.c_str(), G_FILE_TEST_IS_SYMLINK))
                remove_tree(entry);
            else
                g_remove(entry.c_str());
        }
        g_dir_close(dir);
    }
    g_rmdir(path.c_str());
}

void write_file(const std::string &path, const std::string &text)
{
    GError *error = nullptr;
    if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), &error))
        throw_error(error);
}

std::string read_file(const std::string &path)
{
    gchar *bytes = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    if (!g_file_get_contents(path.c_str(), &bytes, &length, &error))
        throw_error(error);
    std::string text(bytes, length);
    g_free(bytes);
    return text;
}

std::string TempDir::write(const std::string &name, const std::string &text, unsigned mode) const
{
    std::string path = *this / name;
    write_file(path, text);
    g_chmod(path.c_str(), static_cast<int>(mode));
    return path;
}

} // namespace harness
