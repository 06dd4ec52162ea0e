// fbconvert --dask ADDRESS: the batch, planned as for -j, goes to a Dask
// cluster through the Python package's fb.dask, which sends each job's
// result back for fbconvert to show as its own workers' results.
#ifndef FB_TOOLS_DASK_H
#define FB_TOOLS_DASK_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "convert.h"

namespace fbtools {

struct DaskJob {
    std::string in, out;
    const fbconv::OutputFormat *fmt = nullptr;
    bool byExtension = false;
    bool black = false;
};

// The interpreter running fb.dask for this batch.
class DaskRun {
public:
    ~DaskRun();
    // Starts FB_PYTHON (else the active virtual environment's python3, else
    // /usr/bin/python3) on the jobs: `address` a scheduler's, or "local"
    // for `workers` processes here; `settings` as encodeSettings makes them.
    bool start(const std::string &address, int workers, const std::string &settings,
               const std::vector<DaskJob> &jobs, std::string &error);
    // Readable when results or messages came.
    int resultsFd() const { return results_; }
    int messagesFd() const { return messages_; }
    pid_t pid() const { return pid_; }
    // After resultsFd() was readable: the results that came, by job number
    // (a line it cannot read fails `error`), and `fatal` when fb.dask could
    // not run the batch at all.  False at the end of the results.
    struct Result {
        size_t job;
        fbconv::ConvertResult r;
    };
    bool takeResults(std::vector<Result> &got, std::string &fatal);
    // After messagesFd() was readable: the complete lines of its standard
    // error (the last one once it closed); false at its end.
    bool takeMessages(std::string &lines);
    // Waits for the interpreter; why the batch could not run on it, or "".
    std::string finish();

private:
    pid_t pid_ = -1;
    int results_ = -1, messages_ = -1;
    std::string python_, resultsBuf_, messagesBuf_, noPackage_;
};

}  // namespace fbtools

#endif
