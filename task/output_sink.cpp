#include "task/output_sink.h"

#include <filesystem>
#include <system_error>

#include "base/fs_utf8.h"
#include "task/adm_master_sink.h"

namespace kyr::task {

std::string scratch_folder(const Settings& settings) {
    if (settings.work_dir.empty()) return fs_utf8::temp_directory();
    std::error_code ec;
    std::filesystem::create_directories(fs_utf8::to_path(settings.work_dir), ec);
    return settings.work_dir;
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
