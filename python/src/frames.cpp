// Frame sequences and batch jobs for fb.sequences and fb.dask: the core's
// patterns, listing and planning of missing frames (what fbls and fbconvert
// use), and one job as fbconvert --dask hands it over.
#include <cstring>

#include <pybind11/stl.h>

#include "exr.h"
#include "frames.h"
#include "front.h"
#include "jobs.h"

namespace fbpy {

namespace {

py::bytes frameName(const py::bytes &pattern, int frame) { return py::bytes(fbconv::frameName(pattern, frame)); }

bool isFramePattern(const py::bytes &path) { return fbconv::isFramePattern(path); }

std::vector<int> parseFrames(const std::string &list) {
    std::vector<int> frames;
    std::string why;
    if (!fbconv::parseFrames(list, frames, why)) throw py::value_error("frames " + list + ": " + why);
    return frames;
}

std::vector<int> framesThere(const py::bytes &pattern) {
    const std::string p = pattern;
    WithoutGil call;
    return fbconv::framesThere(p);
}

// fbls --json's objects, one a string.
py::list sequences(const py::bytes &where) {
    const std::string w = where;
    std::vector<fbconv::Sequence> found;
    std::string error;
    bool ok;
    {
        WithoutGil call;
        ok = fbconv::listSequences(w, found, error);
    }
    if (!ok) throw Failure(fbconv::shownText(w) + ": " + error, error == strerror(ENOENT) ? ENOENT : 0, w);
    py::list out;
    for (const auto &s : found) out.append(text(fbconv::sequenceJson(s)));
    return out;
}

// (frame, input, black, skip, note) a frame.
py::list planFrames(const py::bytes &pattern, const std::vector<int> &frames, const std::string &missing) {
    fbconv::Missing how;
    if (!fbconv::missingByName(missing, how))
        throw py::value_error("missing takes fail, skip, hold or black, not \"" + missing + "\"");
    const std::string p = pattern;
    std::vector<fbconv::FramePlan> plans;
    {
        WithoutGil call;
        plans = fbconv::planFrames(p, frames, how);
    }
    py::list out;
    for (const auto &f : plans)
        out.append(py::make_tuple(f.frame, py::bytes(f.input), f.black, f.skip, text(f.note)));
    return out;
}

// One conversion as fbconvert's worker makes it: `settings` from fbconvert
// (or fb.dask.convert), passed through unread.  Answers the core's result
// as JSON (jobs.h).
// `shownInput` and `shownOutput` are the names as the caller gave them,
// for the messages and for the name a format records.
py::str convertJob(const py::bytes &input, const py::bytes &output, const std::string &format, bool byExtension,
                   const std::string &settings, bool black, const std::string &tag, const py::bytes &shownInput,
                   const py::bytes &shownOutput) {
    if (tag.find('/') != std::string::npos) throw py::value_error("a tag is no path");
    const fbconv::OutputFormat *fmt = fbconv::formatByName(format);
    if (!fmt) throw py::value_error("unknown output format \"" + format + "\"");
    const std::string in = input, out = output;
    fbconv::ConvertSettings set;
    // The process's OpenEXR options are fbconvert's defaults here.
    fbconv::ThreadExrOptions exr;
    std::string error;
    if (!fbconv::decodeSettings(settings, set, exr.options(), error)) throw py::value_error(error);
    set.tag = tag;
    set.black = black;
    const std::string shownIn = shownInput, shownOut = shownOutput;
    set.recordAs = shownOut.empty() ? out : shownOut;
    fbconv::ConvertResult r;
    {
        WithoutGil call;
        r = fbconv::convertFile(in, out, *fmt, byExtension, set);
    }
    for (const auto &[name, shown] : {std::pair(in, shownIn), std::pair(out, shownOut)}) {
        if (shown.empty() || shown == name) continue;
        if (r.about == name) r.about = shown;
        fbconv::replaceAll(r.message, name, shown);
    }
    return text(fbconv::resultJson(r));
}

}  // namespace

void bindFrames(py::module_ &m) {
    m.def("frame_name", &frameName, py::arg("pattern"), py::arg("frame"));
    m.def("is_frame_pattern", &isFramePattern, py::arg("path"));
    m.def("parse_frames", &parseFrames, py::arg("frames"));
    m.def("frames_there", &framesThere, py::arg("pattern"));
    m.def("sequences", &sequences, py::arg("where"));
    m.def("plan_frames", &planFrames, py::arg("pattern"), py::arg("frames"), py::arg("missing"));
    m.def("convert_job", &convertJob, py::arg("input"), py::arg("output"), py::arg("format"),
          py::arg("by_extension"), py::arg("settings"), py::arg("black") = false, py::arg("tag") = "",
          py::arg("shown_input") = py::bytes(), py::arg("shown_output") = py::bytes());
    m.def("check_settings", [](const std::string &settings) {
        fbconv::ConvertSettings set;
        fbconv::ExrOptions exr;
        std::string error;
        if (!fbconv::decodeSettings(settings, set, exr, error)) throw py::value_error(error);
    }, py::arg("settings"));
}

}  // namespace fbpy
