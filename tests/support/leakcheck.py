"""Reference and memory-block leak hunting, as the interpreter's own -R runs do.

Needs a debug build of the interpreter (``sys.gettotalrefcount``). Used by the
tests in process and loaded by path into child interpreters, so it imports
nothing but the standard library.
"""

import array
import gc
import sys

#: Calls of the path per measured round: a leak of one reference per call
#: shows as a growth of at least this much in every round.
CALLS = 20
#: Rounds that must show no growth at all, one after the other.
SETTLED = 3
#: Rounds measured at most, the first of them as a warm-up.
ROUNDS = 12


def _mark(marks, index):
    # The type cache holds references to the attribute names that it saw;
    # clearing it, and collecting cycles, leaves only what is really kept.
    sys._clear_type_cache()
    gc.collect()
    marks[2 * index] = sys.gettotalrefcount()
    marks[2 * index + 1] = sys.getallocatedblocks()


def growth(run, calls=CALLS, rounds=ROUNDS, needed=SETTLED):
    """Runs ``run()`` ``calls`` times per round until ``needed`` rounds in a
    row leave the total reference count and the number of allocated memory
    blocks exactly where they were, or ``rounds`` rounds have run.

    Returns the (references, blocks) growth of each round after the first,
    which warms caches up and is not judged. ``run`` must drop whatever it
    makes, an exception and its traceback included.
    """
    # The marks go into a preallocated array, so that keeping them creates no
    # object; the loop variables are bound from the first mark on.
    marks = array.array("q", bytes(16 * (rounds + 1)))
    quiet = 0
    done = 0
    for index in range(rounds + 1):
        if index:
            for _ in range(calls):
                run()
        _mark(marks, index)
        done = index
        # Compared in place: a name bound to a delta would itself count.
        if (
            index >= 2
            and marks[2 * index] == marks[2 * index - 2]
            and marks[2 * index + 1] == marks[2 * index - 1]
        ):
            quiet += 1
            if quiet >= needed:
                break
        else:
            quiet = 0
    return [
        (marks[2 * i] - marks[2 * i - 2], marks[2 * i + 1] - marks[2 * i - 1])
        for i in range(2, done + 1)
    ]


def settled(deltas, needed=SETTLED):
    """Whether the last ``needed`` rounds of ``deltas`` showed no growth."""
    return len(deltas) >= needed and all(d == (0, 0) for d in deltas[-needed:])
