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
