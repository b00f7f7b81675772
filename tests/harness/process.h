// Child processes of the tests: started with their output captured, ended
// by pid when their owner goes, and ended by the kernel should the test
// process die first.
#ifndef TESSIVO_TESTS_PROCESS_H
#define TESSIVO_TESTS_PROCESS_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

// The strings as execve wants them, null-terminated; valid while they live.
std::vector<char *> exec_form(std::vector<std::string> &strings);

// The emulator that runs the target's programs in a cross build (the words
// of TESSIVO_EMULATOR); empty in a native build.
const std::vector<std::string> &emulator();
// The command that runs one of the target's programs: argv, behind the
// emulator if there is one.
std::vector<std::string> target_command(std::vector<std::string> argv);

// A program run with standard output and error captured, in the C locale
// so that library texts read the same everywhere.
class Child {
public:
    // user: the user and group to run as (needs root).
    explicit Child(std::vector<std::string> argv, std::optional<uid_t> user = std::nullopt);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The first line on standard output, once it is complete; empty if the
    // child ended or went quiet before.
    std::string first_line();
    // Whether the first line says "ready", as the stand-in does on the bus.
    bool wait_ready() { return first_line() == "ready"; }
    // Exit status once the child ends; -1 if a signal ended it or it hung.
    int wait_exit();
    // Sends the signal, then waits as wait_exit does.
    int stop(int signal);
    const std::string &output() const { return output_; }
    const std::string &errors() const { return errors_; }

private:
    template <typename Done> void pump(Done done);

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    std::string output_;
    std::string errors_;
};

// The open descriptors of a process and what each leads to, as /proc lists
// them: a path, or "pipe:[inode]", "socket:[inode]" and the like.
std::map<int, std::string> open_descriptors(pid_t pid);

// The stand-in device-information service on a bus with a key file; not yet
// waited for, so that a test may also watch it fail.
std::unique_ptr<Child> start_stand_in(const std::string &bus_address, const std::string &key_file,
                                      std::optional<uid_t> user = std::nullopt,
                                      const std::string &program = TESSIVO_DEVICEINFO_PATH);

} // namespace harness

#endif
