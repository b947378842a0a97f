"""A Dask LocalCluster in a process of its own, for the batch host's tests.

    python tests/batch_cluster.py N

Starts N worker processes (one thread each; N may be 0, a scheduler with no
worker), prints the scheduler's address on one line and keeps the cluster
until its standard input is closed.  The cluster runs apart from the test
process so that the tests see it as users see an existing cluster: by its
address only.  Everything listens on 127.0.0.1.
"""

import sys

from distributed import LocalCluster

if __name__ == "__main__":
    with LocalCluster(n_workers=int(sys.argv[1]), threads_per_worker=1, processes=True,
                      host="127.0.0.1", dashboard_address="127.0.0.1:0") as cluster:
        print(cluster.scheduler_address, flush=True)
        sys.stdin.read()
