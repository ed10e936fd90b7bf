// The tool's commands: what each takes on the command line and what it does.
// To add a command, write its run function and its definition, and add it to
// the table in commands.cpp; the parser and the help follow from there.
#ifndef KESTRIN_TOOL_COMMANDS_HPP
#define KESTRIN_TOOL_COMMANDS_HPP

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kestrin_tool {

// What the command line gave. Each command defines the options and
// arguments it takes, bound to these fields, and reads only those.
struct Options {
    std::string store;
    std::string key;
    std::optional<std::string> value;
    std::string pattern;
    std::optional<std::string> size;
    bool verbose = false;
    bool values = false;
    bool null = false;
    // How long a command waits for the store lock, in seconds; 0 waits
    // without bound.
    double timeout = 10;
    bool unlocked = false;
    bool names = false;
    bool create = false;
    bool redis = false;
    bool if_absent = false;
};

struct Command {
    const char *name;
    const char *summary;     // one line in the tool's list of commands
    const char *description; // its help, between the usage line and the options
    const char *notes;       // its help, after the options
    // Adds the command's options and positional arguments (in order).
    void (*define)(CLI::App &, Options &);
    // Does the command; returns the exit status or throws Failure.
    int (*run)(const Options &);
};

// Every command, in the order of the tool's help.
const std::vector<Command> &commands();

} // namespace kestrin_tool

#endif
