// Temporary files of the tests: each directory is removed, with all that is
// in it, when its owner goes, also when a test fails.
#ifndef TESSIVO_TESTS_FILES_H
#define TESSIVO_TESTS_FILES_H

#include <string>

namespace harness {

// A new directory "tessivo-test-*" in the temp folder ($TMPDIR; as root,
// /tmp where $TMPDIR is closed to others), open to everyone for reading: a
// web server that dropped its rights reaches it.
std::string make_temp_dir();

// Removes a directory and everything below it; a missing one is no error.
void remove_tree(const std::string &path);

// Writes a file whole; throws when it cannot.
void write_file(const std::string &path, const std::string &text);

// Throws when it cannot read the file.
std::string read_file(const std::string &path);

// A temporary directory for as long as the object lives.
class TempDir {
public:
    TempDir() : path_(make_temp_dir()) {}
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // The path of a name in the directory.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // Writes a file readable by everyone; returns its path.
    std::string write(const std::string &name, const std::string &text, unsigned mode = 0644) const;

private:
    std::string path_;
};

} // namespace harness

#endif
