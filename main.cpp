// person: names three persons and writes their first names, one per line.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

class Person {
    std::string lastName = "unknown";

public:
    std::string firstName = "unknown";
};

int main()
{
    // Only read if output fails, so that a stale value is never blamed.
    errno = 0;

    Person tolbiInst;
    tolbiInst.firstName = "Tolbi";
    std::cout << tolbiInst.firstName << std::endl;

    Person kerpInst;
    kerpInst.firstName = "Kerp";
    std::cout << kerpInst.firstName << std::endl;

    Person moskInst;
    moskInst.firstName = "Mosk";
    std::cout << moskInst.firstName << std::endl;

    // Output is this program's only job, so losing it must not pass for
    // success. Every line is flushed, so a failed write(2) has already made
    // the stream bad; after that the stream skips all further work without
    // a system call, which leaves that write's errno in place.
    if (!std::cout) {
        const int err = errno;
        std::string message = "person: write error";
        if (err != 0) {
            message += ": ";
            message += std::strerror(err);
        }
        message += '\n';
        // One insertion into the unbuffered stream: one write(2), one line.
        std::cerr << message;
        return 1;
    }
    return 0;
}
