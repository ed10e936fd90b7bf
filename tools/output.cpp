/*
 * Carries the tool's bytes in and out with read(2) and write(2), and its messages to standard
 * error. What is put into the shared Output object waits in a buffer until it fills or flush is
 * called; nothing flushes at exit, so the caller must do so after the last put. Failed reads and
 * writes leave as a Failure thrown by fail, except a closed pipe, which ends the process.
 */
#include "output.hpp"

#include "escape.hpp"
#include "signals.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kestrin_tool {

std::string store_name;
Output out;

void fail(int code, const std::string &message) { throw Failure(code, message); }

void diagnose(std::string message) {
    // The library's messages name the store themselves.
    const std::string library_prefix = "kestrin: store \"" + store_name + "\": ";
    if (message.rfind(library_prefix, 0) == 0)
        message.erase(0, library_prefix.size());
    const std::string line = "kestrin: " + (store_name.empty() ? "" : store_name + ": ") + message + "\n";
    std::fputs(line.c_str(), stderr);
}

std::string in_quotes(std::string_view bytes) {
    std::string text = escape(bytes);
    if (text.size() > 80)
        text = text.substr(0, 72) + "...";
    return "\"" + text + "\"";
}

namespace {

void write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EPIPE)
            die_of_sigpipe();
        // A result of 0 leaves errno unset, hence EIO; going on would loop forever.
        if (n <= 0)
            fail(2, std::string("cannot write to standard output: ") + std::strerror(n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

void Output::put(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > capacity) {
        flush();
        // Too big to buffer, so written at once, after the flush that keeps the order.
        if (bytes.size() > capacity) {
            write_all(bytes);
            return;
        }
    }
    buffer_.append(bytes);
}

void Output::flush() {
    write_all(buffer_);
    buffer_.clear();
}

std::string read_input() {
    std::string data;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(2, std::string("cannot read standard input: ") + std::strerror(errno));
        if (n == 0)
            return data;
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace kestrin_tool
