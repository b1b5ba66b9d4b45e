#!/usr/bin/python3
"""Runs a command as a child subreaper, so that the exit status of a process
that the command leaves running in the background can be seen when it ends.

usage: reaper.py STATUS_FILE PID_FILE -- COMMAND...

When COMMAND ends, the line "command STATUS PIDFILE" is appended to
STATUS_FILE, where PIDFILE is the content of PID_FILE at that moment as a
Python literal (None when it does not exist). Every process later handed to
the reaper (a background process whose parent ended) adds "orphan PID STATUS"
when it ends. The reaper itself ends once it has no child left. STATUS is the
exit status, or "signal N".
"""
import ctypes
import os
import sys

PR_SET_CHILD_SUBREAPER = 36


def status_text(status):
    if os.WIFSIGNALED(status):
        return f'signal {os.WTERMSIG(status)}'
    return str(os.WEXITSTATUS(status))


def note(path, line):
    with open(path, 'a') as f:
        f.write(line + '\n')


def main():
    if len(sys.argv) < 5 or sys.argv[3] != '--':
        sys.exit(__doc__)
    status_path, pid_path, command = sys.argv[1], sys.argv[2], sys.argv[4:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit('prctl(PR_SET_CHILD_SUBREAPER) failed')
    child = os.fork()
    if child == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    while True:
        try:
            pid, status = os.waitpid(-1, 0)
        except ChildProcessError:
            return 0
        if pid == child:
            try:
                with open(pid_path, 'rb') as f:
                    content = f.read()
            except OSError:
                content = None
            note(status_path, f'command {status_text(status)} {content!r}')
        else:
            note(status_path, f'orphan {pid} {status_text(status)}')


if __name__ == '__main__':
    sys.exit(main())
