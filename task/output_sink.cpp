#include "task/output_sink.h"

#include <unistd.h>

#include "base/fs_utf8.h"
#include "task/adm_master_sink.h"

namespace kyr::task {

std::string scratch_folder(const SinkSetup& setup) {
    const std::string& folder = setup.settings->work_dir;
    if (folder.empty()) return fs_utf8::temp_directory();
    // A folder that cannot be made fails what is made in it, which says why.
    fs_utf8::MadeFolders own;
    const int fd = (setup.work_folders != nullptr ? *setup.work_folders : own).open(folder);
    if (fd >= 0) ::close(fd);
    return folder;
}

Status open_output_sink(const SinkSetup& setup, std::unique_ptr<OutputSink>* sink) {
    switch (setup.settings->operation) {
        case KYR_OPERATION_SPEAKER: return open_speaker_sink(setup, sink);
        case KYR_OPERATION_BINAURAL: return open_binaural_sink(setup, sink);
        default: break;
    }
    auto master = std::make_unique<AdmMasterSink>(setup);
    const Status opened = master->open();
    if (!opened.ok()) return opened;
    *sink = std::move(master);
    return Status{};
}

}  // namespace kyr::task
