"""Random values of every shape that json.dumps writes, for comparing the
module's raw_content with json.dumps's text: nested dicts, lists and tuples
(empty ones too), keys of each kind that json converts, text of each width
(ASCII, Latin-1, two- and four-byte characters) with controls, quotes,
backslashes and lone surrogates placed where a block-wise escaper changes
blocks, ints at the edges of 64 bits and beyond, floats with NaN, the
infinities, -0.0 and subnormals, and chains nested up to 100 levels.

Everything is drawn from a random.Random given by the caller: the suite
passes hypothesis's (which then shrinks a failure), the benchmark's
million-case run (bench/json_text_check.py) a seeded one. Imports nothing
but the standard library.
"""

import math
import struct
import sys

#: Alphabets of text, by what an escaper must tell apart.
ALPHABETS = (
    "abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789-_.,;:!?<>/@&=+()[]{}~\x7f",
    "".join(map(chr, range(0x20))),
    '"\\',
    "".join(map(chr, range(0x80, 0x100))),
    "\u0100\u0394\u2014\u20ac\u3042\ufeff\uffff",
    "\ud800\udbff\udc00\udfff",  # lone surrogates, written as they are
    "\U00010000\U0001f600\U0010ffff",
)
#: Lengths around the escaper's blocks (8, 4 and 2 characters).
LENGTHS = (0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 200, 1000)

INTS = (0, 1, -1, 9, 10, -10, 2**31 - 1, 2**31, -(2**31) - 1, 2**53 + 1, 2**63 - 1, 2**63, -(2**63),
        -(2**63) - 1, 2**64 - 1, 2**64, -(2**64), 10**19, -(10**19), 10**30, -(10**100), 7**300)
FLOATS = (0.0, -0.0, math.nan, math.inf, -math.inf, 5e-324, -5e-324, 2.2250738585072014e-308,
          2.225073858507201e-308, sys.float_info.max, -sys.float_info.max, 1e16, 1e15, 9007199254740993.0,
          0.1, 1 / 3, 123456789.0, 1e22, 1e-5, 1e-4, 0.0001234, 1.5e300, -2.5, 100.0)


def text(rnd):
    """A str of one to three alphabets; sometimes a long clean run with one
    character to escape at a block's edge."""
    alphabets = rnd.sample(ALPHABETS, rnd.randint(1, 3))
    length = rnd.choice(LENGTHS)
    if rnd.random() < 0.2 and length:
        chars = [rnd.choice(alphabets[0])] * length
        chars[rnd.choice((0, length - 1, min(7, length - 1), min(8, length - 1), length // 2))] = rnd.choice(
            ALPHABETS[1] + ALPHABETS[2])
        return "".join(chars)
    return "".join(rnd.choice(rnd.choice(alphabets)) for _ in range(length))


def integer(rnd):
    kind = rnd.random()
    if kind < 0.4:
        return rnd.choice(INTS)
    if kind < 0.8:
        return rnd.randint(-1000, 1000)
    return rnd.randint(-(2**rnd.choice((8, 32, 63, 64, 65, 200))), 2**rnd.choice((8, 32, 63, 64, 65, 200)))


def floating(rnd):
    kind = rnd.random()
    if kind < 0.4:
        return rnd.choice(FLOATS)
    if kind < 0.7:
        return rnd.uniform(-1e6, 1e6)
    # Any double, NaNs and subnormals among them.
    return _from_bits(rnd.getrandbits(64))


def _from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def _one_scalar(rnd, text_below, integer_below):
    """A str, int, float, bool or None: a text where one draw falls below
    `text_below`, an int below `integer_below`, a float below 0.9."""
    kind = rnd.random()
    if kind < text_below:
        return text(rnd)
    if kind < integer_below:
        return integer(rnd)
    if kind < 0.9:
        return floating(rnd)
    return rnd.choice((True, False, None))


def key(rnd):
    """A dict key of a kind that json converts: str, int, float, bool, None."""
    return _one_scalar(rnd, 0.6, 0.75)


def scalar(rnd):
    return _one_scalar(rnd, 0.5, 0.7)


def value(rnd, depth=0, budget=None):
    """Any value that json.dumps writes, nested `depth` levels in already.
    `budget` (a one-item list) bounds the containers made in all."""
    budget = budget if budget is not None else [rnd.choice((4, 20, 60))]
    kind = rnd.random()
    if depth > 6 or budget[0] <= 0 or kind < 0.45:
        return scalar(rnd)
    budget[0] -= 1
    if kind < 0.5:
        return chain(rnd)
    size = rnd.choice((0, 1, 2, 3, 5, 9))
    if kind < 0.75:
        return {key(rnd): value(rnd, depth + 1, budget) for _ in range(size)}
    items = [value(rnd, depth + 1, budget) for _ in range(size)]
    return items if kind < 0.9 else tuple(items)


def chain(rnd):
    """Containers nested 1 to 100 levels, one in the other, of mixed kinds."""
    result = scalar(rnd) if rnd.random() < 0.5 else rnd.choice(([], {}, ()))
    for _ in range(rnd.choice((1, 2, 10, rnd.randint(1, 100)))):
        kind = rnd.random()
        if kind < 0.4:
            result = [result]
        elif kind < 0.6:
            result = (result,)
        else:
            result = {key(rnd): result}
    return result


def payload(rnd, date):
    """A payload that parse_payload translates, its header mapping holding
    `date`: a dict of random keys and values besides "headers" (none of them
    "html", "plain" or "attachments", which the translation reads)."""
    result = {"headers": {"date": date}}
    for _ in range(rnd.choice((0, 1, 2, 4, 8))):
        name = key(rnd)
        if name not in ("headers", "html", "plain", "attachments"):
            result[name] = value(rnd)
    return result
