"""Converting schematics from one format to another.

Every output that is a regular file (or not there yet) is written to a
temporary file beside its final name and renamed over it only once the
library reported success, so a failed or interrupted conversion leaves no
half-written file and never touches an existing one. An output that exists
and is no regular file (a device, a FIFO) is written in place: renaming over
it would replace it. SIGKILL cannot be handled: a conversion killed by it
leaves its temporary file behind.
"""

import builtins
import os
import signal
import stat
import sys
import warnings

import tessra

from tessra.cli import notices
from tessra.cli.detect import FORMATS, Failure, os_message, reraise_kept, temporary_beside
from tessra.cli.progress import ByteProgress, Progress

# Output formats by the extension of the output's name.
EXTENSIONS = {ext: f.keyword for f in FORMATS if f.writable for ext in f.extensions}
# The extension each output format is written with.
SUFFIXES = {f.keyword: f.extensions[0] for f in FORMATS if f.writable}
WRITABLE = tuple(SUFFIXES)
# The extensions as the help and the messages list them: ".trq (trq), ...".
KNOWN_EXTENSIONS = ", ".join(f"{e} ({k})" for e, k in EXTENSIONS.items())


def _current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


_UMASK = _current_umask()


def format_for(output, requested):
    """The output format: the one asked for, else the one the extension names.
    An extension that names another format than the one asked for is refused;
    an unknown one is the caller's choice."""
    ext = os.path.splitext(output)[1]
    kind = EXTENSIONS.get(ext.lower())
    if requested:
        if kind is not None and kind != requested:
            raise Failure(output, f"the extension {ext!r} names the {kind} format, not {requested}; "
                                  f"name the output {os.path.splitext(os.path.basename(output))[0]}"
                                  f"{SUFFIXES.get(requested, '')} or leave out --to")
        return requested
    if kind is None:
        said = f"the extension {ext!r}" if ext else "a name without extension"
        raise Failure(output, f"cannot tell the output format from {said}; name it with --to (known: {KNOWN_EXTENSIONS})")
    return kind


class _CountingReader:
    """The input as the module reads it, counting bytes for the progress line.
    The module turns exceptions raised here into text, so the one raised is
    kept to name the file at fault (see reraise_kept); interrupts reach the
    caller as themselves."""

    def __init__(self, raw, progress, kind=None):
        self._raw = raw
        self._progress = progress
        self.failure = None
        if kind:
            self.type = kind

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
    """The output as the module writes it; like _CountingReader."""

    def __init__(self, raw, progress, name=None):
        self._raw = raw
        self._progress = progress
        self.failure = None
        # The output's path: formats that name their content (Litematica's
        # region) take the name from it.
        if name is not None:
            self.name = name

    def write(self, data):
        try:
            view = memoryview(data)
            done = 0
            while done < len(view):
                count = self._raw.write(view[done:])
                if not count:
                    raise OSError(28, os.strerror(28))
                done += count
            self._progress.wrote(view[:done])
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


def _is_special(path):
    """Whether `path` exists and is neither a regular file nor a folder."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


def _save(reader, writing, kind, options):
    """Saves with the writer's keyword `options`, returning the warnings the
    library gave (what the target could not hold) as lines of text."""
    options = options or {}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UserWarning)
        reader.save(writing, kind, **options)
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


def _transfer(raw_in, raw_out, source, output, kind, display, from_kind, options):
    """Lets the module copy `raw_in` into `raw_out` as `kind`; raises Failure.
    Returns the lines noting what the output could not hold."""
    try:
        size = os.fstat(raw_in.fileno()).st_size
    except OSError:
        size = 0
    progress = ByteProgress(display, os.path.basename(source), size, kind)
    reading = _CountingReader(raw_in, progress, from_kind)
    writing = _CountingWriter(raw_out, progress, output)
    try:
        with notices.about(source) as tally, tessra.open(reading) as reader:
            notes = _save(reader, writing, kind, options)
        # Said like the blocks the output dropped: it is data the output lacks.
        if unknown := tally.unknown_line():
            notes.append(unknown)
    except ValueError as error:
        # A format word: this build cannot write it.
        raise Failure(output, str(error)) from None
    except RuntimeError as error:
        reraise_kept(reading, source)
        reraise_kept(writing, output)
        raise Failure(source, str(error)) from None
    finally:
        progress.finish()
    return [Failure(source, note).line() for note in notes]


def convert_file(source, output, kind, display=None, from_kind=None, options=None):
    """Converts `source` into `output` in format `kind` (reading it as
    `from_kind`, or detecting its format), passing `options` (keywords of
    ``save``: version, preview) to the writer; raises Failure. Returns the lines noting what the output
    could not hold."""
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
        if _is_special(target):
            try:
                raw_out = builtins.open(target, "wb", buffering=0)
            except OSError as error:
                raise Failure(output, os_message(error)) from None
            with raw_out:
                return _transfer(raw_in, raw_out, source, output, kind, display, from_kind, options)
        fd, temporary = temporary_beside(target, output)
        try:
            with builtins.open(fd, "wb", buffering=0) as raw_out:
                notes = _transfer(raw_in, raw_out, source, output, kind, display, from_kind, options)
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
    return notes


def _job(source, output, kind, from_kind=None, options=None):
    """One conversion: the error line or None, and the lines noting what the
    output could not hold."""
    try:
        notes = convert_file(source, output, kind, from_kind=from_kind, options=options)
    except Failure as failure:
        return failure.line(), []
    return None, notes


# In a worker process: the main process's event that ends the batch, whether
# a conversion is under way, and the signal that stopped it.
_stop = None
_busy = False
_signalled = None
# What a worker returns for a file it left alone because the batch ended.
_STOPPED = "\0stopped"


def _worker_start(stop, verbose, sigint_ignored):
    global _stop
    _stop = stop
    notices.show_notices(verbose)
    # SIGINT ignored by the main process (as in a background job of a shell)
    # is ignored by its workers too: the batch goes on.
    signal.signal(signal.SIGINT, signal.SIG_IGN if sigint_ignored else _worker_signal)
    signal.signal(signal.SIGTERM, _worker_signal)
    # The main process may be the only one told (kill, not the terminal's
    # Ctrl-C): it sets the event, and this thread passes it on as a signal,
    # which stops the conversion under way between two chunks of its work.
    import threading

    threading.Thread(target=_watch_stop, daemon=True).start()


def _watch_stop():
    _stop.wait()
    os.kill(os.getpid(), signal.SIGTERM)


def _worker_signal(signum, frame):
    global _signalled
    # An idle worker has nothing to clean up; it ends when the pool does.
    if _busy:
        _signalled = signum
        raise notices.Terminated()


def _worker_job(source, output, kind, from_kind, options):
    """`_job` in a worker process: once the batch is stopped, nothing more is
    started, and the conversion under way ends, removing its temporary file.
    A signal meant for this worker alone fails its file, by name."""
    global _busy, _signalled
    if _stop.is_set():
        return _STOPPED
    try:
        _signalled = None
        _busy = True
        result = _job(source, output, kind, from_kind, options)
        # The handler's exception may have landed inside a write the module
        # turns into error text: the signal, not that text, ended the file.
        if _signalled is None or result[0] is None:
            return result
        raise notices.Terminated()
    except (KeyboardInterrupt, notices.Terminated):
        _busy = False
        # A Ctrl-C at the terminal reaches the main process as well, which
        # then ends the batch at once: its files are not failures.
        if _stop.wait(0.5):
            return _STOPPED
        name = signal.Signals(_signalled or signal.SIGINT).name
        return Failure(source, f"the conversion was stopped by {name}").line(), []
    finally:
        _busy = False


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


def _run_in_processes(planned, kind, jobs, count, from_kind, verbose, options=None):
    """Runs the jobs in `jobs` worker processes. Should a worker die (a crash
    takes the whole pool down with it), every file not yet done is run again
    alone in a process of its own, so only the file at fault fails. An
    interrupt (Ctrl-C, SIGTERM) ends every conversion under way, each
    removing its temporary file, and starts no other."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor, as_completed
    from concurrent.futures.process import BrokenProcessPool

    stop = multiprocessing.Event()
    arguments = (kind, from_kind, options)
    sigint_ignored = signal.getsignal(signal.SIGINT) is signal.SIG_IGN

    def pool_of(workers):
        return ProcessPoolExecutor(
            max_workers=workers, initializer=_worker_start, initargs=(stop, verbose, sigint_ignored)
        )

    def counted(result, source):
        # A file left alone is never dropped in silence: it is a failure
        # unless the whole batch is stopping.
        if result == _STOPPED:
            if stop.is_set():
                return
            result = Failure(source, "was not converted: its conversion process stopped it").line(), []
        count(*result)

    def run(pool, jobs_to_run, on_result):
        try:
            futures = {pool.submit(_worker_job, source, output, *arguments): (source, output)
                       for source, output in jobs_to_run}
            for future in as_completed(futures):
                on_result(future, futures[future])
        except BaseException:
            stop.set()
            raise
        finally:
            pool.shutdown(wait=True, cancel_futures=True)

    pending = []

    def first_pass(future, job):
        try:
            result = future.result()
        except BrokenProcessPool:
            pending.append(job)
            return
        counted(result, job[0])

    run(pool_of(jobs), planned, first_pass)
    for source, output in sorted(pending):

        def alone(future, job):
            try:
                result = future.result()
            except BrokenProcessPool:
                result = Failure(job[0], "the conversion process ended abnormally").line(), []
            counted(result, job[0])

        run(pool_of(1), [(source, output)], alone)


def convert_batch(sources, directory, kind, jobs, display, from_kind=None, verbose=False, options=None):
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

    def count(line, notes=()):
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

    try:
        if jobs <= 1 or len(planned) <= 1:
            for source, output in planned:
                count(*_job(source, output, kind, from_kind, options))
        else:
            _run_in_processes(planned, kind, min(jobs, len(planned)), count, from_kind, verbose, options)
    finally:
        display.clear()
    return failed
