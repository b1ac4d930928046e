/*
 * Works in 64 bits so that a large n cannot wrap a budget: spending 150 from 100 leaves 0.
 */
#include "net/ByteBudgets.h"

int32_t downloadBudget = kUnlimitedBudget;
int32_t uploadBudget = kUnlimitedBudget;

void spendBudget(int32_t& budget, int64_t n)
{
    if (n <= 0) return;
    int64_t left = int64_t(budget) - n;
    budget = left < 0 ? 0 : static_cast<int32_t>(left);
}

int64_t budgetAllows(int32_t budget, int64_t wanted)
{
    int64_t n = wanted < budget ? wanted : budget;
    return n < 1 ? 0 : n;
}
