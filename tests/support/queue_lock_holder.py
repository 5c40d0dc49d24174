# Holds the agent's queue file locked, as another process on the same file can: a write
# transaction that stays open until a line (or the end) arrives on standard input.
#   python3 queue_lock_holder.py PATH
# Prints "locked" once the lock is held.
import sqlite3
import sys

db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=10)
db.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
sys.stdin.readline()
db.execute("ROLLBACK")
db.close()
