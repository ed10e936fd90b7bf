// kestrin watch and kestrin wait: following a store's changes as they come.
#ifndef KESTRIN_TOOL_WATCH_HPP
#define KESTRIN_TOOL_WATCH_HPP

#include "commands.hpp"

namespace kestrin_tool {

void define_watch(CLI::App &app, Options &o);
int run_watch(const Options &o);

void define_wait(CLI::App &app, Options &o);
int run_wait(const Options &o);

} // namespace kestrin_tool

#endif
