// fbconvert --dask ADDRESS: the batch goes to a Dask cluster through the
// Python package's fb.dask.
#ifndef FB_TOOLS_DASK_H
#define FB_TOOLS_DASK_H

namespace fbtools {

// Runs `python3 -m fb.dask convert --scheduler ADDRESS` with fbconvert's
// other arguments in place of this process; answers only when that fails
// (exit status 2 for a usage error, 127 when Python cannot be started).
int runOnDask(int argc, char **argv);

}  // namespace fbtools

#endif
