"""Prints how tessra's conversions of the shared corpus read back: a markdown
table of target format x reader with agree / differ / refused counts, then
every refusal, difference and skipped step with its message and reason.

It runs the checks of python_bindings/tests/test_peer_readers.py, with the same
readers, size limits and table of refusals known to be right:

    python scripts/conversion_matrix.py
"""

import collections
import importlib.util
import pathlib
import sys
import tempfile
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python_bindings" / "tests"))

import test_peer_readers as peer  # noqa: E402 - found through the path above

COLUMNS = ["tessra writer", "own decoder", "litemapy", "nbt-structure-utils", "tessra"]
VERDICTS = ["agree", "differ", "refused", "not run"]


def main():
    if not peer.FILES:
        print("The shared corpus is not present.")
        return 1
    counts = collections.defaultdict(collections.Counter)  # (target, reader) -> verdict -> n
    notes = []
    warnings.simplefilter("ignore", UserWarning)  # TRQ's dropped block entities
    with tempfile.TemporaryDirectory() as folder:
        for path in peer.FILES:
            name = peer.corpus_id(path)
            for target in peer.TARGETS:
                if peer.too_slow(path, target):
                    for reader, _, _ in peer.READERS[target]:
                        counts[target, reader]["not run"] += 1
                    notes.append((name, target, "every reader", "not run", peer.too_slow(path, target), ""))
                    continue
                for reader, module, outcome in peer.read_backs(path, target, pathlib.Path(folder)):
                    skipped = peer.too_slow(path, reader)
                    if module and importlib.util.find_spec(module) is None:
                        skipped = f"{module} is not installed"
                    if skipped:
                        counts[target, reader]["not run"] += 1
                        notes.append((name, target, reader, "not run", skipped, ""))
                        continue
                    verdict, detail = outcome()
                    counts[target, reader][verdict] += 1
                    if verdict != "agree":
                        known = peer.documented(name, target, reader)
                        reason = known[1] if known and verdict == "refused" and known[0] in detail else ""
                        notes.append((name, target, reader, verdict, detail, reason))
    print(table(counts))
    print()
    for name, target, reader, verdict, detail, reason in notes:
        why = f" — known: {reason}" if reason else (" — **not known**" if verdict != "not run" else "")
        print(f"- `{name}` → {target}, {reader}: {verdict}: {detail}{why}")
    return 0


def table(counts):
    columns = [c for c in COLUMNS if any(reader == c for _, reader in counts)]
    lines = [
        "| target | " + " | ".join(columns) + " |",
        "|---" * (len(columns) + 1) + "|",
    ]
    for target in peer.TARGETS:
        cells = []
        for reader in columns:
            seen = counts.get((target, reader))
            cells.append(", ".join(f"{seen[v]} {v}" for v in VERDICTS if seen[v]) if seen else "—")
        lines.append(f"| {target} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
