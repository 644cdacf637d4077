// Failure board, output progress and stage joiner of the conversion pipeline.
#include "task/pipeline.h"

namespace kyr::task {

void FailureBoard::record(uint64_t frame, StageRank rank, kyr_error code, const std::string& stage,
                          const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The held failure stays when its frame is smaller, or when the frame is equal and its rank is
    // not greater. Held (7, render): a new (7, bitstream) replaces it, while (7, output) or (7,
    // render) leave it.
    if (has_failure_ && (frame_ < frame || (frame_ == frame && rank_ <= rank))) return;
    has_failure_ = true;
    frame_ = frame;
    rank_ = rank;
    code_ = code;
    stage_ = stage;
    message_ = message;
}

bool FailureBoard::earliest(StageFailure* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_failure_) return false;
    out->present = true;
    out->frame = frame_;
    out->rank = rank_;
    out->code = code_;
    out->stage = stage_;
    out->message = message_;
    return true;
}

bool FailureBoard::earlier_than(uint64_t frame, StageFailure* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Strictly below: a held failure at frame 5 asked with frame 5 gives false.
    if (!has_failure_ || frame_ >= frame) return false;
    out->present = true;
    out->frame = frame_;
    out->rank = rank_;
    out->code = code_;
    out->stage = stage_;
    out->message = message_;
    return true;
}

void OutputProgress::advance(uint64_t frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count only rises, to the written frame + 1, so a repeated or smaller frame never moves
    // it back.
    if (frame + 1 > frames_written_) frames_written_ = frame + 1;
    changed_.notify_all();
}

void OutputProgress::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

void OutputProgress::wait_past(uint64_t frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form also covers spurious wakeups. finish releases waiters even when the frame
    // is never written.
    changed_.wait(lock, [&] { return finished_ || frames_written_ > frame; });
}

uint64_t OutputProgress::frames_written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_written_;
}

bool OutputProgress::finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

// Stop is requested first. Then both rings are closed or aborted, so a thread blocked in push or
// pop returns, and only then are the threads joined. Joining first could wait forever. The
// joinable checks make a second call, such as the destructor after an explicit shutdown, harmless.
void StageJoiner::shutdown(bool abort) {
    if (stop_ != nullptr) stop_->request();
    if (jobs_ != nullptr) {
        if (abort) {
            jobs_->abort();
        } else {
            jobs_->close();
        }
    }
    if (outputs_ != nullptr) {
        if (abort) {
            outputs_->abort();
        } else {
            outputs_->close();
        }
    }
    if (bitstream_ != nullptr && bitstream_->joinable()) bitstream_->join();
    if (output_ != nullptr && output_->joinable()) output_->join();
}

}  // namespace kyr::task
