"""One writer process of the fencing race (run by test_concurrency.py).

usage: fence_writer.py URL DB TOKEN older|newer SIGNAL_DIR

The older writer writes the shared keys in a loop and notes, for every
attempt, whether it had already seen the newer writer's first success. The
newer writer starts once the older one has written and writes the same keys
twenty times. Prints the older writer's attempts as JSON.
"""

import json
import os
import sys
import time

from kestrune.config import settings

url, db, token_text, role, signal_dir = sys.argv[1:]
settings.arango_url = url
settings.arango_db = db

from kestrune.storage.arango import ArangoClient, StaleFenceTokenError  # noqa: E402

token = int(token_text)
client = ArangoClient()
client.connect()
batch = [{"id": f"e{i}", "repo": "race", "writer": token} for i in range(20)]
older_wrote = os.path.join(signal_dir, "older_wrote")
newer_wrote = os.path.join(signal_dir, "newer_wrote")
attempts = []

if role == "older":
    deadline = time.monotonic() + 60
    after_signal = 0
    while time.monotonic() < deadline and after_signal < 20:
        seen = os.path.exists(newer_wrote)
        try:
            client.upsert_entities_with_fencing("race", batch, token, f"owner-{token}")
            outcome = "ok"
            if not os.path.exists(older_wrote):
                open(older_wrote, "w").close()
        except StaleFenceTokenError:
            outcome = "stale"
        attempts.append([seen, outcome])
        after_signal += seen
else:
    while not os.path.exists(older_wrote):
        time.sleep(0.001)
    for i in range(20):
        client.upsert_entities_with_fencing("race", batch, token, f"owner-{token}")
        if i == 0:
            open(newer_wrote, "w").close()

print(json.dumps(attempts))
