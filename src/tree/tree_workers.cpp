// SPDX-License-Identifier: MIT
#include "tree_workers.h"

#include <atomic>
#include <csignal>

#include <pthread.h>

namespace {

// Plain POSIX objects, statically made: they are never destroyed, so the
// run may end while the threads wait on them.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work_ready = PTHREAD_COND_INITIALIZER;
pthread_cond_t work_done = PTHREAD_COND_INITIALIZER;
unsigned threads = 0;              // besides the caller's
unsigned long long work_round = 0; // the rounds of work handed out, under lock
unsigned busy = 0;                 // threads still on this round, under lock
void (*round_task)(std::size_t, unsigned) = nullptr;
// Each worker's share of a round: a run of neighbours, mostly files of one
// directory, whose renames would wait on each other in the kernel if the
// workers took them turn about. A worker done with its own helps the others.
constexpr unsigned most_threads = 64;
struct share {
    std::atomic<std::size_t> next{0};
    std::size_t end = 0;
};
share shares[most_threads + 1];
unsigned sharers = 1; // threads + 1
// The numbers the threads are started with, 1 and up.
unsigned numbers[most_threads];

void take_work(unsigned worker)
{
    for (unsigned k = 0; k < sharers; ++k) {
        share &s = shares[(worker + k) % sharers];
        for (std::size_t i; (i = s.next.fetch_add(1)) < s.end;)
            round_task(i, worker);
    }
}

extern "C" void *serve(void *number)
{
    const unsigned worker = *static_cast<const unsigned *>(number);
    unsigned long long done = 0;
    for (;;) {
        pthread_mutex_lock(&lock);
        while (work_round == done)
            pthread_cond_wait(&work_ready, &lock);
        done = work_round;
        pthread_mutex_unlock(&lock);
        take_work(worker);
        pthread_mutex_lock(&lock);
        if (--busy == 0)
            pthread_cond_signal(&work_done);
        pthread_mutex_unlock(&lock);
    }
}

} // namespace

void workers_start(unsigned jobs)
{
    // The threads start with every signal blocked, and keep it so.
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    // One that cannot be made leaves its share to the others.
    for (unsigned worker = 1; worker < jobs && threads < most_threads; ++worker) {
        pthread_t thread;
        numbers[threads] = threads + 1;
        if (pthread_create(&thread, nullptr, serve, &numbers[threads]) != 0)
            break;
        pthread_detach(thread);
        ++threads;
    }
    sharers = threads + 1;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

void workers_run(std::size_t count, void (*task)(std::size_t, unsigned))
{
    if (threads == 0 || count < 2) {
        for (std::size_t i = 0; i < count; ++i)
            task(i, 0);
        return;
    }
    pthread_mutex_lock(&lock);
    round_task = task;
    for (unsigned w = 0; w < sharers; ++w) {
        shares[w].next = count * w / sharers;
        shares[w].end = count * (w + 1) / sharers;
    }
    busy = threads;
    ++work_round;
    pthread_cond_broadcast(&work_ready);
    pthread_mutex_unlock(&lock);
    take_work(0);
    pthread_mutex_lock(&lock);
    while (busy > 0)
        pthread_cond_wait(&work_done, &lock);
    pthread_mutex_unlock(&lock);
}
