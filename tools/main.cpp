// kestrin: reads and writes Kestrin stores from the shell, one command and
// one store per run (see tools/README.md).
#include "cli.hpp"
#include "output.hpp"
#include "store.hpp"

#include <kestrin.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>

namespace bip = boost::interprocess;
using namespace kestrin_tool;

int main(int argc, char **argv) {
    // A closed pipe shows as EPIPE on write, where Output handles it.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        Options options;
        const CommandLine line = parse_command_line(argc, argv, options);
        int code = 0;
        if (line.command == nullptr) {
            out.put(line.text);
        } else {
            store_name = options.store;
            set_timeout(options.timeout);
            code = line.command->run(options);
        }
        out.flush();
        return code;
    } catch (const UsageError &e) {
        diagnose(e.what());
        std::fputs((e.usage() + "\n").c_str(), stderr);
        return 2;
    } catch (const Failure &e) {
        diagnose(e.what());
        return e.code();
    } catch (const bip::bad_alloc &) {
        diagnose("the store has no room for this");
    } catch (const bip::interprocess_exception &e) {
        if (e.get_error_code() == bip::size_error)
            diagnose("the size is below the smallest store the segment library makes");
        else
            diagnose(e.what());
    } catch (const std::bad_alloc &) {
        diagnose("out of memory");
    } catch (const std::exception &e) {
        diagnose(e.what());
    }
    return 2;
}
