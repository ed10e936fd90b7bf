/*
 * Turns argv into a command to run with filled options, or into a text to print.
 * parse_command_line builds a CLI11 parser from the command table, binds the options of each
 * command to the one Options object, parses, and then turns CLI11's exceptions and leftover words
 * into UsageError with the tool's own wording. Usage lines and help tables are derived from the
 * same CLI11 objects, so a changed option shows up there by itself. Leftover words are allowed
 * during the parse and refused afterwards, which lets the messages tell an unknown option from an
 * extra argument.
 */
#include "cli.hpp"

#include "escape.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

namespace kestrin_tool {

namespace {

const char general_usage[] = "Usage: kestrin COMMAND [OPTIONS] STORE [ARGUMENTS]";

// The pointer leads into the static table of commands(), so it stays valid after the parser is
// gone; null means that no command has this name.
const Command *find_command(const std::string &name) {
    for (const auto &command : commands())
        if (name == command.name)
            return &command;
    return nullptr;
}

// "SECONDS", without the names of CLI11's checks that it appends.
std::string type_of(const CLI::Option &o) {
    const std::string type = o.get_type_name();
    // Without a colon, find gives npos and the whole name is kept.
    return type.substr(0, type.find(':'));
}

std::vector<const CLI::Option *> options_of(const CLI::App &app, bool positional) {
    return app.get_options([&](const CLI::Option *o) { return o->get_positional() == positional; });
}

// "STORE KEY [VALUE]": the positional arguments, optional ones in brackets.
std::string arguments_usage(const CLI::App &app) {
    std::string text;
    for (const auto *o : options_of(app, true))
        text += " " + (o->get_required() ? o->get_name() : "[" + o->get_name() + "]");
    return text;
}

std::string usage_line(const CLI::App &app) {
    if (app.get_parent() == nullptr)
        return general_usage;
    std::string text = "Usage: kestrin " + app.get_name();
    // --timeout stands in every command's options, not in its usage line.
    for (const auto *o : options_of(app, false))
        if (o != app.get_help_ptr() && o->get_name() != "--timeout")
            text += " [" + o->get_name() + (type_of(*o).empty() ? "" : " " + type_of(*o)) + "]";
    return text + arguments_usage(app);
}

// Two columns, the second indented under itself on every line.
std::string table(const std::vector<std::pair<std::string, std::string>> &rows) {
    std::size_t width = 0;
    for (const auto &row : rows)
        width = std::max(width, row.first.size());
    std::string text;
    for (const auto &[left, right] : rows) {
        // Two spaces, the padded left column and two more: with a widest left cell of 10, the
        // right column starts at 14, the same width + 4 that follows each newline below.
        text += "  " + left + std::string(width - left.size() + 2, ' ');
        for (const char c : right) {
            text += c;
            if (c == '\n')
                text += std::string(width + 4, ' ');
        }
        text += "\n";
    }
    return text;
}

// "-s, --size SIZE" or "    --values".
std::string option_names(const CLI::Option &o) {
    std::string text;
    for (const auto &s : o.get_snames())
        text += "-" + s + ", ";
    if (text.empty())
        text = "    ";
    for (const auto &l : o.get_lnames())
        text += "--" + l + ", ";
    // Drops the last separator: "-s, --size, " becomes "-s, --size" before the type is added.
    text.resize(text.size() - 2);
    return type_of(o).empty() ? text : text + " " + type_of(o);
}

class Help : public CLI::Formatter {
  public:
    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode) const override {
        std::string text = usage_line(*app) + "\n\n" + app->get_description() + "\n\n";
        if (app->get_parent() == nullptr) {
            std::vector<std::pair<std::string, std::string>> rows;
            // The filter matters: with one, CLI11 goes through all subcommands, without one it
            // returns only those parsed. Each was added from the command table, so find_command
            // cannot return null here.
            for (const auto *sub : app->get_subcommands([](const CLI::App *) { return true; }))
                rows.emplace_back(sub->get_name() + arguments_usage(*sub), find_command(sub->get_name())->summary);
            text += "Commands:\n" + table(rows) + "\n";
        }
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto *o : options_of(*app, false))
            if (o != app->get_help_ptr())
                rows.emplace_back(option_names(*o), o->get_description());
        rows.emplace_back(option_names(*app->get_help_ptr()), app->get_help_ptr()->get_description());
        text += table(rows);
        const std::string notes = app->get_footer();
        return notes.empty() ? text : text + "\n" + notes + "\n";
    }
};

[[noreturn]] void usage_error(const CLI::App &command, const std::string &message) {
    throw UsageError(message + " for " + command.get_name(),
                     usage_line(command) + "\nTry \"kestrin " + command.get_name() + " --help\" for more.");
}

// CLI11 names an option in its messages; the first word of `what` is it.
std::string option_in(const std::string &what) {
    // For "--size: text" the cut at the colon leaves "--size", the erase leaves "size", and
    // "--size" is returned; a name with one dash or none gets two as well.
    std::string name = what.substr(0, what.find_first_of(": "));
    name.erase(0, name.find_first_not_of('-'));
    return "--" + name;
}

// Options may stand anywhere before "--"; what CLI11 left over is an unknown
// option or an argument too many.
void refuse_extras(const CLI::App &command) {
    // Only the first "--" is skipped; any other word ends the loop by throwing. After "--" even
    // "-x" counts as an argument, and a lone "-" does so anywhere.
    bool options_ended = false;
    for (const auto &word : command.remaining()) {
        if (word == "--" && !options_ended) {
            options_ended = true;
            continue;
        }
        if (!options_ended && word.size() > 1 && word[0] == '-')
            usage_error(command, "unknown option \"" + escape(word) + "\"");
        usage_error(command, "too many arguments");
    }
}

} // namespace

CommandLine parse_command_line(int argc, const char *const *argv, Options &options) {
    CLI::App app("Reads and writes Kestrin key/value stores in POSIX shared memory.", "kestrin");
    // Set before the commands are added, because a CLI11 subcommand takes over its parent's
    // formatter when it is created.
    app.formatter(std::make_shared<Help>());
    app.set_help_flag("-h,--help", "this help; after a command, the command's help");
    bool version = false;
    app.add_flag("--version", version, "the version");
    app.footer("Commands that only read create nothing. Diagnostics go to standard error.\n"
               "Exit status: 0 success, 1 not found (no such store or key), 2 usage or\n"
               "operational error.");
    // At most one command, so that an argument named like a command is an
    // argument; the words that name no command are left over.
    app.require_subcommand(0, 1);
    app.allow_extras();
    for (const auto &command : commands()) {
        CLI::App *sub = app.add_subcommand(command.name, command.description);
        sub->set_help_flag("-h,--help", "this help");
        sub->footer(command.notes);
        sub->allow_extras();
        command.define(*sub, options);
        sub->add_option("-t,--timeout", options.timeout,
                        "the longest wait for the store lock, in seconds (default 10;\n0 waits without bound)")
            ->check(CLI::NonNegativeNumber)
            ->type_name("SECONDS");
    }

    const auto parsed = [&]() -> CLI::App * {
        // Asked after a failed parse too, to learn whose usage to show; null when no command had
        // been reached.
        const auto chosen = app.get_subcommands();
        return chosen.empty() ? nullptr : chosen.front();
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        // CallForHelp is a ParseError as well, so it has to be caught first. CLI11 passes help()
        // on to the chosen command, if there is one.
        return {nullptr, app.help()};
    } catch (const CLI::ParseError &e) {
        CLI::App *sub = parsed();
        if (sub == nullptr)
            throw UsageError(e.what(), std::string(general_usage) + "\nTry \"kestrin --help\".");
        if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr) {
            const auto given = options_of(*sub, true);
            // No positional word at all is reported as a missing STORE; with at least one given,
            // the message stays general.
            const bool none = std::all_of(given.begin(), given.end(), [](const auto *o) { return o->count() == 0; });
            usage_error(*sub, none ? "missing STORE" : "missing arguments");
        }
        if (const auto *mismatch = dynamic_cast<const CLI::ArgumentMismatch *>(&e)) {
            // Both cases arrive as an ArgumentMismatch and only the wording tells them apart, so
            // this search depends on CLI11's message text.
            const std::string what = mismatch->what();
            usage_error(*sub,
                        "option " + option_in(what) +
                            (what.find("flag override") != std::string::npos ? " takes no value" : " needs a value"));
        }
        usage_error(*sub, e.what());
    }

    CLI::App *sub = parsed();
    if (sub == nullptr) {
        // A leftover word is reported even with --version, and --version counts only when no
        // command was named.
        const auto words = app.remaining();
        if (!words.empty())
            throw UsageError("unknown command \"" + escape(words.front()) + "\"",
                             std::string(general_usage) + "\nTry \"kestrin --help\".");
        if (version)
            return {nullptr, "kestrin " KESTRIN_VERSION "\n"};
        throw UsageError("no command", std::string(general_usage) + "\nTry \"kestrin --help\".");
    }
    refuse_extras(*sub);
    if (!app.remaining().empty())
        usage_error(*sub, "unexpected \"" + escape(app.remaining().front()) + "\"");
    // An empty word satisfies CLI11's required check, so "" is refused here; a command that
    // defines no STORE, such as list, skips this.
    if (sub->get_option_no_throw("STORE") != nullptr && options.store.empty())
        usage_error(*sub, "empty STORE name");
    return {find_command(sub->get_name()), {}};
}

} // namespace kestrin_tool
