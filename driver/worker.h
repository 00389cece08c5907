// Worker threads: each takes chunks from the shared prime source, turns their
// set bits into primes, counts and sums them, and hands full batches to the
// search layer; at a checkpoint request it drains, publishes its count and sum,
// signals arrive_sem and parks on resume_sem until the checkpoint is written.
#pragma once
#include <cstdint>

// The worker body; returns 0 on every path.
int worker_thread(int index);
// Workers that ended at once because the search layer could not start them
// (search_worker_begin gave no batch length).
int workers_unable_to_work();
// Main side of the checkpoint rendezvous (standalone build).
void checkpoint_rendezvous(uint64_t now);
