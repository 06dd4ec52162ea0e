// Rows of a pix picture and its matte together, one at a time, for a reader
// that may find either file not written that far yet.
#include <algorithm>
#include <cstring>

#include "convert.h"
#include "fb.h"
#include "internal.h"

namespace fbconv {

namespace {

class MatteRows : public RowSource {
public:
    MatteRows(std::shared_ptr<RowSource> colour, FB *matte, int width)
        : colour_(std::move(colour)), matte_(matte), row_(size_t(width) * 4) {}

    // A row whose colour has arrived but not its matte waits here, not in
    // the caller's row: the next call may bring another row to fill.
    bool next(uint8_t *bytes, uint16_t *) override {
        more = false;
        if (!colourDone_) {
            if (!colour_->next(row_.data(), nullptr)) {
                error = colour_->error;
                more = colour_->more;
                return false;
            }
            colourDone_ = true;
        }
        // The matte's one channel lands in byte 3 of each cell.
        const int n = FBread(matte_.get(), row_.data());
        if (n != matte_->width) {
            error = lastError();
            more = n >= 0;
            matteCutShort = true;
            return false;
        }
        colourDone_ = false;
        memcpy(bytes, row_.data(), row_.size());
        return true;
    }
    // A band of colour, then the same band of the matte over it.
    int nextRows(uint8_t *bytes, uint16_t *deep, int count, size_t rowSamples) override {
        if (colourDone_ || count <= 1 || rowSamples != row_.size())
            return RowSource::nextRows(bytes, deep, count, rowSamples);
        more = false;
        const int got = colour_->nextRows(bytes, nullptr, count, rowSamples);
        const int matted = got > 0 ? FBreadRows(matte_.get(), bytes, got) : 0;
        if (matted != got) {
            error = lastError();
            matteCutShort = true;
            return std::max(matted, 0);
        }
        if (got != count) error = colour_->error;
        return got;
    }

private:
    std::shared_ptr<RowSource> colour_;
    FbPtr matte_;
    Bytes row_;
    bool colourDone_ = false;
};

}  // namespace

std::shared_ptr<RowSource> withMatteRows(std::shared_ptr<RowSource> colour, FB *matte, int width) {
    return std::make_shared<MatteRows>(std::move(colour), matte, width);
}

}  // namespace fbconv
