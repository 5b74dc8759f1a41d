// Prints the C library's text for each error number given, one a line: what
// the write-error line must say, from the library that person is linked with.
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    for (int k = 1; k < argc; ++k) {
        std::cout << std::strerror(std::stoi(argv[k])) << '\n';
    }
    return std::cout.flush() ? 0 : 1;
}
