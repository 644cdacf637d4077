/*
 * Opens the sink of a task's product by the settings' operation: speaker and binaural go to their
 * own openers, and any other operation gets an ADM master sink.
 */
#include "task/output_sink.h"

#include "base/fs_utf8.h"
#include "task/adm_master_sink.h"
#include "task/held_files.h"

namespace kyr::task {

const fs_utf8::HeldFolder& scratch_folder(const SinkSetup& setup) {
    return setup.held->work;
}

Status open_output_sink(const SinkSetup& setup, std::unique_ptr<OutputSink>* sink) {
    switch (setup.settings->operation) {
        case KYR_OPERATION_SPEAKER: return open_speaker_sink(setup, sink);
        case KYR_OPERATION_BINAURAL: return open_binaural_sink(setup, sink);
        default: break;
    }
    auto master = std::make_unique<AdmMasterSink>(setup);
    const Status opened = master->open();
    // On failure the master is dropped and `*sink` is left untouched.
    if (!opened.ok()) return opened;
    *sink = std::move(master);
    return Status{};
}

}  // namespace kyr::task
