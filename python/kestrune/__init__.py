"""kestrune: storage, search and change-tracking layer of the code-search engine."""

import os as _os

# The native core's model inference runs on an OpenMP team whose threads
# would otherwise spin at every barrier: on a machine shared with the
# servers and other work, spinning threads take the cores that the slowest
# member of the team needs (measured: half the embedding throughput under
# load). Set before the native core loads its OpenMP runtime, which reads it
# once; an explicit setting wins.
_os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
