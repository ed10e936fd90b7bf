// Two processes share one store: the parent writes, a child reads what the
// parent wrote and prints it.
#include <kestrin.hpp>

#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    const std::string store = argc > 1 ? argv[1] : "kestrin-example";
    {
        Kestrin writer(store, 1 << 20, ReadWrite);
        writer.set("colour", "blue");
        writer.set("greeting", "hello from process " + std::to_string(getpid()));
    }
    const pid_t child = fork();
    if (child == 0) {
        Kestrin reader(store, 1 << 20, ReadOnly);
        std::cout << "process " << getpid() << " reads: colour=" << reader.get("colour")
                  << ", greeting=" << reader.get("greeting") << std::endl;
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The store goes, and its semaphore, which the library leaves.
    Kestrin::remove(store);
    Kestrin::StoreSemaphore::remove(store.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
