// A job board: one process posts jobs, worker processes take them. Workers
// with nothing to do sleep until a job is posted (Kestrin::wait on the
// board's "tail" key) instead of looking again and again; --poll makes them
// look every millisecond instead, for comparison.
//
// The board: "tail" counts the jobs posted, "head" the jobs taken, and
// "job/N" holds job N until a worker takes it, in one transaction each.
// A worker writes "done/N" with the time from the post to the take.
//
// It prints what it measured: the CPU time the idle workers used over a
// quiet second, and the latency from a post to a worker's take (median,
// 99th percentile) with the workers asleep before each job.
//
// Usage: kestrin-job-board [--workers N] [--jobs N] [--poll] [STORE]
#include <kestrin.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::milliseconds;

constexpr unsigned int board_size = 8 << 20;

long long now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

long long number(const std::optional<std::string_view> &text) { return text ? std::stoll(std::string(*text)) : 0; }

// Posts a job: its payload is the time of the post, or "stop".
void post(Kestrin &board, const std::string &payload) {
    board.update([&](Kestrin::Txn &t) {
        const long long tail = number(t.find("tail")) + 1;
        t.set("job/" + std::to_string(tail), payload);
        t.set("tail", std::to_string(tail));
    });
}

// Takes the oldest job, if there is one: its number and payload.
std::optional<std::pair<long long, std::string>> take(Kestrin &board) {
    std::optional<std::pair<long long, std::string>> job;
    board.update([&](Kestrin::Txn &t) {
        const long long head = number(t.find("head"));
        if (head == number(t.find("tail")))
            return;
        const std::string key = "job/" + std::to_string(head + 1);
        job = {head + 1, std::string(t.find(key).value_or(""))};
        t.rm(key);
        t.set("head", std::to_string(head + 1));
    });
    return job;
}

int work(const std::string &store, bool poll) {
    Kestrin board(store, board_size, ReadWrite);
    for (;;) {
        // The point comes before the look, so that a job posted after the
        // look ends the wait at once.
        const std::uint64_t point = board.changes("tail");
        if (const auto job = take(board)) {
            if (job->second == "stop")
                return 0;
            const long long latency = now_ns() - std::stoll(job->second);
            board.set("done/" + std::to_string(job->first), std::to_string(latency));
            continue;
        }
        if (poll)
            std::this_thread::sleep_for(milliseconds(1));
        else
            board.wait("tail", point, milliseconds(10000)); // all our writers count
    }
}

// The CPU time a process has used so far, in nanoseconds (the first field
// of its schedstat).
long long cpu_ns(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = 0;
    stat >> ns;
    return ns;
}

} // namespace

int main(int argc, char **argv) {
    int workers = 4;
    int jobs = 1000;
    bool poll = false;
    std::string store = "kestrin-job-board-" + std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--workers" && i + 1 < argc)
            workers = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--jobs" && i + 1 < argc)
            jobs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--poll")
            poll = true;
        else if (arg[0] != '-')
            store = arg;
        else {
            std::cerr << "usage: kestrin-job-board [--workers N] [--jobs N] [--poll] [STORE]\n";
            return 2;
        }
    }

    Kestrin::remove(store);
    Kestrin board(store, board_size, ReadWrite);
    std::vector<pid_t> children;
    for (int w = 0; w < workers; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::_exit(work(store, poll));
        }
        children.push_back(pid);
    }

    // A quiet second: what do idle workers cost?
    std::this_thread::sleep_for(milliseconds(200));
    long long idle = 0;
    for (const pid_t pid : children)
        idle -= cpu_ns(pid);
    std::this_thread::sleep_for(milliseconds(1000));
    for (const pid_t pid : children)
        idle += cpu_ns(pid);

    // One job at a time, each finding the workers asleep (or, polling,
    // between two looks), after a pause of 1 to 3 ms that keeps the posts
    // out of step with the pollers.
    unsigned int seed = 1;
    for (int n = 1; n <= jobs; ++n) {
        post(board, std::to_string(now_ns()));
        if (board.wait_for("done/" + std::to_string(n), KestrinKeyState::Present, milliseconds(10000)) !=
            KestrinWait::Changed) {
            std::cerr << "job " << n << " was not done within 10 s\n";
            board.remove();
            Kestrin::StoreSemaphore::remove(store.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + rand_r(&seed) % 2000));
    }
    for (int w = 0; w < workers; ++w)
        post(board, "stop");
    int failed = 0;
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }

    std::vector<long long> latencies;
    board.ls([&](const std::string &, const std::string &value) { latencies.push_back(std::stoll(value)); }, "done/.*");
    const bool all_done = static_cast<int>(latencies.size()) == jobs && board.get("head") == board.get("tail");
    board.remove();
    Kestrin::StoreSemaphore::remove(store.c_str()); // the store leaves nothing behind
    if (failed != 0 || !all_done) {
        std::cerr << "a worker failed or a job was lost\n";
        return 1;
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return static_cast<double>(latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]) /
               1000.0;
    };
    std::printf("%d workers %s, %d jobs\n", workers, poll ? "polling every 1 ms" : "waiting", jobs);
    std::printf("idle workers: %.3f ms of CPU over 1 s, all together\n", static_cast<double>(idle) / 1e6);
    std::printf("post to take: median %.1f us, 99th percentile %.1f us\n", at(0.5), at(0.99));
    return 0;
}
