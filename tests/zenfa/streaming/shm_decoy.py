#!/usr/bin/python3
"""Makes one System V shared-memory segment and then runs a program in this process's
place: shm_decoy.py BYTES PROGRAM [ARGUMENTS...].

Run first thing in a fresh IPC namespace (unshare --ipc), the segment gets that
namespace's first id, 0, the id a process of another fresh namespace also gets for its
first segment: an X server started this way holds memory of its own under the id a
client's own segment has, so a client that names its segment to the server by id has
the server write into this one. It is filled with 0xff bytes (white).
"""
import ctypes
import os
import sys

IPC_CREAT = 0o1000


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    size = int(sys.argv[1])
    libc = ctypes.CDLL(None, use_errno=True)
    libc.shmget.restype = ctypes.c_int
    libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
    libc.shmat.restype = ctypes.c_void_p
    libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    libc.shmdt.argtypes = [ctypes.c_void_p]
    segment = libc.shmget(0, size, IPC_CREAT | 0o600)
    if segment < 0:
        sys.exit("shmget: " + os.strerror(ctypes.get_errno()))
    address = libc.shmat(segment, None, 0)
    if address in (None, ctypes.c_void_p(-1).value):
        sys.exit("shmat: " + os.strerror(ctypes.get_errno()))
    ctypes.memset(address, 0xFF, size)
    libc.shmdt(address)
    os.execvp(sys.argv[2], sys.argv[2:])


if __name__ == "__main__":
    main()
