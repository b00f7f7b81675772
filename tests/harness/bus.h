// The one private bus of the tests, the fuzzers included: a dbus-daemon of
// type system with its socket in a temporary directory, ended and removed
// with the object.
#ifndef TESSIVO_TESTS_BUS_H
#define TESSIVO_TESTS_BUS_H

#include "files.h"
#include "process.h"

#include <memory>
#include <string>

namespace harness {

class PrivateBus {
public:
    // Open to everyone: any name may be owned, any method called.
    PrivateBus();
    // Closed as a system bus is: no name owned and no method called but as
    // the policy file (a D-Bus <busconfig>) allows.
    explicit PrivateBus(const std::string &policy_file);
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    const std::string &address() const { return address_; }
    // The address as a system bus's is given: the socket's path alone, which
    // stays the same when the bus is started again.
    std::string path_address() const;

    // Ends the daemon, as when the system bus goes down; its clients see
    // the connection close.
    void stop();
    // Starts it again at the same socket.
    void start_again();

private:
    TempDir dir_;
    std::string policy_;
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

} // namespace harness

#endif
