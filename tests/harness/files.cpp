/*
 * Makes, fills, reads and removes temporary files and directories for the tests. Failures in
 * making, writing or reading throw with the system's message, while removal and mode changes
 * ignore theirs, so cleaning up a tree that is already gone does nothing.
 */
#include "files.h"

#include <cerrno>
#include <cstring>
#include <glib.h>
#include <glib/gstdio.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace harness {

namespace {

[[noreturn]] void throw_error(GError *error)
{
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(message);
}

// Whether others may pass through every directory from the root down to
// the path.
bool open_to_others(const std::string &path)
{
    for (std::string dir = path;;) {
        GStatBuf status;
        if (g_stat(dir.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0)
            return false;
        // Climbs one level per turn; /tmp/a is checked as /tmp/a, /tmp and /. The parent of the
        // root is the root itself, which ends the loop after the root has been checked too.
        char *parent = g_path_get_dirname(dir.c_str());
        bool top = dir == parent;
        dir = parent;
        g_free(parent);
        if (top)
            return true;
    }
}

} // namespace

std::string make_temp_dir()
{
    // As root, tests run some children as nobody: a private temp folder
    // closed to others (mktemp -d makes it 0700) would shut them out.
    std::string parent = g_get_tmp_dir();
    if (geteuid() == 0 && !open_to_others(parent))
        parent = "/tmp";
    // The six X are replaced in place, so the string must be writable and holds the real name
    // afterwards.
    std::string path = parent + "/tessivo-test-XXXXXX";
    if (g_mkdtemp_full(path.data(), 0755) == nullptr)
        throw std::runtime_error("cannot make a directory in " + parent + ": " + strerror(errno));
    return path;
}

void remove_tree(const std::string &path)
{
    if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
        while (const char *name = g_dir_read_name(dir)) {
            std::string entry = path + "/" + name;
            // A link to a directory also tests as a directory. It is removed as a link, since
            // descending into it would delete files outside the tree.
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
    // The explicit length keeps zero bytes inside the file's content.
    std::string text(bytes, length);
    g_free(bytes);
    return text;
}

std::string TempDir::write(const std::string &name, const std::string &text, unsigned mode) const
{
    std::string path = *this / name;
    write_file(path, text);
    // Set after writing, as chmod is not subject to the umask: a mode of 0666 stays 0666.
    g_chmod(path.c_str(), static_cast<int>(mode));
    return path;
}

} // namespace harness
