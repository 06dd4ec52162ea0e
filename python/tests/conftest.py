import os
import shutil

import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


def tool(name):
    """A built tool (FB_TOOLS_DIR) or one on PATH; the test is skipped without it."""
    folder = os.environ.get("FB_TOOLS_DIR")
    path = os.path.join(folder, name) if folder else shutil.which(name)
    if not path or not os.path.exists(path):
        pytest.skip("%s not built" % name)
    return path


def local_client(workers):
    """A Dask client on a LocalCluster of `workers` processes of one thread,
    for a module's tests: yields it, then closes both."""
    import distributed
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=40)
    client = distributed.Client(cluster, timeout="60s")
    client.wait_for_workers(workers, timeout=60)
    yield client
    client.close()
    cluster.close()
