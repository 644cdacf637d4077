// Kernel-table archives from arbitrary bytes: every load ends in success or
// a message that shows the file's texts plainly, and a loaded set is always
// one the public filterbank can run.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/zip_reader.h"
#include "fuzz/shown_text.h"
#include "hrtf/kernel_tables.h"
#include "hrtf/public_filterbank.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kyr::io::ZipArchive zip;
    if (!zip.open_image(std::vector<uint8_t>(data, data + size), nullptr)) return 0;
    kyr::hrtf::Kernels kernels;
    const kyr::Status status = kyr::hrtf::read_kernel_tables(zip, &kernels);
    if (!status.ok()) {
        if (status.message.empty() || status.stage != "render") std::abort();
        if (!kyr::fuzz::shown_plainly(status.message)) std::abort();
        return 0;
    }
    if (kernels.hybrid_synthesis_count != 154 || kernels.hybrid_synthesis_indices.size() != 616) std::abort();
    // One slot through every stage: no entry may reach outside the arrays.
    kyr::hrtf::PublicFilterbank bank(kernels, 1);
    std::vector<double> in(64, 0.25);
    std::vector<std::complex<double>> qmf, hybrid, folded;
    std::vector<double> out;
    bank.analyze_qmf(in, 1, qmf);
    bank.analyze_hybrid(qmf, 1, hybrid);
    bank.synthesize_hybrid(hybrid, 1, folded);
    bank.synthesize_qmf(folded, 1, out);
    if (out.size() != 64) std::abort();
    return 0;
}
