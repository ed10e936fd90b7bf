// What the tool writes: data on standard output, diagnostics on standard
// error, and the errors that end a run with an exit status.
#ifndef KESTRIN_TOOL_OUTPUT_HPP
#define KESTRIN_TOOL_OUTPUT_HPP

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrin_tool {

// The store of this run, named in every diagnostic once it is known.
extern std::string store_name;

// An error that ends the run with `code` (1 not found, 2 any other).
class Failure : public std::runtime_error {
  public:
    Failure(int code, const std::string &message) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

  private:
    int code_;
};

[[noreturn]] void fail(int code, const std::string &message);

// Writes "kestrin: STORE: message" to standard error (without the store
// before one is named, and without the library's own naming of the store).
void diagnose(std::string message);

// A key or value in a diagnostic: escaped to one line, shortened, quoted.
std::string in_quotes(std::string_view bytes);

// Standard output, buffered and written with write(2) so that every error is
// seen: a closed pipe ends the run by SIGPIPE, any other error is a Failure.
class Output {
  public:
    void put(std::string_view bytes);
    void flush();

  private:
    static constexpr std::size_t capacity = 1 << 16;
    std::string buffer_;
};

extern Output out;

// All of standard input.
std::string read_input();

} // namespace kestrin_tool

#endif
