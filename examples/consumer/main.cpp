// Writes an entry, reads it back and removes the store, leaving nothing in
// /dev/shm: exit 0 when it works.
#include <kestrin.hpp>

#include <iostream>

int main(int argc, char **argv) {
    const std::string store = argc > 1 ? argv[1] : "kestrin-consumer";
    Kestrin handle(store, 1 << 16, ReadWrite);
    handle.set("installed", "yes");
    const bool ok = handle.get("installed") == "yes";
    // The store goes, and its semaphore, which the library leaves.
    handle.remove();
    Kestrin::StoreSemaphore::remove(store.c_str());
    std::cout << (ok ? "ok" : "wrong value") << std::endl;
    return ok ? 0 : 1;
}
