// The bridges' rows, until they give them: every bridge file is read and
// written whole (bridgeRows declines, bridgeSink leaves the picture held).
#include "convert.h"

namespace fbconv {

bool bridgeRows(int fd, Kind, Header &, Picture &, std::string &error) {
    close(fd);
    error.clear();
    return false;
}

std::unique_ptr<RowSink> bridgeSink(int, const OutputFormat &, const Picture &, std::string &error) {
    error.clear();
    return nullptr;
}

}  // namespace fbconv
