"""Long calls let other threads run and stop on Ctrl-C: a counting thread keeps a fair share
of its solo rate while a big document is decoded, and SIGINT from a timer thread ends
read_full and save with KeyboardInterrupt, the reader closed. Relative measures only."""

import gc
import io
import os
import subprocess
import sys
import textwrap
import threading
import time

import tessra
import trq_builder as tb

HERE = os.path.dirname(os.path.abspath(__file__))


def big_sponge(side=128):
    """A Sponge file of side^3 blocks of many states, made by the module's own writer."""
    states = [f"minecraft:stone[n={i}]" for i in range(200)]
    runs = [(states[(i * 7919) % len(states)], 1 + i % 23) for i in range(side ** 3 // 12 + 1)]
    total, trimmed = side ** 3, []
    for state, n in runs:
        n = min(n, total)
        if n:
            trimmed.append((state, n))
            total -= n
    out = io.BytesIO()
    with tessra.open(tb.trq_file((0, 0, 0), (side, side, side), trimmed)) as reader:
        reader.save(out, "sponge")
    return out.getvalue()


class Counter(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.running = True

    def run(self):
        while self.running:
            self.count += 1


def counted(fn):
    """How far a counting thread got per second while `fn` ran, and alone for as long."""
    gc.collect()  # earlier garbage is not the counting thread's to collect
    counter = Counter()
    counter.start()
    time.sleep(0.05)
    start, before = time.perf_counter(), counter.count
    fn()
    took = time.perf_counter() - start
    during = (counter.count - before) / took
    start, before = time.perf_counter(), counter.count
    time.sleep(max(0.2, took))
    alone = (counter.count - before) / (time.perf_counter() - start)
    counter.running = False
    counter.join()
    return during / alone


def test_a_counting_thread_runs_while_a_document_is_decoded():
    data = big_sponge()

    def decode():
        with tessra.open(data, format="sponge") as reader:
            reader.boundary()  # decodes the whole document and builds the store

    share = counted(decode)
    # Holding the interpreter throughout leaves it a few percent at most.
    assert share > 0.25, share


SCRIPT = """
import io, os, signal, sys, threading, time
sys.path.insert(0, {here!r})
import tessra
from test_interrupts import big_sponge

# Started as a background job, the test run passes SIGINT on ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
data = big_sponge(200)
reader = tessra.open(data, format="sponge")
reader.__enter__()
sent = []
def interrupt():
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.05, interrupt).start()
try:
    {call}
    print("finished")
except KeyboardInterrupt:
    print("interrupted", f"{{time.perf_counter() - sent[0]:.3f}}", file=sys.stderr)
    print("interrupted")
try:
    reader.read_full()
except RuntimeError as error:
    print(error)
reader.__exit__(None, None, None)
print("exited")
"""


def run_interrupted(call):
    code = textwrap.dedent(SCRIPT).format(here=HERE, call=call)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)


def test_sigint_interrupts_read_full():
    result = run_interrupted("reader.read_full()")
    assert result.stdout.splitlines() == ["interrupted", "Reader is closed", "exited"], result.stderr


def test_sigint_interrupts_save():
    result = run_interrupted("reader.save(io.BytesIO(), 'mojang')")
    assert result.stdout.splitlines() == ["interrupted", "Reader is closed", "exited"], result.stderr
