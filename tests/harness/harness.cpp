#include "harness.h"

#include "contract.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

extern char **environ;

namespace harness {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

// Offsets of the groups other than the effective one (other_gid).
constexpr int ADMIN_GID = 1, OPERATOR_GID = 2, PLAIN_GID = 3;

// Where an access group stands in a caller's group database.
enum class Gid { Absent, Effective, Other };

struct CallerSetup {
    Caller caller;
    const char *name;
    Gid admin;
    Gid operator_group;
    bool members;       // root and tester are listed in the access groups
    bool supplementary; // admin is a supplementary group of the child
    int real_group;     // 0: the effective group; else the other_gid offset
};

const CallerSetup caller_setups[] = {
    {Caller::Anonymous, "anonymous", Gid::Other, Gid::Other, true, false, 0},
    {Caller::Operator, "operator", Gid::Other, Gid::Effective, false, false, 0},
    {Caller::Admin, "admin", Gid::Effective, Gid::Other, false, false, 0},
    {Caller::NoAccessGroups, "no_access_groups", Gid::Absent, Gid::Absent, false, false, 0},
    {Caller::Supplementary, "supplementary", Gid::Other, Gid::Absent, true, true, 0},
    {Caller::RealGroupOperator, "real_group_operator", Gid::Other, Gid::Other, false, false, OPERATOR_GID},
    {Caller::EffectiveGroupOperator, "effective_group_operator", Gid::Other, Gid::Effective, false, false,
     PLAIN_GID},
};

const CallerSetup &setup_of(Caller caller)
{
    for (const CallerSetup &setup : caller_setups)
        if (setup.caller == caller)
            return setup;
    throw std::logic_error("caller without setup");
}

gid_t other_gid(int offset)
{
    return static_cast<gid_t>((getegid() + 1000u + static_cast<unsigned>(offset)) % 60000u + 1u);
}

struct GroupDatabase {
    std::string passwd;
    std::string group;
};

// The nss_wrapper files for a caller, written into dir by the tree's one
// writer of them, which the web stack uses as well.
GroupDatabase write_group_database(const TempDir &dir, const CallerSetup &setup)
{
    gid_t self = getegid();
    GroupDatabase database{dir / "passwd", dir / "group"};
    std::vector<std::string> argv = {BASH_PATH, NSS_DATABASES_SCRIPT, database.passwd, database.group,
                                     "user:root:0:0"};
    if (getuid() != 0)
        argv.push_back("user:tester:" + std::to_string(getuid()) + ":" + std::to_string(self));
    argv.emplace_back("group:root:0");
    argv.push_back("group:users:" + std::to_string(other_gid(PLAIN_GID)));
    if (self != 0)
        argv.push_back("group:tester:" + std::to_string(self));
    auto add = [&](const char *name, Gid place, int other) {
        if (place == Gid::Absent)
            return;
        gid_t gid = place == Gid::Effective ? self : other_gid(other);
        bool members = place == Gid::Other && setup.members;
        argv.push_back(std::string("group:") + name + ":" + std::to_string(gid) + (members ? ":root,tester" : ""));
    };
    add("admin", setup.admin, ADMIN_GID);
    add("operator", setup.operator_group, OPERATOR_GID);
    Child writer(argv);
    if (writer.wait_exit() != 0)
        throw std::runtime_error("the group database was not written: " + writer.errors());
    return database;
}

// A program whose real and effective groups differ runs in secure mode: the
// loader ignores LD_PRELOAD, so nss_wrapper, and GLib the bus address in the
// environment. Such a caller runs in a root directory of its own: the
// program and its libraries, the group database as /etc/group, and the bus
// socket where GLib looks for it. Nothing outside the directory is touched.
bool needs_own_root(const CallerSetup &setup)
{
    return setup.real_group != 0;
}

// The files the program loads, as its loader lists them: ldd for a program
// of this machine, the target's loader under the emulator for one of the
// target (ldd cannot read it). A static program loads none.
const std::vector<std::string> &libraries_of(const std::string &program, bool target)
{
    static std::map<std::string, std::vector<std::string>> found;
    if (auto known = found.find(program); known != found.end())
        return known->second;
    std::vector<std::string> words = target ? target_command({program}) : std::vector<std::string>{"ldd", program};
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    if (target)
        environment.emplace_back("LD_TRACE_LOADED_OBJECTS=1");
    std::vector<char *> argv = exec_form(words), envp = exec_form(environment);
    char *out = nullptr;
    char *errors = nullptr;
    int status = 0;
    if (!g_spawn_sync(nullptr, argv.data(), envp.data(), G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &errors,
                      &status, nullptr) ||
        !g_spawn_check_wait_status(status, nullptr)) {
        bool is_static = !target && out != nullptr && strstr(out, "not a dynamic executable") != nullptr;
        g_free(out);
        g_free(errors);
        if (is_static)
            return found.emplace(program, std::vector<std::string>{}).first->second;
        throw std::runtime_error("listing the libraries of " + program + " failed");
    }
    g_free(errors);
    std::vector<std::string> libraries;
    char **lines = g_strsplit(out, "\n", -1);
    for (char **line = lines; *line != nullptr; ++line) {
        char **words = g_strsplit_set(g_strstrip(*line), " \t", -1);
        for (char **word = words; *word != nullptr; ++word)
            if (**word == '/') {
                libraries.emplace_back(*word);
                break;
            }
        g_strfreev(words);
    }
    g_strfreev(lines);
    g_free(out);
    return found.emplace(program, libraries).first->second;
}

// A link where the file system allows, a copy elsewhere.
void place_file(const std::string &from, const std::string &to)
{
    char *parent = g_path_get_dirname(to.c_str());
    g_mkdir_with_parents(parent, 0755);
    g_free(parent);
    char *real = realpath(from.c_str(), nullptr);
    std::string source = real != nullptr ? real : from;
    free(real);
    if (link(source.c_str(), to.c_str()) != 0) {
        write_file(to, read_file(source));
        g_chmod(to.c_str(), 0755);
    }
}

// The deepest mount point that holds the path, as this process sees them;
// empty if none does (a chroot in a directory that is none) or /proc is not
// there to say.
std::string mount_holding(const std::string &path)
{
    std::string best;
    gchar *text = nullptr;
    if (!g_file_get_contents("/proc/self/mountinfo", &text, nullptr, nullptr))
        return best;
    std::istringstream table(text);
    g_free(text);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        bool holds = point == "/" || path == point || path.rfind(point + "/", 0) == 0;
        if (holds && point.size() > best.size())
            best = point;
    }
    return best;
}

// In the child: a mount namespace of its own in which the root gets /proc,
// which the sanitizers read. The mount holding the root is made private
// first, so nothing propagates back; without one, no /proc.
bool mount_proc(const std::string &proc, const std::string &holding)
{
    if (holding.empty())
        return true;
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, holding.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

std::string make_own_root(const TempDir &dir, const std::string &program, const GroupDatabase &database,
                          const std::string &bus_address)
{
    std::string root = dir / "root";
    g_mkdir_with_parents((root + "/proc").c_str(), 0555);
    place_file(program, root + "/program");
    for (const std::string &library : libraries_of(program, true))
        place_file(library, root + library);
    if (!emulator().empty()) {
        place_file(emulator()[0], root + "/emulator");
        for (const std::string &library : libraries_of(emulator()[0], false))
            place_file(library, root + library);
    }
    place_file(database.group, root + "/etc/group");
    place_file(database.passwd, root + "/etc/passwd");
    g_mkdir_with_parents((root + "/run/dbus").c_str(), 0755);
    g_mkdir_with_parents((root + "/var").c_str(), 0755);
    if (symlink("../run", (root + "/var/run").c_str()) != 0)
        fail("symlink");
    const std::string scheme = "unix:path=";
    if (bus_address.rfind(scheme, 0) == 0) {
        std::string socket = bus_address.substr(scheme.size(), bus_address.find(',') - scheme.size());
        if (link(socket.c_str(), (root + "/run/dbus/system_bus_socket").c_str()) != 0)
            fail("link to the bus socket " + socket);
    }
    return root;
}

// In the child: the supplementary and real groups of the caller, as root.
bool take_groups(const CallerSetup &setup)
{
    if (geteuid() != 0)
        return true;
    gid_t admin = other_gid(ADMIN_GID);
    if (setgroups(setup.supplementary ? 1 : 0, &admin) != 0)
        return false;
    return setup.real_group == 0 ||
           setresgid(other_gid(setup.real_group), static_cast<gid_t>(-1), static_cast<gid_t>(-1)) == 0;
}

// In the child, after the standard descriptors are in place: the start the
// case asks for, leaked the pipe end that is to be leaked (-1: none). Only
// system calls: the parent has threads.
bool prepare_start(const Start &start, int leaked)
{
    const int at = leaked_descriptor(start);
    if (leaked >= 0 && dup2(leaked, at) != at)
        return false;
    // Nothing else of the test process (CTest's log, a shell's descriptors)
    // reaches the program, so that its descriptors are numbered alike
    // wherever the tests run.
    if (leaked >= 0) {
        close_range(STDERR_FILENO + 1, at - 1, 0);
        close_range(at + 1, ~0U, 0);
    } else {
        close_range(STDERR_FILENO + 1, ~0U, 0);
    }
    for (int i = 0; i < start.inherited_files; ++i)
        if (open("/dev/null", O_RDONLY) < 0)
            return false;
    for (int fd : start.closed)
        close(fd);
    // /proc made private first, so that the tmpfs over it stays in this
    // namespace; / need not be a mount point (a chroot).
    if (start.without_proc &&
        (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/proc", nullptr, MS_PRIVATE, nullptr) != 0 ||
         mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0))
        return false;
    rlimit limit{};
    if (start.descriptor_limit > 0 &&
        (getrlimit(RLIMIT_NOFILE, &limit) != 0 || (limit.rlim_cur = static_cast<rlim_t>(start.descriptor_limit),
                                                   setrlimit(RLIMIT_NOFILE, &limit) != 0)))
        return false;
    return true;
}

std::vector<LogLine> read_log(int socket_fd)
{
    std::vector<LogLine> lines;
    char buffer[65536];
    for (;;) {
        ssize_t got = recv(socket_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0)
            break;
        std::string datagram(buffer, static_cast<std::size_t>(got));
        LogLine line{-1, -1, "", datagram};
        if (datagram.size() > 1 && datagram[0] == '<') {
            line.facility = atoi(datagram.c_str() + 1) & ~7;
            line.priority = atoi(datagram.c_str() + 1) & 7;
            std::size_t end = datagram.find("]: ");
            std::size_t open = datagram.rfind('[', end);
            std::size_t space = datagram.rfind(' ', open);
            if (end != std::string::npos && open != std::string::npos && space != std::string::npos) {
                line.ident = datagram.substr(space + 1, open - space - 1);
                line.message = datagram.substr(end + 3);
            }
        }
        lines.push_back(line);
    }
    return lines;
}

const char *const passed_through[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH", "G_SLICE",
                                      "VALGRIND_LIB"};

// ThreadSanitizer checks the program, not the test process: the program is
// given TESSIVO_CHILD_TSAN_OPTIONS as its TSAN_OPTIONS.
const char CHILD_TSAN_OPTIONS[] = "TESSIVO_CHILD_TSAN_OPTIONS";

} // namespace

int leaked_descriptor(const Start &start)
{
    return 10 + start.inherited_files;
}

const char *caller_name(Caller caller)
{
    return setup_of(caller).name;
}

bool caller_needs_root(Caller caller)
{
    const CallerSetup &setup = setup_of(caller);
    return setup.supplementary || setup.real_group != 0;
}

std::vector<std::string> log_lines(const CgiResult &result)
{
    std::vector<std::string> lines;
    // Every line goes to LOG_USER: a line of another facility says so.
    for (const LogLine &line : result.log)
        lines.push_back((line.facility == LOG_USER ? "" : "facility " + std::to_string(line.facility) + ": ") +
                        std::to_string(line.priority) + " " + line.message);
    return lines;
}

CgiRequest post(const std::string &body, Caller caller)
{
    CgiRequest request;
    request.environment = {
        {"GATEWAY_INTERFACE", "CGI/1.1"},       {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REQUEST_METHOD", "POST"},             {"CONTENT_TYPE", "application/json"},
        {"CONTENT_LENGTH", std::to_string(body.size())}, {"SCRIPT_NAME", "/tessivo.cgi"},
        {"REMOTE_ADDR", "127.0.0.1"},
    };
    request.body = body;
    request.caller = caller;
    return request;
}

namespace {

// A started program: its directory (group database, log socket, maybe its
// own root), its log socket and the pipes of its standard output and error.
struct Launch {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    int log_fd = -1;
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int leaked_writer = -1; // of Start::pipe_leaked
};

// Process-wide settings of the program that a case gives among the CGI
// variables; a responder gets them in its environment too.
const char *const process_settings[] = {"CGI_REQUEST_TIME_LIMIT_MS"};

// Starts the program for the request's caller, bus and start with input as
// its standard input (writer: the write end of a pipe there, or -1); the CGI
// variables go into its environment when asked.
Launch launch(const CgiRequest &request, const std::string &program, int input, int writer, bool cgi_variables)
{
    const CallerSetup &caller = setup_of(request.caller);
    if (caller_needs_root(request.caller) && geteuid() != 0)
        throw std::runtime_error(std::string("the caller ") + caller.name + " needs root");
    Launch launched;
    const TempDir &dir = *launched.dir; // gone with the run
    GroupDatabase database = write_group_database(dir, caller);
    bool own_root = needs_own_root(caller) || request.start.own_root;
    if (request.start.own_root && geteuid() != 0)
        throw std::runtime_error("a root of its own needs root");
    std::string root = own_root ? make_own_root(dir, program, database, request.bus_address) : "";
    std::string holding = root.empty() ? "" : mount_holding(root);
    std::string proc = root + "/proc";
    std::string log_path = root.empty() ? dir / "log" : root + "/log";
    int log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, log_path.c_str(), sizeof address.sun_path - 1);
    if (log_fd < 0 || bind(log_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail("log socket " + log_path);
    launched.log_fd = log_fd;

    std::vector<std::string> environment;
    for (const auto &[name, value] : request.environment)
        if (cgi_variables || std::find(std::begin(process_settings), std::end(process_settings), name) !=
                                 std::end(process_settings))
            environment.push_back(name + "=" + value);
    // A test's time limit is one setting: the stand-in reader takes it in a
    // CGI run, the program's own intake in a responder, each by its name.
    if (auto limit = request.environment.find("CGI_REQUEST_TIME_LIMIT_MS"); limit != request.environment.end())
        environment.push_back("TESSIVO_TIME_LIMIT_MS=" + limit->second);
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" +
                          (request.bus_address.empty() ? "unix:path=" + dir / "no-bus"
                                                       : request.bus_address));
    // In a root of its own the group database is /etc/group there.
    if (root.empty()) {
        environment.push_back(std::string("LD_PRELOAD=") + NSS_WRAPPER_PATH +
                              (*SYSLOG_CAPTURE_PATH != '\0' ? std::string(":") + SYSLOG_CAPTURE_PATH : ""));
        environment.push_back("NSS_WRAPPER_PASSWD=" + database.passwd);
        environment.push_back("NSS_WRAPPER_GROUP=" + database.group);
    }
    environment.push_back("OV_LOG_SOCKET=" + (root.empty() ? log_path : "/log"));
    environment.push_back("G_DEBUG=fatal-criticals");
    for (const char *name : passed_through)
        if (const char *value = getenv(name)) {
            std::string setting = std::string(name) + "=" + value;
            // A root of its own holds no tests/lsan.supp, which LeakSanitizer
            // must read before it reports: there the leak check is left to
            // the other callers' cases, which take the same paths through
            // the program in the tree's root.
            if (!root.empty() && strcmp(name, "ASAN_OPTIONS") == 0)
                setting += ":detect_leaks=0";
            environment.push_back(setting);
        }
    if (const char *value = getenv(CHILD_TSAN_OPTIONS))
        environment.push_back(std::string("TSAN_OPTIONS=") + value);

    std::vector<std::string> argv;
    // The wrapper has no place in a root of the caller's own, nor without
    // /proc, standard error or descriptors of its own.
    const Start &start = request.start;
    bool wrappable = root.empty() && !start.without_proc && start.closed.empty() && start.descriptor_limit == 0;
    if (const char *wrapper = getenv("TESSIVO_TEST_WRAPPER"); wrappable && wrapper != nullptr && *wrapper != '\0') {
        int count = 0;
        char **words = nullptr;
        if (g_shell_parse_argv(wrapper, &count, &words, nullptr)) {
            for (int i = 0; i < count; ++i)
                argv.emplace_back(words[i]);
            g_strfreev(words);
        }
    }
    std::vector<std::string> target = target_command({root.empty() ? program : "/program"});
    if (!root.empty() && !emulator().empty())
        target[0] = "/emulator";
    argv.insert(argv.end(), target.begin(), target.end());

    if (start.pipe_leaked && start.input == Input::WriterLeaked)
        throw std::logic_error("one leaked pipe at a time");
    int out[2], err[2];
    int leaked_pipe[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        (start.pipe_leaked && pipe2(leaked_pipe, O_CLOEXEC) != 0))
        fail("pipe");
    const int leaked = start.input == Input::WriterLeaked ? writer : leaked_pipe[0];
    // Made before the fork: the child of a threaded process only calls exec.
    std::vector<char *> args = exec_form(argv), env = exec_form(environment);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        // Ended by the kernel should the test process die first (a
        // responder would otherwise wait on its socket for ever).
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(125);
        dup2(input, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (!take_groups(caller) ||
            (!root.empty() && (!mount_proc(proc, holding) || chroot(root.c_str()) != 0 || chdir("/") != 0)) ||
            !prepare_start(start, leaked))
            _exit(126);
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (leaked_pipe[0] >= 0)
        close(leaked_pipe[0]);
    launched.leaked_writer = leaked_pipe[1];
    if (start.reader_gone) {
        close(out[0]);
        out[0] = -1;
    }
    launched.pid = child;
    launched.out = out[0];
    launched.err = err[0];
    return launched;
}

// Reads the program's standard output and error until both close, then
// waits for its end and takes its log.
void finish(Launch &launched, CgiResult &result, std::string &output)
{
    // The log is read as it comes too: a sender blocks once a few datagrams
    // wait unread, and the program would never end.
    pollfd fds[3] = {{launched.out, POLLIN, 0}, {launched.err, POLLIN, 0}, {launched.log_fd, POLLIN, 0}};
    std::string *sinks[2] = {&output, &result.errors};
    int open_fds = launched.out >= 0 ? 2 : 1;
    char buffer[65536];
    while (open_fds > 0) {
        int ready = poll(fds, 3, 180000);
        if (ready < 0 && errno == EINTR)
            continue; // a signal of the test process (libFuzzer's alarm)
        if (ready <= 0) {
            kill(launched.pid, SIGKILL); // a hung child fails the test instead of the suite
            break;
        }
        if (fds[2].revents != 0) {
            std::vector<LogLine> log = read_log(launched.log_fd);
            result.log.insert(result.log.end(), log.begin(), log.end());
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0)
            close(fds[i].fd);
    int status = 0;
    waitpid(launched.pid, &status, 0);
    launched.pid = -1;
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    std::vector<LogLine> log = read_log(launched.log_fd);
    result.log.insert(result.log.end(), log.begin(), log.end());
    close(launched.log_fd);
    launched.log_fd = -1;
    if (launched.leaked_writer >= 0)
        close(launched.leaked_writer);
    launched.leaked_writer = -1;
}

// Once the program has taken every byte of the pipe, which it does only
// after its start: its open descriptors; none if it ended first. Waited for
// at most as long as a child may stay quiet.
std::map<int, std::string> descriptors_once_taken(pid_t pid, int input)
{
    for (int waited_ms = 0; waited_ms < 180000; waited_ms += 5) {
        int left = 0;
        if (ioctl(input, FIONREAD, &left) != 0)
            break;
        if (left == 0)
            return open_descriptors(pid);
        siginfo_t ended{};
        if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0)
            break;
        usleep(5000);
    }
    return {};
}

// A reply that breaks the contract fails with what the program said on
// standard error and how it ended, which tell why.
void check_output(const CgiRequest &request, const std::string &output, const CgiResult &result)
{
    auto server = request.environment.find("SERVER_SOFTWARE");
    try {
        contract::check_cgi_output(
            output, contract::header_form_for(server != request.environment.end() ? server->second : ""));
    } catch (const std::runtime_error &error) {
        throw std::runtime_error(std::string(error.what()) + " (exit status " + std::to_string(result.exit_status) +
                                 ", signal " + std::to_string(result.signal) + ", standard error: " + result.errors +
                                 ")");
    }
}

} // namespace

struct Responder::State {
    TempDir sockets;
    std::string socket = sockets / "responder";
    Launch launched;
};

Responder::Responder(const CgiRequest &setup, const std::string &program) : state_(std::make_unique<State>())
{
    int listening = fastcgi_listen(state_->socket);
    try {
        state_->launched = launch(setup, program, listening, -1, false);
    } catch (...) {
        close(listening);
        throw;
    }
    close(listening);
}

Responder::~Responder()
{
    if (state_ && state_->launched.pid > 0)
        stop(SIGKILL);
}

pid_t Responder::pid() const
{
    return state_->launched.pid;
}

const std::string &Responder::socket_path() const
{
    return state_->socket;
}

CgiResult Responder::send(const CgiRequest &request, std::optional<std::size_t> close_after)
{
    if (request.start.reader_gone)
        close_after = 0;
    FastCgiReply reply = fastcgi_exchange(state_->socket, request.environment, request.body, close_after,
                                          request.start.input != Input::HeldOpen);
    CgiResult result;
    result.output = reply.output;
    result.errors = reply.errors;
    if (!reply.ended && !close_after)
        result.errors += "no FCGI_END_REQUEST\n";
    if (reply.ended && !reply.complete)
        result.errors += "FCGI_END_REQUEST with protocol status " + std::to_string(reply.protocol_status) + "\n";
    if (reply.reset && !close_after)
        result.errors += "the connection was reset\n";
    // The application status stands for the exit status only after a
    // complete end; the errors above tell the other ends apart.
    result.exit_status = reply.ended && reply.complete ? static_cast<int>(reply.app_status) : -1;
    result.stdin_consumed = -1; // the responder reads records, not the body: unknowable here
    result.log = read_log(state_->launched.log_fd);
    return result;
}

CgiResult Responder::stop(int signal)
{
    CgiResult result;
    if (state_->launched.pid <= 0)
        return result;
    kill(state_->launched.pid, signal);
    std::string output;
    finish(state_->launched, result, output);
    // Every byte goes to the request's stream; anything on standard output is a fault.
    if (!output.empty())
        result.errors += "on standard output: " + output;
    return result;
}

CgiResult run_cgi(const CgiRequest &request, const std::string &program)
{
    if (fastcgi_mode()) {
        Responder responder(request, program);
        CgiResult result = responder.send(request);
        // The responder lives on after a reader that went away: it answers
        // the next request (which also shows it in its loop, where SIGTERM
        // is handled, before it is sent).
        if (request.start.reader_gone &&
            responder.send(post(R"({"method":"getSupportedVersions"})")).output.empty())
            result.errors += "no reply to the request after the one whose reader went away\n";
        CgiResult ended = responder.stop(SIGTERM);
        result.errors += ended.errors;
        // A request whose reader went away has no status of its own.
        if (result.exit_status == 0 || request.start.reader_gone)
            result.exit_status = ended.exit_status;
        result.signal = ended.signal;
        result.log.insert(result.log.end(), ended.log.begin(), ended.log.end());
        if (!request.start.reader_gone)
            check_output(request, result.output, result);
        return result;
    }
    return run_cgi_child(request, program);
}

CgiResult run_cgi_child(const CgiRequest &request, const std::string &program)
{
    // Standard input, and for a pipe the write end that the harness holds.
    int input = -1;
    int writer = -1;
    if (request.start.input == Input::File) {
        input = memfd_create("stdin", MFD_CLOEXEC);
        if (input < 0)
            fail("memfd_create");
    } else {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            fail("pipe");
        input = ends[0];
        writer = ends[1];
        if (request.body.size() >= 65536)
            throw std::logic_error("a body in a pipe must fit its buffer");
    }
    for (std::size_t done = 0; done < request.body.size();) {
        ssize_t put = write(writer >= 0 ? writer : input, request.body.data() + done, request.body.size() - done);
        if (put <= 0)
            fail("write stdin");
        done += static_cast<std::size_t>(put);
    }
    if (writer < 0)
        lseek(input, 0, SEEK_SET);
    Launch launched = launch(request, program, input, writer, true);
    CgiResult result;
    if (request.start.input == Input::HeldUntilTaken)
        result.descriptors = descriptors_once_taken(launched.pid, input);
    if (request.start.input == Input::WriterLeaked || request.start.input == Input::HeldUntilTaken) {
        close(writer);
        writer = -1;
    }
    finish(launched, result, result.output);
    if (request.start.input == Input::File) {
        result.stdin_consumed = lseek(input, 0, SEEK_CUR);
    } else {
        int left = 0;
        ioctl(input, FIONREAD, &left);
        result.stdin_consumed = static_cast<long long>(request.body.size()) - left;
    }
    close(input);
    if (writer >= 0)
        close(writer);
    // With standard output closed there is no reply to check.
    const std::vector<int> &closed = request.start.closed;
    if (std::find(closed.begin(), closed.end(), STDOUT_FILENO) == closed.end() && !request.start.reader_gone)
        check_output(request, result.output, result);
    return result;
}

ServiceSetting::ServiceSetting(Bus bus)
{
    if (bus != Bus::None)
        bus_ = std::make_unique<PrivateBus>();
    if (bus == Bus::WithService)
        service_ = std::make_unique<FakeService>(bus_->address());
}

std::string ServiceSetting::bus_address() const
{
    return bus_ ? bus_->address() : std::string();
}

CgiRequest ServiceSetting::post(const std::string &body, Caller caller) const
{
    CgiRequest request = harness::post(body, caller);
    request.bus_address = bus_address();
    return request;
}

std::optional<CallLines> ServiceSetting::calls() const
{
    return service_ ? std::optional(service_->call_lines()) : std::nullopt;
}

} // namespace harness
