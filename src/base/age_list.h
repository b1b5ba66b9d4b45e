// Slots kept in one array and chained from the oldest to the newest by their
// indexes: each slot's 'older' and 'newer', -1 at either end, and the
// owner's oldest and newest index (-1 when the chain is empty).
#pragma once

#include <cstddef>

template <class Slots, class Index>
void age_list_push_newest(Slots &slots, Index index, Index &oldest, Index &newest)
{
    auto &s = slots[static_cast<size_t>(index)];
    s.older = newest;
    s.newer = -1;
    if (newest >= 0)
        slots[static_cast<size_t>(newest)].newer = index;
    newest = index;
    if (oldest < 0)
        oldest = index;
}

template <class Slots, class Index>
void age_list_unlink(Slots &slots, Index index, Index &oldest, Index &newest)
{
    auto &s = slots[static_cast<size_t>(index)];
    if (s.older >= 0)
        slots[static_cast<size_t>(s.older)].newer = s.newer;
    else
        oldest = s.newer;
    if (s.newer >= 0)
        slots[static_cast<size_t>(s.newer)].older = s.older;
    else
        newest = s.older;
    s.older = s.newer = -1;
}
