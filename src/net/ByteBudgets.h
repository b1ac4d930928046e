#pragma once

#include <cstdint>

// The two byte budgets of the current socket-pool pass: what all reads
// together may still take in (downloadBudget) and what all writes together
// may still put out (uploadBudget). The pool refills both at the start of
// every pass in which a socket is ready; every TCP body read, every TCP write
// and every datagram draws on them. Touched only on the task thread.
extern int32_t downloadBudget;
extern int32_t uploadBudget;

// The value of a budget without a limit.
constexpr int32_t kUnlimitedBudget = 0x7FFFFFFF;

// Takes n bytes off a budget; the budget never goes below 0.
void spendBudget(int32_t& budget, int64_t n);

// The bytes a step may move: min(wanted, budget), or 0 when that is below 1.
int64_t budgetAllows(int32_t budget, int64_t wanted);
