// person: names three persons and writes their first names, one per line.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

class Person {
    std::string lastName = "unknown";

public:
    std::string firstName = "unknown";
};

namespace {

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
// glibc's strerror_r looks its text up in the message catalogues, and from
// 2.41 that allocates even in the C locale, which this program never
// leaves. strerrordesc_np reads the same untranslated table without
// allocating; for a number without a text, glibc says "Unknown error N",
// which is put together here the same way.
const char* reasonOf(int err, char* scratch, std::size_t size)
{
    if (const char* text = strerrordesc_np(err)) {
        return text;
    }
    const char unknown[] = "Unknown error ";
    std::memcpy(scratch, unknown, sizeof unknown - 1);
    char* const end = scratch + size - 1;  // the last byte stays NUL
    *std::to_chars(scratch + sizeof unknown - 1, end, err).ptr = '\0';
    return scratch;
}
#else
// Elsewhere the C library declares one of two strerror_r: GNU's returns the
// text, which may be a string of its own rather than the buffer; POSIX's
// returns a status and puts the text in the buffer. Overloading on the
// result takes either without naming the library. Only one of them is
// called in any build.
[[maybe_unused]] const char* textOf(const char* text, const char* /*buffer*/) { return text; }

// A failing status means a text the library had no name for, or one cut to
// the buffer's size; either way the buffer holds what the library gave.
[[maybe_unused]] const char* textOf(int /*status*/, const char* buffer) { return buffer; }

// The last byte of the buffer stays NUL whatever the library writes.
const char* reasonOf(int err, char* scratch, std::size_t size)
{
    return textOf(strerror_r(err, scratch, size - 1), scratch);
}
#endif

// A write error often comes with a shortage of memory, so the line is put
// together on the stack, with no allocation, and leaves in one write(2).
void reportWriteError(int err)
{
    char line[256];
    // As long as the line, so that no text the line could hold is cut.
    char scratch[sizeof line] = {};
    const char* reason = err != 0 ? reasonOf(err, scratch, sizeof scratch) : "";
    const char* const parts[] = {"person: write error", err != 0 ? ": " : "", reason};
    std::size_t used = 0;
    for (const char* part : parts) {
        const std::size_t room = sizeof line - 1 - used;  // keeps one for '\n'
        const std::size_t n = std::min(std::strlen(part), room);
        // The line is bytes sent by their count, never read as a C string:
        // it ends in '\n', and a terminating NUL would only be a stray byte.
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        std::memcpy(line + used, part, n);
        used += n;
    }
    line[used++] = '\n';
    // Nothing is left to do if standard error fails too: the status says it.
    const ssize_t written = write(STDERR_FILENO, line, used);
    static_cast<void>(written);
}

}  // namespace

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
        reportWriteError(errno);
        return 1;
    }
    // Some filesystems (NFS, FUSE) accept a write and report its failure
    // only at close. Nothing is left buffered, so the exit-time flush of the
    // stream makes no system call on the closed descriptor.
    if (close(STDOUT_FILENO) != 0) {
        reportWriteError(errno);
        return 1;
    }
    return 0;
}
