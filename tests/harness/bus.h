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

private:
    TempDir dir_;
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

} // namespace harness

#endif
