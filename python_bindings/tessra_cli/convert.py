"""Converting schematics from one format to another.

Every output is written to a temporary file beside its final name and
renamed over it only once the library reported success, so a failed
conversion leaves no half-written file and never touches an existing one.
"""

import builtins
import os
import sys
import tempfile
import warnings

import tessra

from tessra_cli.detect import Failure, os_message, reraise_kept
from tessra_cli.progress import ByteProgress, Progress

# Output formats by the extension of the output's name.
EXTENSIONS = {".trq": "trq", ".schem": "sponge", ".nbt": "mojang", ".litematic": "litematic"}
SUFFIXES = {kind: ext for ext, kind in EXTENSIONS.items()}
WRITABLE = tuple(SUFFIXES)


def _current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


_UMASK = _current_umask()


def format_for(output, requested):
    """The output format: the one asked for, else the one the extension names."""
    if requested:
        return requested
    ext = os.path.splitext(output)[1]
    kind = EXTENSIONS.get(ext.lower())
    if kind is None:
        known = ", ".join(f"{e} ({k})" for e, k in EXTENSIONS.items())
        said = f"the extension {ext!r}" if ext else "a name without extension"
        raise Failure(output, f"cannot tell the output format from {said}; name it with --to (known: {known})")
    return kind


class _CountingReader:
    """The input as the module reads it, counting bytes for the progress line.
    Exceptions raised here reach the caller only as text, so the one raised
    is kept (see reraise_kept)."""

    def __init__(self, raw, progress):
        self._raw = raw
        self._progress = progress
        self.failure = None

    def read(self, size):
        try:
            data = self._raw.read(size)
            self._progress.read += len(data)
            self._progress.tick()
            return data
        except BaseException as error:
            self.failure = error
            raise


class _CountingWriter:
    """The output as the module writes it; like _CountingReader. Its `name`
    is the final output's, which formats that name their content use."""

    def __init__(self, raw, progress, name):
        self._raw = raw
        self._progress = progress
        self.name = name
        self.failure = None

    def write(self, data):
        try:
            view = memoryview(data)
            done = 0
            while done < len(view):
                count = self._raw.write(view[done:])
                if not count:
                    raise OSError(28, os.strerror(28))
                done += count
            self._progress.written += done
            self._progress.tick()
            return done
        except BaseException as error:
            self.failure = error
            raise

    def flush(self):
        pass


def _refuse_same_file(source, output):
    try:
        same = os.path.samefile(source, output)
    except OSError:
        same = False  # one of them does not exist yet
    if same:
        raise Failure(output, f"is the input file {source}; refusing to overwrite it")


def _final_mode(output):
    """An existing output keeps its permissions; a new one gets what opening
    it normally would (0666 less the umask)."""
    try:
        return os.stat(output).st_mode & 0o7777
    except OSError:
        return 0o666 & ~_UMASK


def _save(reader, writing, kind, sponge_version):
    """Saves, returning the warnings the library gave (what the target could
    not hold) as lines of text."""
    options = {"version": sponge_version} if kind == "sponge" and sponge_version else {}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UserWarning)
        reader.save(writing, kind, **options)
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


def convert_file(source, output, kind, display=None, sponge_version=None):
    """Converts `source` into `output` in format `kind` (Sponge output in
    `sponge_version` when given); raises Failure. Returns the lines to
    report for what the output could not hold."""
    _refuse_same_file(source, output)
    # Replace the file a symbolic link points to, not the link.
    target = os.path.realpath(output) if os.path.islink(output) else output
    if os.path.isdir(target):
        raise Failure(output, "is a directory (use -o DIR to convert into a folder)")
    display = display or Progress(sys.stderr, False)
    try:
        raw_in = builtins.open(source, "rb", buffering=0)
    except OSError as error:
        raise Failure(source, os_message(error)) from None
    with raw_in:
        try:
            size = os.fstat(raw_in.fileno()).st_size
            fd, temporary = tempfile.mkstemp(
                prefix="." + os.path.basename(target)[:100] + ".", suffix=".part", dir=os.path.dirname(target) or "."
            )
        except OSError as error:
            raise Failure(output, os_message(error)) from None
        try:
            with builtins.open(fd, "wb", buffering=0) as raw_out:
                progress = ByteProgress(display, os.path.basename(source), size)
                reading = _CountingReader(raw_in, progress)
                writing = _CountingWriter(raw_out, progress, output)
                try:
                    with tessra.open(reading) as reader:
                        notes = _save(reader, writing, kind, sponge_version)
                except ValueError as error:
                    # The format word itself: this build cannot write it.
                    raise Failure(output, str(error)) from None
                except RuntimeError as error:
                    reraise_kept(reading, source)
                    reraise_kept(writing, output)
                    raise Failure(source, str(error)) from None
                finally:
                    progress.finish()
                try:
                    os.fchmod(raw_out.fileno(), _final_mode(target))
                    os.fsync(raw_out.fileno())
                except OSError as error:
                    raise Failure(output, os_message(error)) from None
            try:
                os.replace(temporary, target)
            except OSError as error:
                raise Failure(output, os_message(error)) from None
            temporary = None
        finally:
            if temporary is not None:
                try:
                    os.unlink(temporary)
                except OSError:
                    pass
    return [Failure(source, note).line() for note in notes]


def _job(source, output, kind, sponge_version=None):
    """One conversion in a worker process: the error line or None, and the
    lines noting what the output could not hold."""
    try:
        notes = convert_file(source, output, kind, sponge_version=sponge_version)
    except Failure as failure:
        return failure.line(), []
    return None, notes


def plan_batch(sources, directory, kind):
    """The output of each input inside `directory`: (source, output) pairs,
    and the failures of inputs whose output name another input already took."""
    planned, failures, taken = [], [], {}
    suffix = SUFFIXES[kind]
    for source in sources:
        stem = os.path.splitext(os.path.basename(source))[0] or os.path.basename(source)
        output = os.path.join(directory, stem + suffix)
        if output in taken:
            failures.append(Failure(source, f"its output {output} is already written from {taken[output]}"))
            continue
        taken[output] = source
        planned.append((source, output))
    return planned, failures


def _run_in_processes(planned, kind, jobs, count, sponge_version):
    """Runs the jobs in `jobs` worker processes. Should a worker die (a crash
    takes the whole pool down with it), every file not yet done is run again
    alone in a process of its own, so only the file at fault fails."""
    from concurrent.futures import ProcessPoolExecutor, as_completed
    from concurrent.futures.process import BrokenProcessPool

    pending = []
    pool = ProcessPoolExecutor(max_workers=jobs)
    try:
        futures = {
            pool.submit(_job, source, output, kind, sponge_version): (source, output) for source, output in planned
        }
        for future in as_completed(futures):
            try:
                line, notes = future.result()
            except BrokenProcessPool:
                pending.append(futures[future])
                continue
            count(line, notes)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    for source, output in sorted(pending):
        with ProcessPoolExecutor(max_workers=1) as alone:
            try:
                line, notes = alone.submit(_job, source, output, kind, sponge_version).result()
            except BrokenProcessPool:
                line, notes = Failure(source, "the conversion process ended abnormally").line(), []
        count(line, notes)


def convert_batch(sources, directory, kind, jobs, display, sponge_version=None):
    """Converts every input into `directory`, `jobs` files at a time. Each
    failure is reported by name as it happens and the others go on. Returns
    the number of failures."""
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError as error:
        display.note(Failure(directory, os_message(error)).line())
        return len(sources)
    planned, failures = plan_batch(sources, directory, kind)
    for failure in failures:
        display.note(failure.line())
    failed = len(failures)
    done = 0
    total = len(sources)

    def count(line, notes):
        nonlocal failed, done
        done += 1
        for note in notes:
            display.note(note)
        if line is not None:
            failed += 1
            display.note(line)
        if display.due():
            text = f"converting  {done + len(failures)}/{total} files"
            display.draw(text + (f" ({failed} failed)" if failed else ""))

    if jobs <= 1 or len(planned) <= 1:
        for source, output in planned:
            count(*_job(source, output, kind, sponge_version))
    else:
        _run_in_processes(planned, kind, min(jobs, len(planned)), count, sponge_version)
    display.clear()
    return failed
