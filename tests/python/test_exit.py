"""A program ends cleanly while a plain step is still running: at the normal end of asyncio.run, after
the run timed out, and on Ctrl-C. Each ending runs in a child process, whose exit status is the test.
The child may inherit SIGINT ignored (a suite started in the background from a script); it puts
Python's own handling back first."""
import subprocess
import sys
import textwrap

import pytest

PROGRAM = textwrap.dedent(
    """
    import asyncio, os, signal, sys, time
    from vornex import Workflow, StartEvent, StopEvent, step

    signal.signal(signal.SIGINT, signal.default_int_handler)
    ending, work = sys.argv[1], sys.argv[2]

    @step
    def busy(ctx, ev: StartEvent):
        if work == "spin":
            end = time.monotonic() + 2
            while time.monotonic() < end:
                pass
        else:
            time.sleep(0.5)
        ctx.set("after", 1)  # the engine again, after the interpreter may have begun to close
        return StopEvent(result=1)

    async def main():
        handler = await Workflow("w", [busy], timeout=0.1 if ending == "timeout" else 10).run()
        if ending == "timeout":
            try:
                await handler.result()
            except TimeoutError:
                print("timed out")
        elif ending == "interrupt":
            asyncio.get_running_loop().call_later(0.2, os.kill, os.getpid(), signal.SIGINT)
            await asyncio.sleep(5)
        await asyncio.sleep(0.2)

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        print("interrupted")
    print("ended")
    """
)

# Starts the program given after it with SIGINT ignored, as a shell starts a background job.
IGNORING_SIGINT = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                   "os.execv(sys.executable, [sys.executable] + sys.argv[1:])")


@pytest.mark.parametrize("work", ["spin", "sleep"])
@pytest.mark.parametrize("ending, printed, sigint", [
    ("normal", "ended", "inherited"), ("timeout", "timed out\nended", "inherited"),
    ("interrupt", "interrupted\nended", "inherited"), ("interrupt", "interrupted\nended", "ignored")])
def test_program_ends_cleanly_while_a_plain_step_runs(ending, printed, sigint, work):
    start = [sys.executable] + (["-c", IGNORING_SIGINT] if sigint == "ignored" else [])
    child = subprocess.run(start + ["-c", PROGRAM, ending, work], capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, (child.returncode, child.stderr[-3000:])
    assert child.stdout.strip() == printed
    assert "Fatal Python error" not in child.stderr
