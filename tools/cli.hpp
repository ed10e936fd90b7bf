// The tool's command line, parsed by CLI11 from the command table; the help
// texts are generated from the same definitions.
#ifndef KESTRIN_TOOL_CLI_HPP
#define KESTRIN_TOOL_CLI_HPP

#include "commands.hpp"

#include <stdexcept>
#include <string>

namespace kestrin_tool {

// A malformed command line: the message and the usage lines to show with it.
class UsageError : public std::runtime_error {
  public:
    UsageError(const std::string &message, std::string usage) : std::runtime_error(message), usage_(std::move(usage)) {}
    const std::string &usage() const noexcept { return usage_; }

  private:
    std::string usage_;
};

// The outcome of parsing: a command to run with `options`, or (command null)
// a text to print, the help or the version.
struct CommandLine {
    const Command *command = nullptr;
    std::string text;
};

// Parses the words of a run into `options`. Throws UsageError.
CommandLine parse_command_line(int argc, const char *const *argv, Options &options);

} // namespace kestrin_tool

#endif
